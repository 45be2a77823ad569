/*
 * Builds the JSON arguments of an automation step call and turns the tool's answer into an
 * AutomationStepResponse. On the way back, automation_step_response_of takes the text out of the
 * tool result, read_automation_step_response parses it as an object or a positional array, and
 * read_field checks and stores one value for both shapes. The first error ends the reading and is
 * returned, so a partly filled response never reaches the caller.
 */
#include "mcp/automation_step.hpp"

#include "zorvan/net/json_rpc.hpp"

namespace taskloom {

using nlohmann::json;

const char* task_status_text(TaskStatus status) {
    switch (status) {
        case TaskStatus::Pending:
            return "pending";
        case TaskStatus::Current:
            return "current";
        case TaskStatus::Completed:
            return "completed";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "pending";
}

json automation_arguments(const std::string& client_id, const std::string& prompt,
                          const std::vector<TaskItem>& task_list,
                          const std::vector<std::string>& previous_outputs,
                          const std::optional<std::string>& previous_context) {
    json tasks = json::array();
    for (const auto& task : task_list) {
        tasks.push_back({{"description", task.description}, {"status", task_status_text(task.status)}});
    }
    // A missing context is sent as an explicit null, so the member is there in every request.
    json payload = {{"previous_context", previous_context ? json(*previous_context) : json(nullptr)},
                    {"previous_outputs", previous_outputs},
                    {"task_list", std::move(tasks)}};
    return {{"automation_payload", std::move(payload)},
            {"capability", "default"},
            {"client_id", client_id},
            {"messages", json::array({{{"content", prompt}, {"role", "user"}}})},
            {"needs_context", false},
            {"needs_tools", true},
            {"request_type", "automation"}};
}

namespace {

// The enumerators index kFieldNames and the seen array, and their values are also the positions in
// the array form, so reordering them changes which answers are accepted.
enum Field { Output, NextContext, Success, ErrorText, ToolCalls };
const char* const kFieldNames[] = {"output", "next_context", "success", "error", "tool_calls"};

Outcome<void> read_field(Field field, const json& value, AutomationStepResponse& out) {
    auto wrong = [&](const char* expected) {
        return fail(std::string("invalid type for `") + kFieldNames[field] + "`: expected " + expected);
    };
    switch (field) {
        case Output:
            if (!value.is_string()) return wrong("a string");
            out.output = value.get<std::string>();
            break;
        case Success:
            if (!value.is_boolean()) return wrong("a boolean");
            out.success = value.get<bool>();
            break;
        case NextContext:
        case ErrorText: {
            auto& target = field == NextContext ? out.next_context : out.error;
            // Null ends up the same as an absent member, an empty optional; an empty string is
            // kept as a value.
            if (value.is_null()) {
                target.reset();
            } else if (value.is_string()) {
                target = value.get<std::string>();
            } else {
                return wrong("a string or null");
            }
            break;
        }
        case ToolCalls:
            if (!value.is_array()) return wrong("an array of strings");
            out.tool_calls.clear();
            for (const auto& element : value) {
                if (!element.is_string()) return wrong("an array of strings");
                out.tool_calls.push_back(element.get<std::string>());
            }
            break;
    }
    return {};
}

}  // namespace

Outcome<AutomationStepResponse> read_automation_step_response(std::string_view text) {
    auto parsed = zorvan::net::json_rpc::parse_rejecting_duplicates(text);
    if (!parsed) return fail("not one JSON value, or a member given twice");
    AutomationStepResponse out;
    if (parsed->is_object()) {
        // Only output and success are required. The other three keep their defaults when absent,
        // so {"output":"ok","success":true} gives no context, no error and an empty tool call
        // list.
        bool seen[5] = {};
        for (auto it = parsed->begin(); it != parsed->end(); ++it) {
            for (int f = Output; f <= ToolCalls; ++f) {
                if (it.key() != kFieldNames[f]) continue;
                if (auto done = read_field(static_cast<Field>(f), it.value(), out); !done) {
                    return zorvan::unexpected(done.error());
                }
                seen[f] = true;
            }
        }
        if (!seen[Output]) return fail("missing field `output`");
        if (!seen[Success]) return fail("missing field `success`");
        return out;
    }
    if (parsed->is_array()) {
        // Position decides the field here: ["ok", null, true, null] sets output, next_context,
        // success and error, and tool_calls stays empty. Only that last field may be left out,
        // hence 4 or 5.
        if (parsed->size() < 4 || parsed->size() > 5) {
            return fail("invalid length " + std::to_string(parsed->size()) + ": expected 4 or 5 elements");
        }
        for (std::size_t f = 0; f < parsed->size(); ++f) {
            if (auto done = read_field(static_cast<Field>(f), (*parsed)[f], out); !done) {
                return zorvan::unexpected(done.error());
            }
        }
        return out;
    }
    return fail("expected an object or an array");
}

Outcome<AutomationStepResponse> automation_step_response_of(const json& result) {
    auto text = zorvan::net::json_rpc::tool_result_text(result);
    if (!text) return fail("Invalid response format");
    auto response = read_automation_step_response(*text);
    if (!response) {
        // The context tells an answer that arrived but could not be read apart from a result that
        // held no text.
        return zorvan::unexpected(response.error().context("Failed to parse automation step response"));
    }
    return response;
}

}  // namespace taskloom
