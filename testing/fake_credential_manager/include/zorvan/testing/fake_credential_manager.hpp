#pragma once
// A stand-in for the credential manager: WebSocket (any path), JSON-RPC methods
// "credentials.retrieve_or_generate", "credentials.retrieve" and "credentials.store",
// answered from an in-memory store of credential values. Without the combined method
// it answers that one with -32601, as older credential managers do. A scripted step
// for a method takes precedence over the normal answer. Every text message received
// is recorded. It runs on a runtime of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zorvan/testing/scripted_rpc_service.hpp"

namespace zorvan::testing {

using FakeCredentialStep = ScriptedRpcStep;

// Its port, endpoint (ws://127.0.0.1:<port>), connection controls and records of what it
// received are those of ScriptedRpcService.
class FakeCredentialManager : public ScriptedRpcService {
  public:
    static constexpr std::uint16_t kDefaultPort = 8010;
    // The codes of its refusals.
    static constexpr std::int64_t kNotFoundCode = -32001;
    static constexpr std::int64_t kAccessDeniedCode = -32003;

    // Listens on 127.0.0.1 at an ephemeral port, or at the given one; throws
    // std::runtime_error when it cannot listen.
    FakeCredentialManager();
    explicit FakeCredentialManager(std::uint16_t port);
    // Listens for wss:// only, on 127.0.0.1 at an ephemeral port, with this certificate.
    explicit FakeCredentialManager(ScriptedRpcService::Tls tls);
    ~FakeCredentialManager();
    FakeCredentialManager(const FakeCredentialManager&) = delete;
    FakeCredentialManager& operator=(const FakeCredentialManager&) = delete;

    // Without it, "credentials.retrieve_or_generate" answers -32601 "Method not found".
    void set_supports_retrieve_or_generate(bool supported);
    // A missing credential: error kNotFoundCode (the default), or a result with
    // "success": false.
    void set_missing_as_unsuccessful(bool unsuccessful);
    // Requests whose capability differs are refused with kAccessDeniedCode.
    void set_service_token(std::string token);

    void put_credential(const std::string& id, const std::string& value);
    std::optional<std::string> credential(const std::string& id) const;

    struct State;

  private:
    FakeCredentialManager(std::uint16_t port, std::optional<ScriptedRpcService::Tls> tls,
                          std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace zorvan::testing
