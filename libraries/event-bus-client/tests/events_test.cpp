/*
 * Checks how a JSON value becomes an Event, or is discarded, and how an Event then reaches a
 * handler that wants its payload as a C++ type. The parse tests start from one accepted object and
 * make a single change to it, so a different outcome can be put down to that change. The handler
 * tests parse the same object, swap in their own payload and run the handler's coroutine to its
 * end. What the handler received is kept in a vector outside it, because the typed wrapper takes
 * ownership of the handler.
 */
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zorvan/event_bus_client/events.hpp"

namespace zorvan::event_bus_client {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds a new value on every call, so a test can alter its copy freely. It has to stay acceptable
// to parse_event: the discard cases prove nothing if the unchanged object is already refused.
json good_event() {
    return json{{"id", "6f1c2a4e-0b7d-4c3e-9a55-1d2e3f405162"},
                {"event_type", "conversation.new"},
                {"source_service", "ui-service"},
                {"timestamp", "2024-05-01T12:30:00Z"},
                {"priority", "High"},
                {"event_data", {{"conversation_id", "c1"}}},
                {"metadata", {{"trace", "t1"}}}};
}

TEST(ParseEventTest, ReadsEveryField) {
    auto event = parse_event(good_event());
    ASSERT_TRUE(event.has_value()) << event.error();
    EXPECT_EQ(uuid_text(event->id), "6f1c2a4e-0b7d-4c3e-9a55-1d2e3f405162");
    EXPECT_EQ(event->event_type, "conversation.new");
    EXPECT_EQ(event->source_service, "ui-service");
    EXPECT_EQ(event->priority, EventPriority::High);
    // The outer parentheses are needed because commas inside braces would otherwise split the
    // macro's arguments.
    EXPECT_EQ(event->event_data, (json{{"conversation_id", "c1"}}));
    EXPECT_EQ(event->metadata, (std::map<std::string, std::string>{{"trace", "t1"}}));
    using namespace std::chrono;
    // The trailing Z means UTC, so the expected value is the UTC day plus the time of day, with no
    // zone conversion.
    EXPECT_EQ(event->timestamp, sys_days{2024y / May / 1} + 12h + 30min);
}

struct EventCase {
    const char* name;
    // Edits the good event in place before it is parsed.
    std::function<void(json&)> change;
    std::function<void(const Event&)> check;  // empty: the event is discarded
};

TEST(ParseEventTest, FieldRules) {
    using namespace std::chrono;
    // The table separates two outcomes. A missing id, type, source or event_data discards the
    // event, while an unknown or missing priority falls back to Normal and unusable metadata
    // becomes an empty map. A null event_data counts as present, unlike a missing one.
    const std::vector<EventCase> cases = {
        {"custom type with namespace only",
         [](json& e) {
             // With no event_name the part after the colon stays empty, giving "ui:" and not an
             // error.
             e["event_type"] = {{"Custom", {{"namespace", "ui"}}}};
         },
         [](const Event& e) { EXPECT_EQ(e.event_type, "ui:"); }},
        {"custom type",
         [](json& e) {
             e["event_type"] = {{"Custom", {{"namespace", "ui"}, {"event_name", "opened"}}}};
         },
         [](const Event& e) { EXPECT_EQ(e.event_type, "ui:opened"); }},
        {"object type without Custom",
         [](json& e) {
             e["event_type"] = {{"Other", {}}};
         },
         {}},
        {"Custom that is no object",
         [](json& e) {
             e["event_type"] = {{"Custom", "x"}};
         },
         {}},
        {"numeric type", [](json& e) { e["event_type"] = 3; }, {}},
        {"missing type", [](json& e) { e.erase("event_type"); }, {}},
        {"id as 32 digits", [](json& e) { e["id"] = "6F1C2A4E0B7D4C3E9A551D2E3F405162"; },
         [](const Event& e) {
             // Upper-case digits without hyphens are accepted on input, but the text form comes
             // out in lower case with hyphens.
             EXPECT_EQ(uuid_text(e.id), "6f1c2a4e-0b7d-4c3e-9a55-1d2e3f405162");
         }},
        {"id in braces", [](json& e) { e["id"] = "{6f1c2a4e-0b7d-4c3e-9a55-1d2e3f405162}"; },
         [](const Event& e) {
             EXPECT_EQ(uuid_text(e.id), "6f1c2a4e-0b7d-4c3e-9a55-1d2e3f405162");
         }},
        {"id as urn", [](json& e) { e["id"] = "urn:uuid:6f1c2a4e-0b7d-4c3e-9a55-1d2e3f405162"; },
         [](const Event& e) {
             EXPECT_EQ(uuid_text(e.id), "6f1c2a4e-0b7d-4c3e-9a55-1d2e3f405162");
         }},
        {"id abc", [](json& e) { e["id"] = "abc"; }, {}},
        {"id with misplaced hyphen",
         [](json& e) { e["id"] = "6f1c2a4e0-b7d-4c3e-9a55-1d2e3f405162"; },
         {}},
        {"missing id", [](json& e) { e.erase("id"); }, {}},
        {"missing source", [](json& e) { e.erase("source_service"); }, {}},
        {"offset timestamp", [](json& e) { e["timestamp"] = "2024-05-01T14:30:00.5+02:00"; },
         [](const Event& e) {
             // 14:30:00.5 at two hours ahead of UTC is 12:30:00.5 UTC, so both the offset and the
             // fraction have to survive parsing.
             EXPECT_EQ(e.timestamp, sys_days{2024y / May / 1} + 12h + 30min + 500ms);
         }},
        {"timestamp without offset", [](json& e) { e["timestamp"] = "2024-05-01T12:30:00"; }, {}},
        {"timestamp on 30 February", [](json& e) { e["timestamp"] = "2024-02-30T12:30:00Z"; }, {}},
        {"lower-case priority", [](json& e) { e["priority"] = "high"; },
         [](const Event& e) { EXPECT_EQ(e.priority, EventPriority::Normal); }},
        {"critical", [](json& e) { e["priority"] = "Critical"; },
         [](const Event& e) { EXPECT_EQ(e.priority, EventPriority::Critical); }},
        {"missing priority", [](json& e) { e.erase("priority"); },
         [](const Event& e) { EXPECT_EQ(e.priority, EventPriority::Normal); }},
        {"metadata with a number",
         [](json& e) {
             // One value that is not text empties the whole map, the valid entry "a" included, yet
             // the event itself is kept.
             e["metadata"] = {{"a", "x"}, {"b", 1}};
         },
         [](const Event& e) { EXPECT_TRUE(e.metadata.empty()); }},
        {"metadata with text only",
         [](json& e) {
             e["metadata"] = {{"a", "x"}};
         },
         [](const Event& e) { EXPECT_EQ(e.metadata.size(), 1U); }},
        {"metadata no object", [](json& e) { e["metadata"] = "x"; },
         [](const Event& e) { EXPECT_TRUE(e.metadata.empty()); }},
        {"missing event data", [](json& e) { e.erase("event_data"); }, {}},
        {"null event data", [](json& e) { e["event_data"] = nullptr; },
         [](const Event& e) { EXPECT_TRUE(e.event_data.is_null()); }},
        {"not an object", [](json& e) { e = json::array(); }, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new copy for each case keeps one case's change from leaking into the next.
        json value = good_event();
        tc.change(value);
        auto event = parse_event(value);
        // An empty std::function converts to false, which is how a case written with {} asks for a
        // discarded event.
        if (!tc.check) {
            EXPECT_FALSE(event.has_value());
            continue;
        }
        // A failure here leaves the whole test, so the cases after it do not run; the trace above
        // names the one that stopped it.
        ASSERT_TRUE(event.has_value()) << event.error();
        tc.check(*event);
    }
}

// Repeated calls for the same criterion add to its list and keep earlier entries, and a criterion
// not asked for stays empty.
TEST(EventFilterTest, BuildersAppend) {
    auto filter =
        EventFilter{}.with_event_type("a").with_event_type("b").with_source_service("ui-service");
    EXPECT_EQ(filter.event_types, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(filter.source_services, (std::vector<std::string>{"ui-service"}));
    EXPECT_TRUE(filter.priorities.empty());
    EXPECT_EQ(priority_name(EventPriority::Low), "Low");
    EXPECT_EQ(priority_name(EventPriority::Critical), "Critical");
}

struct Opened {
    std::string conversation_id;
    int count = 0;
};

// The JSON library finds this function by argument-dependent lookup, so it must share a namespace
// with Opened. at() throws on a missing key and get_to() on a wrong type, while keys not read here
// are ignored.
void from_json(const json& j, Opened& o) {
    j.at("conversation_id").get_to(o.conversation_id);
    j.at("count").get_to(o.count);
}

// Records the payloads that were decoded successfully. It holds a reference, so the vector has to
// outlive the handler; the tests declare the vector first for that reason.
class OpenedHandler final : public EventDataHandler<Opened> {
  public:
    explicit OpenedHandler(std::vector<Opened>& seen) : seen_(seen) {}
    boost::asio::awaitable<Result<void, EventBusError>> handle(Opened data, Event) override {
        seen_.push_back(data);
        co_return Result<void, EventBusError>{};
    }

  private:
    std::vector<Opened>& seen_;
};

TEST(TypedEventHandlerTest, DecodesThePayloadOrReportsSerialization) {
    net::Runtime runtime(1);
    std::vector<Opened> seen;
    TypedEventHandler<Opened> handler(std::make_unique<OpenedHandler>(seen));
    auto event = parse_event(good_event()).value();

    // The key "extra" is not read by from_json, so it does not stop the decoding.
    event.event_data = {{"conversation_id", "c7"}, {"count", 2}, {"extra", true}};
    auto ok = test::run(runtime, handler.handle(event));
    EXPECT_TRUE(ok.has_value());
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].conversation_id, "c7");

    // "two" cannot be read as an int, so decoding throws inside the wrapper, which turns the
    // exception into a Serialization error.
    event.event_data = {{"conversation_id", "c8"}, {"count", "two"}};
    auto bad = test::run(runtime, handler.handle(event));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), EventBusError::Kind::Serialization);
    // Compares just the start, since the rest of the text is worded by the JSON library.
    EXPECT_TRUE(
        bad.error().user_message().starts_with("📝 Event serialization failed: [json.exception"))
        << bad.error().user_message();
    // Still one entry: the inner handler was not called for the payload that failed.
    EXPECT_EQ(seen.size(), 1U);
}

// OpenedHandler does not override the error handling, so this exercises the inherited default,
// whose visible effect is a log line joining the event id and the error's user message.
TEST(EventHandlerTest, DefaultErrorHandlingLogsTheEventIdAndTheError) {
    test::LogCapture logs;
    net::Runtime runtime(1);
    std::vector<Opened> seen;
    TypedEventHandler<Opened> handler(std::make_unique<OpenedHandler>(seen));
    auto event = parse_event(good_event()).value();
    test::run(runtime, handler.handle_error(event, EventBusError::unrecoverable("gone")));
    EXPECT_TRUE(logs.contains("event_bus_client::events",
                              "Error handling event 6f1c2a4e-0b7d-4c3e-9a55-1d2e3f405162: "
                              "💥 Unrecoverable error: gone"));
}

}  // namespace
}  // namespace zorvan::event_bus_client
