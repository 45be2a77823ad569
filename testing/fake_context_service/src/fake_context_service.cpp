/*
 * Answers the context service's JSON-RPC calls from a map of conversation records. The
 * constructors make one State, shared by the request handler, which runs answer(), and by asked()
 * and conversation(), which let a test see what was requested and kept. Both readers hold lock()
 * and return copies.
 */
#include "zorvan/testing/fake_context_service.hpp"

#include <ctime>
#include <map>

namespace zorvan::testing {

using nlohmann::json;

struct FakeContextService::State {
    std::map<std::string, json> conversations;
    std::vector<std::string> asked;
};

namespace {

using State = FakeContextService::State;

FakeContextStep answer(State& state, const std::string& method, const json& params) {
    if (method == "initialize") {
        return FakeContextStep::reply(
            {{"protocolVersion", "2024-11-05"},
             {"capabilities", {{"tools", json::object()}}},
             {"serverInfo", {{"name", "fake-context-service"}, {"version", "1.0.0"}}}});
    }
    if (method == "tools/call") {
        // at() throws when a member is missing, as get() does for an id that is not a string;
        // neither is caught here.
        if (params.at("name") != "conversation_get_or_create") {
            return FakeContextStep::error(-32602, "Unknown tool");
        }
        const json& arguments = params.at("arguments");
        const std::string id = arguments.at("conversation_id").get<std::string>();
        const std::string user = arguments.at("user_id").get<std::string>();
        // Noted after both ids have been read, so a call lacking either leaves no trace, and
        // before the lookup, so repeats are listed.
        state.asked.push_back(id);
        auto it = state.conversations.find(id);
        // Only the first call for an id creates a record. A later call gets that same record, with
        // the first caller's user_id and times, even if it names another user.
        if (it == state.conversations.end()) {
            const auto now = static_cast<std::int64_t>(std::time(nullptr));
            it = state.conversations
                     .emplace(id, json{{"id", id},
                                       {"user_id", user},
                                       {"created_at", now},
                                       {"updated_at", now},
                                       {"message_count", 0},
                                       {"title", nullptr}})
                     .first;
        }
        return FakeContextStep::reply({{"conversation", it->second}});
    }
    return FakeContextStep::error(-32601, "Method not found");
}

}  // namespace

FakeContextService::FakeContextService() : FakeContextService(0) {}

FakeContextService::FakeContextService(std::uint16_t port)
    : FakeContextService(port, std::make_shared<State>()) {}

// The State exists before the base class is built because the handler passed to it captures a
// reference; state_ itself is set only afterwards.
FakeContextService::FakeContextService(std::uint16_t port, std::shared_ptr<State> state)
    : ScriptedRpcService({port, "", "fake context service", std::nullopt},
                         [state](const std::string& method, const json& params) {
                             return answer(*state, method, params);
                         }),
      state_(std::move(state)) {}

FakeContextService::~FakeContextService() = default;

std::vector<std::string> FakeContextService::asked() const {
    auto held = lock();
    return state_->asked;
}

json FakeContextService::conversation(const std::string& id) const {
    auto held = lock();
    auto it = state_->conversations.find(id);
    // Uses find() so that asking about an unknown id does not create an entry.
    return it == state_->conversations.end() ? json() : it->second;
}

}  // namespace zorvan::testing
