#pragma once
// A stand-in for the capability service: WebSocket on path /ws, JSON-RPC methods
// "validate_capability", "get_capability_info" and "create_capability". It keeps the
// capabilities it mints (and any a test adds) and answers from them; a scripted step
// for a method takes precedence over that. Every text message received is recorded.
// It runs on a runtime of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvan/testing/scripted_rpc_service.hpp"

namespace zorvan::testing {

using FakeCapabilityStep = ScriptedRpcStep;

// Its port, endpoint (ws://127.0.0.1:<port>/ws), connection controls and records of what it
// received are those of ScriptedRpcService.
class FakeCapabilityService : public ScriptedRpcService {
  public:
    static constexpr std::uint16_t kDefaultPort = 8002;
    // Error codes of the stand-in's own refusals.
    static constexpr std::int64_t kNotFoundCode = -32001;
    static constexpr std::int64_t kUnauthorizedCode = -32003;

    // Listens on 127.0.0.1 at an ephemeral port, or at the given one; throws
    // std::runtime_error when it cannot listen.
    FakeCapabilityService();
    explicit FakeCapabilityService(std::uint16_t port);
    // Listens for wss:// only, on 127.0.0.1 at an ephemeral port, with this certificate.
    explicit FakeCapabilityService(ScriptedRpcService::Tls tls);
    ~FakeCapabilityService();
    FakeCapabilityService(const FakeCapabilityService&) = delete;
    FakeCapabilityService& operator=(const FakeCapabilityService&) = delete;

    // Normal answers. validate_capability: a verdict set for the token wins; a known
    // capability is valid while active, unexpired and holding a right of the required
    // kind whose pattern covers the required one ("x*" covers every "x..."); any other
    // token gets the default verdict (true unless changed).
    void set_verdict(const std::string& token, bool valid);
    void set_default_verdict(bool valid);
    // get_capability_info answers info (a CapabilityInfo object) for the token.
    void add_capability(const std::string& token, nlohmann::json info);
    void revoke(const std::string& token);
    // create_capability refuses any other admin capability when one is set.
    void set_admin_token(std::string token);
    // Tokens minted by create_capability, in order.
    std::vector<std::string> minted_tokens() const;

    struct State;

  private:
    FakeCapabilityService(std::uint16_t port, std::optional<ScriptedRpcService::Tls> tls,
                          std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace zorvan::testing
