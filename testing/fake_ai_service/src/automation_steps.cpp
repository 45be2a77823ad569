/*
 * Recognises an automation step among tools/call params and builds its answer text. Both functions
 * walk the nested params through member(), which yields null for a missing key or a non-object, so
 * a malformed request ends as "not automation" or as a bare "Done: " instead of an exception.
 */
#include "automation_steps.hpp"

namespace zorvan::testing {

using nlohmann::json;

namespace {

// The pointer refers into the object passed in, so it must not outlive it.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool is_automation_request(const json& params) {
    const json* arguments = member(params, "arguments");
    const json* type = arguments ? member(*arguments, "request_type") : nullptr;
    return type && type->is_string() && type->get<std::string>() == "automation";
}

std::string automation_step_reply(const json& params) {
    std::string current;
    const json* arguments = member(params, "arguments");
    const json* payload = arguments ? member(*arguments, "automation_payload") : nullptr;
    const json* tasks = payload ? member(*payload, "task_list") : nullptr;
    if (tasks && tasks->is_array()) {
        // The first current task with a string description wins; a current one without it is
        // passed over. [{"status":"done"},{"status":"current","description":"B"}] gives "Done: B".
        for (const auto& task : *tasks) {
            const json* status = member(task, "status");
            const json* description = member(task, "description");
            if (status && status->is_string() && status->get<std::string>() == "current" && description &&
                description->is_string()) {
                current = description->get<std::string>();
                break;
            }
        }
    }
    json response = {{"next_context", nullptr},
                     {"output", "Done: " + current},
                     {"success", true},
                     {"tool_calls", json::array()}};
    return response.dump();
}

}  // namespace zorvan::testing
