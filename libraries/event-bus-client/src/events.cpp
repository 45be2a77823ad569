/*
 * Reads events from JSON, builds event filters and logs handler failures. parse_event() checks the
 * fields one after another and returns a text naming the first problem; the parsers for ids and
 * timestamps signal bad input with an empty optional, which it turns into such a text. Type, id,
 * source, timestamp and data are required, while priority and metadata fall back quietly.
 */
#include "zorvan/event_bus_client/events.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <optional>

#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"

namespace zorvan::event_bus_client {

using nlohmann::json;

// These names are also the spelling parse_event() accepts, compared exactly, so changing one
// changes which incoming priorities are recognised.
std::string_view priority_name(EventPriority priority) {
    switch (priority) {
        case EventPriority::Low:
            return "Low";
        case EventPriority::Normal:
            return "Normal";
        case EventPriority::High:
            return "High";
        case EventPriority::Critical:
            return "Critical";
    }
    return "Normal";
}

// Changes this temporary and moves it out, so a chain of calls builds one filter without copying
// its lists.
EventFilter EventFilter::with_event_type(std::string event_type) && {
    event_types.push_back(std::move(event_type));
    return std::move(*this);
}

// Leaves the named filter unchanged and extends a copy. The copy is a temporary, so the call picks
// the && overload and does not recurse.
EventFilter EventFilter::with_event_type(std::string event_type) const& {
    return EventFilter(*this).with_event_type(std::move(event_type));
}

EventFilter EventFilter::with_source_service(std::string source_service) && {
    source_services.push_back(std::move(source_service));
    return std::move(*this);
}

EventFilter EventFilter::with_source_service(std::string source_service) const& {
    return EventFilter(*this).with_source_service(std::move(source_service));
}

std::string uuid_text(const boost::uuids::uuid& id) {
    return boost::uuids::to_string(id);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 digits, the hyphenated form, the hyphenated form in braces or after "urn:uuid:".
std::optional<boost::uuids::uuid> parse_uuid(std::string_view text) {
    // Both wrappers must leave the hyphenated form: 9 + 36 = 45 characters with the prefix, 1 + 36
    // + 1 = 38 with braces. A wrapped form without hyphens has another length and is refused
    // below.
    if (text.size() == 45 && text.starts_with("urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    boost::uuids::uuid id{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The groups are 8-4-4-4-12 digits, which puts the hyphens at these indexes. Skipping them
        // leaves 32 digits, exactly filling the 16 bytes.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        auto& byte = id.data[digit / 2];
        // The first digit of a pair sets the high half and the second fills the low one: "a7"
        // stores 0xa0, then 0xa7.
        byte = static_cast<std::uint8_t>(digit % 2 == 0 ? v << 4 : byte | v);
        ++digit;
    }
    return id;
}

// Takes exactly `count` decimal digits; signs, spaces and text that is too short fail. After a
// failure `out` may hold a partial number, so callers must not use it.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// RFC 3339 date-time with any offset, as UTC.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view t) {
    using namespace std::chrono;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length check comes before the first fixed index, so that every index up to 18 below lies
    // inside the text.
    if (!read_digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' ||
        !read_digits(t, 5, 2, month) || t[7] != '-' || !read_digits(t, 8, 2, day)) {
        return std::nullopt;
    }
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
    if (!read_digits(t, 11, 2, hour) || t[13] != ':' || !read_digits(t, 14, 2, minute) ||
        t[16] != ':' || !read_digits(t, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        std::size_t digits = 0;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            // Digits past the ninth are read but dropped, since the result holds nanoseconds:
            // .1234567891 gives 123456789.
            if (digits < 9) nanos = nanos * 10 + (t[at] - '0');
            ++digits;
            ++at;
        }
        if (digits == 0) return std::nullopt;
        // Scales short fractions up to nanoseconds: .5 is read as 5 and becomes 500'000'000.
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    // A time without an offset is refused, as its instant would be unknown.
    if (at >= t.size()) return std::nullopt;
    int offset_minutes = 0;
    if (t[at] == 'Z' || t[at] == 'z') {
        ++at;
    } else if (t[at] == '+' || t[at] == '-') {
        int oh = 0, om = 0;
        // The first read only proves that two digits follow the sign, so the bound is checked
        // again before the colon is looked at.
        if (!read_digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
            !read_digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // "+05:30" gives 330 and "-08:00" gives -480.
        offset_minutes = (t[at] == '-' ? -1 : 1) * (oh * 60 + om);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything left after the offset makes the whole text malformed.
    if (at != t.size()) return std::nullopt;
    year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                        std::chrono::day{static_cast<unsigned>(day)}};
    // A leap second (:60) reads as the first instant of the next minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    sys_time<nanoseconds> out = sys_days{date};
    out += hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
    // Local time is UTC plus the offset, so it is taken off: 12:00+05:30 becomes 06:30 UTC, and
    // the date moves along when midnight is crossed.
    out -= minutes{offset_minutes};
    return out;
}

// Null means the name is absent; a member that is present with a JSON null still gives a pointer.
// The pointer refers into the object and is good only while that member stays in place.
const json* member(const json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

json* member(json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const json& object, const char* name) {
    const json* m = member(object, name);
    return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

// Works on a copy because the other overload empties the strings it takes; the caller's value
// stays whole.
Result<Event, std::string> parse_event(const json& value) {
    return parse_event(json(value));
}

// The texts and the data are moved out of the value, which is the reader's own.
Result<Event, std::string> parse_event(json&& value) {
    if (!value.is_object()) return unexpected(std::string("event is not an object"));
    Event event;

    json* type = member(value, "event_type");
    if (type == nullptr) return unexpected(std::string("missing event_type"));
    if (type->is_string()) {
        // From here on the value is partly consumed, even if a later field makes parsing fail.
        event.event_type = std::move(type->get_ref<std::string&>());
    } else if (const json* custom = type->is_object() ? member(*type, "Custom") : nullptr;
               custom != nullptr && custom->is_object()) {
        // A namespace "billing" with the event name "paid" gives "billing:paid". A part that is
        // missing or not a string becomes empty, and the colon stays.
        event.event_type =
            text_or_empty(*custom, "namespace") + ":" + text_or_empty(*custom, "event_name");
    } else {
        return unexpected(std::string("malformed event_type"));
    }

    const json* id = member(value, "id");
    if (id == nullptr || !id->is_string())
        return unexpected(std::string("missing or malformed id"));
    auto uuid = parse_uuid(id->get_ref<const std::string&>());
    if (!uuid) return unexpected(std::string("malformed id"));
    event.id = *uuid;

    json* source = member(value, "source_service");
    if (source == nullptr || !source->is_string()) {
        return unexpected(std::string("missing or malformed source_service"));
    }
    event.source_service = std::move(source->get_ref<std::string&>());

    const json* timestamp = member(value, "timestamp");
    if (timestamp == nullptr || !timestamp->is_string()) {
        return unexpected(std::string("missing or malformed timestamp"));
    }
    auto when = parse_rfc3339(timestamp->get_ref<const std::string&>());
    if (!when) return unexpected(std::string("malformed timestamp"));
    event.timestamp = *when;

    // A missing, non-text or unknown priority leaves Normal and does not fail the event.
    event.priority = EventPriority::Normal;
    if (const json* priority = member(value, "priority");
        priority != nullptr && priority->is_string()) {
        const auto& name = priority->get_ref<const std::string&>();
        for (auto p : {EventPriority::Low, EventPriority::Normal, EventPriority::High,
                       EventPriority::Critical}) {
            if (name == priority_name(p)) event.priority = p;
        }
    }

    json* data = member(value, "event_data");
    // Only presence is required: any JSON value, null included, is accepted as data.
    if (data == nullptr) return unexpected(std::string("missing event_data"));
    event.event_data = std::move(*data);

    if (json* metadata = member(value, "metadata"); metadata != nullptr && metadata->is_object()) {
        std::map<std::string, std::string> pairs;
        // Pairs are collected aside, so one value that is not a string leaves the event without
        // any of this metadata instead of with part of it.
        bool all_text = true;
        for (auto& [key, v] : metadata->items()) {
            if (!v.is_string()) {
                all_text = false;
                break;
            }
            pairs.emplace(key, std::move(v.get_ref<std::string&>()));
        }
        if (all_text) event.metadata = std::move(pairs);
    }
    return event;
}

void log_handler_error(const Event& event, const EventBusError& error) {
    static const auto log = zorvan::log::get("event_bus_client::events");
    log->error("Error handling event {}: {}", uuid_text(event.id),
               zorvan::log_escaped(error.user_message()));
}

// Only logs the error and completes without suspending. The arguments are taken by value, so they
// live in the coroutine's own frame.
boost::asio::awaitable<void> EventHandler::handle_error(Event event, EventBusError error) {
    log_handler_error(event, error);
    co_return;
}

}  // namespace zorvan::event_bus_client
