#pragma once
// The automation step call's types: the task list sent with every step and the
// service's structured answer, with its strict reader.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/error.hpp"

namespace taskloom {

enum class TaskStatus { Pending, Current, Completed };

const char* task_status_text(TaskStatus status);

struct TaskItem {
    std::string description;
    TaskStatus status = TaskStatus::Pending;
    bool operator==(const TaskItem&) const = default;
};

struct AutomationStepResponse {
    std::string output;
    std::optional<std::string> next_context;
    bool success = false;
    std::optional<std::string> error;
    std::vector<std::string> tool_calls;
    bool operator==(const AutomationStepResponse&) const = default;
};

// The arguments of context_converse for one step; objects sort their members by name.
nlohmann::json automation_arguments(const std::string& client_id, const std::string& prompt,
                                    const std::vector<TaskItem>& task_list,
                                    const std::vector<std::string>& previous_outputs,
                                    const std::optional<std::string>& previous_context);

// Exactly one JSON value, an object (no member twice, unknown members skipped) or an
// array of four or five fields in declared order; the error says what was wrong.
Outcome<AutomationStepResponse> read_automation_step_response(std::string_view text);

// The tool's text out of a tools/call result, then read as above: "Invalid response
// format" or "Failed to parse automation step response" with the reader's error.
Outcome<AutomationStepResponse> automation_step_response_of(const nlohmann::json& result);

}  // namespace taskloom
