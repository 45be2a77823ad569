/*
 * Answers credential requests from a map of values held in memory. The constructors make one
 * State, shared by the request handler, which runs answer(), and by the public setters and
 * readers, so a test can plant a credential or switch a behaviour and see it in the next normal
 * answer. Values stored, planted or generated all go into the same map. The public methods take
 * lock() for each access, while answer() and its helpers rely on their caller for it.
 */
#include "zorvan/testing/fake_credential_manager.hpp"

#include <map>
#include <random>

namespace zorvan::testing {

using nlohmann::json;

struct FakeCredentialManager::State {
    bool retrieve_or_generate = true;
    bool missing_as_unsuccessful = false;
    // While unset, requests are answered whatever capability they carry.
    std::optional<std::string> service_token;
    std::map<std::string, std::string> credentials;
    std::mt19937_64 random{std::random_device{}()};
};

namespace {

using State = FakeCredentialManager::State;

// Reads a string member leniently: a value that is not an object, a missing member and one of
// another type all give an empty string, so callers need no checks of their own.
std::string text_member(const json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string random_hex(State& state, std::uint64_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::uniform_int_distribution<unsigned> nibble(0, 15);
    std::string out;
    // Two digits per byte, each drawn from 0 to 15 inclusive.
    for (std::uint64_t i = 0; i < bytes * 2; ++i) out.push_back(kDigits[nibble(state.random)]);
    return out;
}

// The normal answer to one request, taken under the state's lock.
FakeCredentialStep answer(State& state, const std::string& method, const json& params) {
    bool known = method == "credentials.retrieve_or_generate" || method == "credentials.retrieve" ||
                 method == "credentials.store";
    // Checked before the capability, so an unsupported method gets -32601 even from a caller that
    // would be denied access.
    if (!known || (method == "credentials.retrieve_or_generate" && !state.retrieve_or_generate)) {
        return FakeCredentialStep::error(-32601, "Method not found");
    }
    if (state.service_token && text_member(params, "capability") != *state.service_token) {
        return FakeCredentialStep::error(FakeCredentialManager::kAccessDeniedCode, "Access denied");
    }
    if (method == "credentials.store") {
        // The value sits three levels down: credential, credential_data, custom_data. Each step
        // falls back to an empty object or null when its parent is not an object, so a malformed
        // request reaches the check below instead of throwing on the way.
        const json credential =
            params.is_object() ? params.value("credential", json::object()) : json::object();
        std::string id = text_member(credential, "credential_id");
        const json data =
            credential.is_object() ? credential.value("credential_data", json::object()) : json();
        const json custom = data.is_object() ? data.value("custom_data", json::object()) : json();
        // The id must be non-empty and "value" must be present; otherwise nothing is stored.
        if (id.empty() || !custom.is_object() || !custom.contains("value")) {
            return FakeCredentialStep::error(-32602, "Invalid params");
        }
        // Overwrites an existing value, so a later retrieve sees the newest one.
        state.credentials[id] = text_member(custom, "value");
        return FakeCredentialStep::reply({{"credential_id", id}, {"success", true}});
    }
    std::string id = text_member(params, "credential_id");
    auto existing = state.credentials.find(id);
    if (method == "credentials.retrieve") {
        if (existing == state.credentials.end()) {
            // This switch matters to "credentials.retrieve" alone; the combined method generates a
            // missing credential instead of reporting it.
            if (state.missing_as_unsuccessful) {
                return FakeCredentialStep::reply(
                    {{"credential_id", id},
                     {"success", false},
                     {"credential_data", {{"custom_data", json::object()}}}});
            }
            return FakeCredentialStep::error(FakeCredentialManager::kNotFoundCode,
                                             "Credential not found");
        }
        return FakeCredentialStep::reply(
            {{"credential_id", id},
             {"success", true},
             {"credential_data", {{"custom_data", {{"value", existing->second}}}}}});
    }
    // Only "credentials.retrieve_or_generate" gets this far. An existing value is returned
    // unchanged, and the bits asked for play no part.
    if (existing != state.credentials.end()) {
        return FakeCredentialStep::reply(
            {{"credential_id", id}, {"value", existing->second}, {"generated", false}});
    }
    std::uint64_t bits = params.is_object() ? params.value("bits", std::uint64_t{256}) : 256;
    // Whole bytes only, rounded down: the default 256 bits give 32 bytes and 64 hex digits, while
    // 12 bits give one byte and two digits.
    std::string value = random_hex(state, bits / 8);
    // Kept before replying, so the next request for this id returns the same value with
    // "generated" false.
    state.credentials[id] = value;
    return FakeCredentialStep::reply(
        {{"credential_id", id}, {"value", value}, {"generated", true}});
}

}  // namespace

FakeCredentialManager::FakeCredentialManager() : FakeCredentialManager(0) {}

FakeCredentialManager::FakeCredentialManager(std::uint16_t port)
    : FakeCredentialManager(port, std::nullopt, std::make_shared<State>()) {}

FakeCredentialManager::FakeCredentialManager(ScriptedRpcService::Tls tls)
    : FakeCredentialManager(0, std::move(tls), std::make_shared<State>()) {}

// The State arrives ready made because the base class, built first, already needs it in its
// handler. The handler copies the shared pointer, so moving state into state_ afterwards does not
// affect it.
FakeCredentialManager::FakeCredentialManager(std::uint16_t port,
                                             std::optional<ScriptedRpcService::Tls> tls,
                                             std::shared_ptr<State> state)
    : ScriptedRpcService({port, "", "fake credential manager", std::move(tls)},
                         [state](const std::string& method, const json& params) {
                             return answer(*state, method, params);
                         }),
      state_(std::move(state)) {}

FakeCredentialManager::~FakeCredentialManager() = default;

void FakeCredentialManager::set_supports_retrieve_or_generate(bool supported) {
    auto held = lock();
    // Turns off the combined method only; retrieve and store go on working, so a client's fallback
    // to them can be tested.
    state_->retrieve_or_generate = supported;
}

void FakeCredentialManager::set_missing_as_unsuccessful(bool unsuccessful) {
    auto held = lock();
    state_->missing_as_unsuccessful = unsuccessful;
}

void FakeCredentialManager::set_service_token(std::string token) {
    auto held = lock();
    // From then on it applies to all three methods; nothing here clears it again.
    state_->service_token = std::move(token);
}

void FakeCredentialManager::put_credential(const std::string& id, const std::string& value) {
    auto held = lock();
    // Bypasses the request path, so neither the service token nor the parameter checks apply.
    state_->credentials[id] = value;
}

std::optional<std::string> FakeCredentialManager::credential(const std::string& id) const {
    auto held = lock();
    auto it = state_->credentials.find(id);
    // Tells a credential that is absent from one whose value is empty.
    if (it == state_->credentials.end()) return std::nullopt;
    return it->second;
}

}  // namespace zorvan::testing
