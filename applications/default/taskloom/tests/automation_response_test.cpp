/*
 * Checks how a step's answer is read and how its request is built, on plain JSON without a
 * connection. One table feeds answer texts to the reader, the next wraps such texts in a tool
 * result and checks which layer reports the failure, and the last test compares a whole request as
 * text. The cases are independent of each other.
 */
#include <gtest/gtest.h>

#include "mcp/automation_step.hpp"

namespace taskloom {
namespace {

using nlohmann::json;

// The reader is strict about types and lenient about extras: unknown keys are skipped and key
// names are case-sensitive, while a repeated "output" or a number in place of a boolean is
// refused.
TEST(AutomationResponse, ReaderTable) {
    using R = AutomationStepResponse;
    // An empty expected means the text must be refused. The array form is positional, in the order
    // output, next_context, success, error, tool_calls; only the last may be left out, so three
    // elements are too few and six too many. A null stands for absence in next_context and error,
    // but not in output or tool_calls. White space around the JSON is accepted, while prose or a
    // code fence is not.
    struct Case {
        std::string text;
        std::optional<R> expected;
    } cases[] = {
        {" \n\t{\"output\":\"o\",\"success\":true}\r\n ", R{"o", std::nullopt, true, std::nullopt, {}}},
        {R"({"output":"o","next_context":"c","success":false,"error":"e","tool_calls":["a","b"]})",
         R{"o", "c", false, "e", {"a", "b"}}},
        {R"({"output":"o","success":false,"next_context":null,"error":null})", R{"o", std::nullopt, false, std::nullopt, {}}},
        {R"({"Output":"x","output":"o","success":true,"extra":{"deep":[{"output":1}]},"n":null})",
         R{"o", std::nullopt, true, std::nullopt, {}}},
        {R"(["o",null,true,null])", R{"o", std::nullopt, true, std::nullopt, {}}},
        {R"(["o","c",false,"e",["t"]])", R{"o", "c", false, "e", {"t"}}},
        {R"({"output":"o","output":"p","success":true})", std::nullopt},
        {R"({"success":true})", std::nullopt},
        {R"({"output":"o"})", std::nullopt},
        {R"({"success":false,"error":"e"})", std::nullopt},
        {R"({"output":null,"success":true})", std::nullopt},
        {R"({"output":"o","success":"true"})", std::nullopt},
        {R"({"output":"o","success":1})", std::nullopt},
        {R"({"output":"o","success":true,"next_context":5})", std::nullopt},
        {R"({"output":"o","success":true,"error":{}})", std::nullopt},
        {R"({"output":"o","success":true,"tool_calls":null})", std::nullopt},
        {R"({"output":"o","success":true,"tool_calls":"a"})", std::nullopt},
        {R"({"output":"o","success":true,"tool_calls":["a",1]})", std::nullopt},
        {R"({"output":"o","success":true} x)", std::nullopt},
        {R"(Here it is: {"output":"o","success":true})", std::nullopt},
        {"```json\n{\"output\":\"o\",\"success\":true}\n```", std::nullopt},
        {R"(["o",null,true])", std::nullopt},
        {R"(["o",null,true,null,[],1])", std::nullopt},
        {R"([1,null,true,null])", std::nullopt},
        {R"("o")", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_automation_step_response(c.text);
        // An assertion, because the lines below dereference the result; it ends the table at the
        // first mismatch.
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
        if (c.expected) {
            EXPECT_EQ(*read, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(read.error().plain().empty());
        }
    }
}

TEST(AutomationResponse, ToolResultTable) {
    const std::string good = R"({"output":"o","success":true})";
    struct Case {
        // The first case reads although isError is true and a later entry holds a number as text.
        // A result of the wrong shape is "Invalid response format"; a proper text entry that is
        // not a valid answer gets the parse error.
        json result;
        std::string error;  // empty: read
    } cases[] = {
        {{{"content", json::array({{{"type", "text"}, {"text", good}}, {{"text", 5}}})}, {"isError", true}}, ""},
        {{{"content", json::array()}}, "Invalid response format"},
        {{{"content", json::array({{{"text", 5}}})}}, "Invalid response format"},
        {{{"content", json::object()}}, "Invalid response format"},
        {{{"other", 1}}, "Invalid response format"},
        {json(nullptr), "Invalid response format"},
        {json("text"), "Invalid response format"},
        {json::array({good}), "Invalid response format"},
        {{{"content", json::array({{{"text", "not json"}}})}}, "Failed to parse automation step response"},
    };
    for (const auto& c : cases) {
        auto read = automation_step_response_of(c.result);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.result.dump();
            EXPECT_EQ(read->output, "o");
        } else {
            ASSERT_FALSE(read) << c.result.dump();
            EXPECT_EQ(read.error().plain(), c.error);
            // The parse error wraps exactly one cause, so the detail is kept beneath the general
            // message.
            if (c.error == "Failed to parse automation step response") {
                EXPECT_EQ(read.error().causes.size(), 1u);
            }
        }
    }
}

TEST(AutomationResponse, ArgumentsOfOneStep) {
    // An empty prompt still yields one user message, with empty content.
    json args = automation_arguments("cid", "", {{"A", TaskStatus::Completed}, {"B", TaskStatus::Current}},
                                     {"out A"}, std::string("ctx"));
    // The library's default object type sorts its keys, which makes comparing the dumped text
    // reliable whatever order they were set in.
    EXPECT_EQ(args.dump(),
              R"({"automation_payload":{"previous_context":"ctx","previous_outputs":["out A"],"task_list":)"
              R"([{"description":"A","status":"completed"},{"description":"B","status":"current"}]},)"
              R"("capability":"default","client_id":"cid","messages":[{"content":"","role":"user"}],)"
              R"("needs_context":false,"needs_tools":true,"request_type":"automation"})");
}

}  // namespace
}  // namespace taskloom
