/*
 * Answers the fake's JSON-RPC requests from one shared State. The handler given to
 * ScriptedRpcService calls answer(), which offers a tools/call to the identity store first and
 * then treats it as context_converse. script() translates a FakeAiStep into the base class's step,
 * while set_default_reply() and identity() reach the same State as the handler.
 */
#include "zorvan/testing/fake_ai_service.hpp"

#include <nlohmann/json.hpp>

#include "automation_steps.hpp"

namespace zorvan::testing {

using nlohmann::json;

// Held by shared_ptr because both the handler inside the base class and state_ refer to it; a
// change made through one is seen through the other.
struct FakeAiService::State {
    std::string default_reply = "Fake AI reply";
    std::shared_ptr<IdentityStore> identity = std::make_shared<IdentityStore>();
};

namespace {

constexpr const char* kToolCall = "tools/call";

// A string member, or empty when it is missing or not a string: requests from the
// client under test may be malformed on purpose.
std::string string_member(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text "hi" becomes {"content":[{"type":"text","text":"hi"}]}, an array with a single object.
ScriptedRpcStep reply_step(const std::string& text) {
    return ScriptedRpcStep::reply({{"content", json::array({{{"type", "text"}, {"text", text}}})}});
}

ScriptedRpcStep action_of(const FakeAiStep& step) {
    using Action = FakeAiStep::Action;
    switch (step.action) {
        case Action::Reply:
            return reply_step(step.text);
        case Action::Error:
            return ScriptedRpcStep::error(step.code, step.text);
        case Action::Raw:
            return ScriptedRpcStep::raw(step.text);
        case Action::Silence:
            return ScriptedRpcStep::silence();
        case Action::Drop:
            return ScriptedRpcStep::drop();
        case Action::Close:
            return ScriptedRpcStep::close();
    }
    // Reached only by a value outside the enumerators, as every case above returns.
    return ScriptedRpcStep::silence();
}

// The answer when no step is scripted: only tools/call of context_converse is known.
ScriptedRpcStep answer(const FakeAiService::State& state, const std::string& method,
                       const json& params) {
    if (method != kToolCall) return ScriptedRpcStep::error(-32601, "Method not found: " + method);
    auto name = string_member(params, "name");
    // Nothing comes back for a name that is not an identity tool, and only then do the checks
    // below run. A known identity tool with bad arguments yields an error step, which is returned
    // here.
    if (auto identity = state.identity->answer(name, params.value("arguments", json::object()))) {
        return *identity;
    }
    if (name != "context_converse") return ScriptedRpcStep::error(-32602, "Unknown tool: " + name);
    if (is_automation_request(params)) return reply_step(automation_step_reply(params));
    return reply_step(state.default_reply);
}

}  // namespace

FakeAiService::FakeAiService() : FakeAiService(0) {}

// State is made before delegating, so the base class's handler and state_ can be given the same
// one.
FakeAiService::FakeAiService(std::uint16_t port) : FakeAiService(port, std::make_shared<State>()) {}

FakeAiService::FakeAiService(std::uint16_t port, std::shared_ptr<State> state)
    : ScriptedRpcService({port, "/mcp", "fake AI service", std::nullopt},
                         [state](const std::string& method, const json& params) {
                             // The base class is initialised before state_, so the handler
                             // captures its own copy of the pointer before the parameter is moved
                             // from.
                             return answer(*state, method, params);
                         }),
      state_(std::move(state)) {}

FakeAiService::~FakeAiService() = default;

// Steps answer tools/call whatever tool it names; other methods never take one.
void FakeAiService::script(FakeAiStep step) {
    ScriptedRpcService::script(kToolCall, action_of(step).after(step.delay).preceded_by(step.before));
}

void FakeAiService::set_default_reply(std::string text) {
    // Held until the function returns, so the text is replaced under the base class's lock.
    auto held = lock();
    state_->default_reply = std::move(text);
}

IdentityStore& FakeAiService::identity() {
    // No lock is taken here, since the store guards its data with its own mutex.
    return *state_->identity;
}

bool FakeAiService::wait_for_attempts(std::size_t count, std::chrono::milliseconds timeout) const {
    // More attempts than asked for also satisfy the wait.
    return poll_until([&] { return attempts() >= count; }, timeout);
}

}  // namespace zorvan::testing
