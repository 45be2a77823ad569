/*
 * Builds, writes, parses and classifies JSON-RPC 2.0 messages. Outgoing requests and replies are
 * assembled as JSON values and turned into text by serialize or by the write_request overloads.
 * Incoming text goes through one of three parsers that differ in how they treat repeated keys, and
 * the value then goes to as_call or classify_reply, which return pointers into it. For text nested
 * too deeply to build, deep_reply_id scans for the id alone. Unusable input gives an empty
 * optional, a default Reply or 0 rather than an exception.
 */
#include "zorvan/net/json_rpc.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "zorvan/common/bounded_json.hpp"

namespace zorvan::net::json_rpc {

namespace {

// nlohmann::json sorts object members by name, so the text has id, jsonrpc, method, params
// whatever the order of the assignments.
nlohmann::json envelope(nlohmann::json id, std::string_view method, nlohmann::json params) {
    nlohmann::json request = nlohmann::json::object();
    request["id"] = std::move(id);
    request["jsonrpc"] = "2.0";
    request["method"] = std::string(method);
    request["params"] = std::move(params);
    return request;
}

// Containers already open around a new one, as nlohmann's callback counts them: the
// same bound as the bounded reader's. A discarded container is still scanned, but
// nothing is built or copied from it.
bool too_deep_at(int depth) {
    // Depth starts at 0 for the outermost container, so exactly kMaxJsonNesting nested containers
    // pass and the next one is refused.
    return static_cast<std::size_t>(depth) >= kMaxJsonNesting;
}

// Walks a text of any depth without building it (nlohmann's reader keeps its own stack,
// not the thread's) and keeps the top object's scalar `id`.
class TopLevelId {
  public:
    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(nlohmann::json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(nlohmann::json::number_unsigned_t value) { return scalar(value); }
    bool number_float(nlohmann::json::number_float_t value, const nlohmann::json::string_t&) {
        return scalar(value);
    }
    bool string(nlohmann::json::string_t& value) { return scalar(value); }
    bool binary(nlohmann::json::binary_t&) { return scalar(nullptr); }
    bool start_object(std::size_t) {
        if (open_ == 0) top_is_object_ = true;
        return open();
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool key(nlohmann::json::string_t& name) {
        // With one container open, a key belongs to the top object. Keys further down are ignored,
        // so an id inside params or result is not taken for the message's own.
        if (open_ == 1) {
            id_next_ = name == "id";
            if (name == "method") names_method_ = true;
        }
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        // Stops the scan and makes sax_parse return false, so an id read before the syntax error
        // is not used.
        return false;
    }

    // The id of a reply: a top object naming no method, with a string or number id.
    std::optional<nlohmann::json> reply_id() const {
        // A null or boolean id is stored by scalar but refused here.
        if (!top_is_object_ || names_method_ || !id_ || !(id_->is_string() || id_->is_number())) {
            return std::nullopt;
        }
        return id_;
    }

  private:
    bool scalar(nlohmann::json value) {
        // The last id wins: {"id":1,"id":2} leaves 2. The flag is cleared after each scalar so
        // that it covers just the value right after the key.
        if (id_next_ && open_ == 1) id_ = std::move(value);
        id_next_ = false;
        return true;
    }
    bool open() {
        if (open_ == 1) {
            // An object or array as id discards an earlier one, so {"id":1,"id":{}} has no id.
            // Clearing the flag keeps the container's own contents from being taken instead.
            if (id_next_) id_.reset();
            id_next_ = false;
        }
        ++open_;
        return true;
    }
    bool close() {
        --open_;
        return true;
    }

    std::size_t open_ = 0;
    bool top_is_object_ = false;
    bool names_method_ = false;
    bool id_next_ = false;
    std::optional<nlohmann::json> id_;
};

}  // namespace

nlohmann::json make_request(std::int64_t id, std::string_view method, nlohmann::json params) {
    return envelope(nlohmann::json(id), method, std::move(params));
}

// The separate unsigned overload keeps ids above the int64 maximum exact.
nlohmann::json make_request(std::uint64_t id, std::string_view method, nlohmann::json params) {
    return envelope(nlohmann::json(id), method, std::move(params));
}

std::string write_request(std::int64_t id, std::string_view method, const nlohmann::json& params) {
    return serialize(make_request(id, method, params));
}

// ordered_json keeps insertion order, so the text has jsonrpc, method, params, id, and params keep
// the caller's order. Strings must be valid UTF-8, because plain dump() throws on other bytes.
std::string write_request(std::string_view id, std::string_view method,
                          const nlohmann::ordered_json& params) {
    nlohmann::ordered_json request = nlohmann::ordered_json::object();
    request["jsonrpc"] = "2.0";
    request["method"] = std::string(method);
    request["params"] = params;
    request["id"] = std::string(id);
    return request.dump();
}

// Gives the same outer member order as the ordered_json overload. Method and id still pass through
// dump(), which quotes and escapes them.
std::string write_request(std::string_view id, std::string_view method,
                          const nlohmann::json& params) {
    // Spliced as text so that params keep nlohmann::json's sorted members.
    return R"({"jsonrpc":"2.0","method":)" + nlohmann::json(std::string(method)).dump() +
           R"(,"params":)" + params.dump() + R"(,"id":)" + nlohmann::json(std::string(id)).dump() +
           "}";
}

nlohmann::json success_reply(nlohmann::json id, nlohmann::json result) {
    nlohmann::json reply = nlohmann::json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["result"] = std::move(result);
    return reply;
}

nlohmann::json error_reply(nlohmann::json id, std::int64_t code, std::string_view message) {
    nlohmann::json error = nlohmann::json::object();
    error["code"] = code;
    error["message"] = std::string(message);
    nlohmann::json reply = nlohmann::json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["error"] = std::move(error);
    return reply;
}

std::string serialize(const nlohmann::json& value) {
    // Compact output; invalid UTF-8 is written as the replacement character instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> parse(std::string_view text) {
    auto value = parse_json_bounded(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Refuses repeated keys in the top object and in an object that is the value of its error member.
// Repeats elsewhere pass, and there the parser's usual handling applies.
std::optional<nlohmann::json> parse_rejecting_duplicates(std::string_view text) {
    using nlohmann::json;
    bool duplicate = false;
    bool top_is_object = false;
    std::string top_key;
    bool in_error = false;
    std::vector<std::string> top_keys;
    std::vector<std::string> error_keys;
    // Records a key on first sight and returns true if it was already there.
    auto seen = [](std::vector<std::string>& keys, const std::string& key) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
        keys.push_back(key);
        return false;
    };
    bool too_deep = false;
    json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::array_start:
                if (too_deep_at(depth)) {
                    // Returning false only drops the container and the parse runs on, so the flag
                    // is what makes the whole text fail.
                    too_deep = true;
                    return false;
                }
                break;
            case json::parse_event_t::object_start:
                if (too_deep_at(depth)) {
                    too_deep = true;
                    return false;
                }
                if (depth == 0) top_is_object = true;
                // Depth 1 means the object sits directly in the top one, and top_key still holds
                // the key that introduced it.
                if (depth == 1 && top_is_object && top_key == "error") {
                    in_error = true;
                    error_keys.clear();
                }
                break;
            case json::parse_event_t::object_end:
                // The depth of an end event matches that of its start, so this is a direct child
                // of the top object closing.
                if (depth == 1) in_error = false;
                break;
            case json::parse_event_t::key:
                if (depth == 1 && top_is_object) {
                    top_key = parsed.get<std::string>();
                    if (seen(top_keys, top_key)) duplicate = true;
                } else if (depth == 2 && in_error) {
                    if (seen(error_keys, parsed.get<std::string>())) duplicate = true;
                }
                break;
            default:
                break;
        }
        return true;
    };
    // The last argument turns exceptions off; malformed text comes back as a discarded value.
    json value = json::parse(text.begin(), text.end(), callback, false);
    if (value.is_discarded() || duplicate || too_deep) return std::nullopt;
    return value;
}

// Refuses a key repeated within one object at any level. The same key in different objects is
// fine: {"a":{"x":1},"b":{"x":2}} passes.
std::optional<nlohmann::json> parse_rejecting_nested_duplicates(std::string_view text) {
    using nlohmann::json;
    bool duplicate = false;
    // The keys of every object still open; records are small, so a linear search wins.
    std::vector<std::vector<std::string>> open;
    std::size_t depth_open = 0;
    bool too_deep = false;
    json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::array_start:
                if (too_deep_at(depth)) {
                    too_deep = true;
                    return false;
                }
                break;
            case json::parse_event_t::object_start:
                if (too_deep_at(depth)) {
                    too_deep = true;
                    return false;
                }
                if (open.size() <= depth_open) open.emplace_back();
                // Key lists are reused by level and cleared on entry, so sibling objects do not
                // see each other's keys.
                open[depth_open++].clear();
                break;
            case json::parse_event_t::object_end:
                if (depth_open > 0) --depth_open;
                break;
            case json::parse_event_t::key: {
                auto& keys = open[depth_open - 1];
                const auto& key = parsed.get_ref<const std::string&>();
                if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                    duplicate = true;
                    return false;
                }
                keys.push_back(key);
                break;
            }
            default:
                break;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), callback, false);
    if (value.is_discarded() || duplicate || too_deep) return std::nullopt;
    return value;
}

std::optional<nlohmann::json> deep_reply_id(std::string_view text) {
    TopLevelId scan;
    if (!nlohmann::json::sax_parse(text, &scan)) return std::nullopt;
    return scan.reply_id();
}

// The Call points into value, which must outlive it and stay unchanged. A params member that is
// present but null still gets a pointer.
std::optional<Call> as_call(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto method = value.find("method");
    if (method == value.end() || !method->is_string()) return std::nullopt;
    Call call;
    call.method = &method->get_ref<const std::string&>();
    if (auto params = value.find("params"); params != value.end()) call.params = &*params;
    return call;
}

// Reply.id and Reply.result point into value, so it must outlive the reply; the error message is
// copied. Without error or result, kind keeps its default.
Reply classify_reply(const nlohmann::json& value) {
    Reply reply;
    if (!value.is_object()) return reply;
    if (auto it = value.find("id"); it != value.end()) reply.id = &*it;
    // The presence of error decides, even beside a result or with a value that is not an object;
    // message and code are then left at their defaults.
    if (auto it = value.find("error"); it != value.end()) {
        reply.kind = Reply::Kind::Error;
        if (it->is_object()) {
            if (auto m = it->find("message"); m != it->end() && m->is_string()) {
                reply.error.message = m->get<std::string>();
            }
            if (auto c = it->find("code"); c != it->end() && c->is_number_integer()) {
                // is_number_integer also accepts unsigned values, and reading one above the int64
                // maximum as signed would wrap: 9223372036854775808 would turn negative.
                if (c->is_number_unsigned() &&
                    c->get<std::uint64_t>() >
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    // Not a JSON-RPC code; leave it unread.
                } else {
                    reply.error.code = c->get<std::int64_t>();
                }
            }
        }
        return reply;
    }
    if (auto it = value.find("result"); it != value.end()) {
        reply.kind = Reply::Kind::Result;
        reply.result = &*it;
    }
    return reply;
}

// Accepts an id sent as a number or as decimal text. 0 stands for a missing, negative, fractional,
// malformed or too large id, so it cannot be told from a real id of 0.
std::uint64_t id_as_u64(const nlohmann::json* id) {
    if (id == nullptr) return 0;
    // Tested before the signed case, so that values above the int64 maximum are read in full.
    if (id->is_number_unsigned()) return id->get<std::uint64_t>();
    if (id->is_number_integer()) {
        auto v = id->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    if (!id->is_string()) return 0;
    const auto& text = id->get_ref<const std::string&>();
    std::string_view digits(text);
    // One leading plus is allowed: "+7" gives 7, while "+" and "++7" give 0.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + d cannot wrap. At 1844674407370955161 a next
        // digit of 5 reaches the maximum exactly, while 6 lowers the bound to 1844674407370955160
        // and returns 0.
        if (value > (kMax - d) / 10) return 0;
        value = value * 10 + d;
    }
    return value;
}

// Looks at the first content item only; if that has no string text, later items are not tried.
std::optional<std::string> tool_result_text(const nlohmann::json& result) {
    if (!result.is_object()) return std::nullopt;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array() || content->empty()) return std::nullopt;
    const auto& first = content->front();
    if (!first.is_object()) return std::nullopt;
    auto text = first.find("text");
    if (text == first.end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

// Counts code points, not bytes or visible characters, and does not check that the input is valid
// UTF-8.
std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8) {
        // Continuation bytes have the form 10xxxxxx and are skipped: é is C3 A9, where C3 counts
        // and A9 does not, giving 1.
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++n;
    }
    return n;
}

}  // namespace zorvan::net::json_rpc
