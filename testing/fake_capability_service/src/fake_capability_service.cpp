/*
 * Answers capability requests from memory. The constructors create one State and share it between
 * the request handler, which passes each request to answer(), and the public setters, so a change
 * made by a test shows in the next normal answer. Capabilities minted by create_capability land in
 * the same map as those a test adds, and validation and lookup read them from there. The setters
 * and readers hold lock() while they touch the State; answer() and its helpers take no lock
 * themselves and count on being called under it.
 */
#include "zorvan/testing/fake_capability_service.hpp"

#include <ctime>
#include <map>
#include <optional>
#include <random>

namespace zorvan::testing {

using nlohmann::json;

// Everything the normal answers depend on, keyed by token where it concerns one capability.
struct FakeCapabilityService::State {
    // Forced results; a token found here never reaches the checks on its record.
    std::map<std::string, bool> verdicts;
    bool default_verdict = true;
    std::map<std::string, json> capabilities;
    // While unset, create_capability takes any non-empty admin capability.
    std::optional<std::string> admin_token;
    // Only ever appended to, so its size also numbers the next token_id.
    std::vector<std::string> minted;
    std::mt19937_64 random{std::random_device{}()};
};

namespace {

using State = FakeCapabilityService::State;

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// A right as (kind, pattern); a malformed one reads as an empty kind.
std::pair<std::string, std::string> right_of(const json& right) {
    // A bare string is a kind without a pattern.
    if (right.is_string()) return {right.get<std::string>(), {}};
    if (right.is_object() && right.size() == 1) {
        auto it = right.begin();
        return {it.key(), it.value().is_string() ? it.value().get<std::string>() : std::string()};
    }
    return {};
}

// Tells whether one granted right satisfies one required right. Kinds must be equal, and an empty
// granted kind matches nothing, so malformed rights neither grant nor are granted.
bool covers(const json& granted, const json& required) {
    auto [gkind, gpattern] = right_of(granted);
    auto [rkind, rpattern] = right_of(required);
    if (gkind.empty() || gkind != rkind) return false;
    if (gpattern == rpattern) return true;
    if (!gpattern.empty() && gpattern.back() == '*') {
        return rpattern.compare(0, gpattern.size() - 1, gpattern, 0, gpattern.size() - 1) == 0;
    }
    return false;
}

// Makes "cap_" plus 21 random characters. It advances the generator in the State, so it needs the
// same lock as answer().
std::string new_token(State& state) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Both bounds are inclusive. sizeof is 37 with the terminating null, so 35 is the index of the
    // last character, '9'.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string token = "cap_";
    for (int i = 0; i < 21; ++i) token.push_back(kAlphabet[pick(state.random)]);
    return token;
}

// The normal answer to one request, taken under the state's lock.
FakeCapabilityStep answer(State& state, const std::string& method, const json& params) {
    if (method == "validate_capability") {
        std::string token =
            params.is_object() ? params.value("capability", std::string()) : std::string();
        // Looked up before the capability itself, so a set verdict also overrides revocation,
        // expiry and missing rights.
        if (auto it = state.verdicts.find(token); it != state.verdicts.end()) {
            return FakeCapabilityStep::reply(
                {{"is_valid", it->second},
                 {"reason", it->second ? json(nullptr) : json("Denied")},
                 {"remaining_uses", nullptr},
                 {"granted_rights", json::array()},
                 {"warnings", json::array()}});
        }
        auto cap = state.capabilities.find(token);
        // The default verdict applies only to tokens with no record; a revoked capability still
        // has one and is judged below.
        if (cap == state.capabilities.end()) {
            bool valid = state.default_verdict;
            return FakeCapabilityStep::reply(
                {{"is_valid", valid},
                 {"reason", valid ? json(nullptr) : json("Unknown capability")},
                 {"remaining_uses", nullptr},
                 {"expires_in_seconds", 3600},
                 {"granted_rights", json::array()},
                 {"warnings", json::array()}});
        }
        const json& info = cap->second;
        // A record without expires_at reads as 0, long past, and one without is_active as
        // inactive, so an added capability needs both to be valid.
        std::int64_t left = info.value("expires_at", std::int64_t{0}) - now_seconds();
        // At zero seconds left the capability is still valid; it lapses one second later.
        bool valid = info.value("is_active", false) && left >= 0;
        const json rights = info.value("rights", json::array());
        // Without a list of required rights, or with an empty one, being active and unexpired is
        // enough.
        if (valid && params.contains("required_rights") && params["required_rights"].is_array()) {
            for (const auto& need : params["required_rights"]) {
                bool held = false;
                // One granted right covering the need suffices, and different needs may be met by
                // different rights; a single uncovered need makes the whole request invalid.
                for (const auto& have : rights) held = held || covers(have, need);
                valid = valid && held;
            }
        }
        return FakeCapabilityStep::reply(
            {{"is_valid", valid},
             {"reason", valid ? json(nullptr) : json("Capability does not grant the operation")},
             {"remaining_uses", nullptr},
             {"expires_in_seconds", left > 0 ? left : 0},
             {"granted_rights", rights},
             {"warnings", json::array()}});
    }
    if (method == "get_capability_info") {
        // Here params is the token itself, a bare JSON string, not an object as in the other two
        // methods.
        std::string token = params.is_string() ? params.get<std::string>() : std::string();
        auto cap = state.capabilities.find(token);
        if (cap == state.capabilities.end()) {
            return FakeCapabilityStep::error(FakeCapabilityService::kNotFoundCode,
                                             "Capability not found");
        }
        // The stored record goes out as it is, so a revoked or expired capability is still found.
        return FakeCapabilityStep::reply(cap->second);
    }
    if (method == "create_capability") {
        if (!params.is_object()) return FakeCapabilityStep::error(-32602, "Invalid params");
        std::string admin = params.value("admin_capability", std::string());
        // An empty or missing admin capability is refused even when no admin token is set.
        if (admin.empty() || (state.admin_token && admin != *state.admin_token)) {
            return FakeCapabilityStep::error(FakeCapabilityService::kUnauthorizedCode,
                                             "Invalid admin capability");
        }
        std::string token = new_token(state);
        json rights = params.value("rights", json::array());
        // One hour from now unless the request names a time, in seconds since the epoch.
        std::int64_t expires_at = params.value("expires_at", now_seconds() + 3600);
        json scope = params.value("scope", json::object());
        // Decides only delegation_allowed in the reply; the stored record has a delegation_depth
        // of 0 whatever was asked.
        std::uint64_t depth =
            scope.is_object() ? scope.value("max_delegation_depth", std::uint64_t{0}) : 0;
        // Stored with the members validate_capability reads, so the new token validates at once.
        // The number comes from the count before the push below: the first token is "tok-1".
        state.capabilities[token] =
            json{{"token_id", "tok-" + std::to_string(state.minted.size() + 1)},
                 {"rights", rights},
                 {"expires_at", expires_at},
                 {"is_active", true},
                 {"issued_by", "fake-capability-service"},
                 {"issued_to", params.value("issued_to", std::string())},
                 {"delegation_depth", 0},
                 {"resource_pattern", params.value("resource_pattern", std::string())},
                 {"usage_count", 0},
                 {"usage_limit", nullptr}};
        state.minted.push_back(token);
        return FakeCapabilityStep::reply({{"token", token},
                                          {"expires_at", expires_at},
                                          {"rights", rights},
                                          {"delegation_allowed", depth > 0},
                                          {"usage_info",
                                           {{"usage_count", 0},
                                            {"remaining_uses", nullptr},
                                            {"last_used", nullptr},
                                            {"bandwidth_consumed", 0}}}});
    }
    return FakeCapabilityStep::error(-32601, "Method not found");
}

}  // namespace

FakeCapabilityService::FakeCapabilityService() : FakeCapabilityService(0) {}

FakeCapabilityService::FakeCapabilityService(std::uint16_t port)
    : FakeCapabilityService(port, std::nullopt, std::make_shared<State>()) {}

FakeCapabilityService::FakeCapabilityService(ScriptedRpcService::Tls tls)
    : FakeCapabilityService(0, std::move(tls), std::make_shared<State>()) {}

// The other constructors end here. The State is made before this call because the base class is
// built before state_ and its handler already needs it; the handler keeps its own shared
// reference.
FakeCapabilityService::FakeCapabilityService(std::uint16_t port,
                                             std::optional<ScriptedRpcService::Tls> tls,
                                             std::shared_ptr<State> state)
    : ScriptedRpcService({port, "/ws", "fake capability service", std::move(tls)},
                         [state](const std::string& method, const json& params) {
                             return answer(*state, method, params);
                         }),
      state_(std::move(state)) {}

FakeCapabilityService::~FakeCapabilityService() = default;

void FakeCapabilityService::set_verdict(const std::string& token, bool valid) {
    auto held = lock();
    // Replaces an earlier verdict for the token and stays in force, as nothing here removes it.
    state_->verdicts[token] = valid;
}

void FakeCapabilityService::set_default_verdict(bool valid) {
    auto held = lock();
    state_->default_verdict = valid;
}

void FakeCapabilityService::add_capability(const std::string& token, nlohmann::json info) {
    auto held = lock();
    // Replaces any record under this token, including a minted one. The info is stored unchecked
    // and read when a request arrives.
    state_->capabilities[token] = std::move(info);
}

void FakeCapabilityService::revoke(const std::string& token) {
    auto held = lock();
    // An unknown token is ignored. A known one keeps its record with is_active false, so it fails
    // validation instead of falling back to the default verdict.
    if (auto it = state_->capabilities.find(token); it != state_->capabilities.end()) {
        it->second["is_active"] = false;
    }
}

void FakeCapabilityService::set_admin_token(std::string token) {
    auto held = lock();
    state_->admin_token = std::move(token);
}

std::vector<std::string> FakeCapabilityService::minted_tokens() const {
    auto held = lock();
    // A copy made while the lock is held; revoked tokens stay in the list.
    return state_->minted;
}

}  // namespace zorvan::testing
