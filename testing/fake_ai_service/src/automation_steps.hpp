#pragma once
// The fake's answer to an automation step: a step response naming the current task.

#include <string>

#include <nlohmann/json.hpp>

namespace zorvan::testing {

// A tools/call whose arguments carry request_type "automation".
bool is_automation_request(const nlohmann::json& params);

// The tool text: {"next_context":null,"output":"Done: <current task>","success":true,
// "tool_calls":[]}; "Done: " alone when no task is current.
std::string automation_step_reply(const nlohmann::json& params);

}  // namespace zorvan::testing
