#pragma once
// A stand-in for the credential manager: WebSocket (any path), JSON-RPC methods
// "credentials.retrieve_or_generate", "credentials.retrieve" and "credentials.store",
// answered from an in-memory store of credential values. Without the combined method
// it answers that one with -32601, as older credential managers do. A scripted step
// for a method takes precedence over the normal answer. Every text message received
// is recorded. It runs on a runtime of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvan::testing {

struct FakeCredentialStep {
    enum class Action {
        Result,   // {"result": result}
        Error,    // {"error": {"code": code, "message": text}}
        Raw,      // text sent as it is, "{id}" replaced by the request's id as JSON
        Silence,  // no answer
        Drop,     // the connection is dropped (no close message)
        Close,    // a close message is sent
        Stall,    // this connection is never read again: no answers, no pongs
    };
    Action action = Action::Result;
    nlohmann::json result;
    std::string text;
    std::int64_t code = 0;
    std::chrono::milliseconds delay{0};  // waited before acting; later requests wait too

    static FakeCredentialStep reply(nlohmann::json result) {
        return {Action::Result, std::move(result), {}, 0, {}};
    }
    static FakeCredentialStep error(std::int64_t code, std::string message) {
        return {Action::Error, nullptr, std::move(message), code, {}};
    }
    static FakeCredentialStep raw(std::string text) {
        return {Action::Raw, nullptr, std::move(text), 0, {}};
    }
    static FakeCredentialStep silence() { return {Action::Silence, nullptr, {}, 0, {}}; }
    static FakeCredentialStep drop() { return {Action::Drop, nullptr, {}, 0, {}}; }
    static FakeCredentialStep close() { return {Action::Close, nullptr, {}, 0, {}}; }
    static FakeCredentialStep stall() { return {Action::Stall, nullptr, {}, 0, {}}; }
    FakeCredentialStep after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
};

class FakeCredentialManager {
  public:
    static constexpr std::uint16_t kDefaultPort = 8010;
    // The codes of its refusals.
    static constexpr std::int64_t kNotFoundCode = -32001;
    static constexpr std::int64_t kAccessDeniedCode = -32003;

    // Listens on 127.0.0.1 at an ephemeral port, or at the given one; throws
    // std::runtime_error when it cannot listen.
    FakeCredentialManager();
    explicit FakeCredentialManager(std::uint16_t port);
    ~FakeCredentialManager();
    FakeCredentialManager(const FakeCredentialManager&) = delete;
    FakeCredentialManager& operator=(const FakeCredentialManager&) = delete;

    std::uint16_t port() const;
    std::string endpoint() const;  // ws://127.0.0.1:<port>

    // The next request of that method gets this step instead of the normal answer.
    void script(const std::string& method, FakeCredentialStep step);

    // Without it, "credentials.retrieve_or_generate" answers -32601 "Method not found".
    void set_supports_retrieve_or_generate(bool supported);
    // A missing credential: error kNotFoundCode (the default), or a result with
    // "success": false.
    void set_missing_as_unsuccessful(bool unsuccessful);
    // Requests whose capability differs are refused with kAccessDeniedCode.
    void set_service_token(std::string token);

    void put_credential(const std::string& id, const std::string& value);
    std::optional<std::string> credential(const std::string& id) const;

    // New connections: decline the opening handshake (HTTP 503); accept again with false.
    void refuse_connections(bool refuse = true);
    // Live connections: shut down without a close message, or sent a close.
    void drop_connections();
    void close_connections();
    std::size_t live_connections() const;

    // Every text message received, in arrival order.
    std::vector<std::string> received() const;
    std::vector<nlohmann::json> params_of(const std::string& method) const;
    std::size_t requests(const std::string& method) const;
    std::size_t connections() const;  // completed opening handshakes
    std::size_t attempts() const;     // TCP connections, refused ones included
    bool wait_for_received(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool wait_for_connections(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool wait_for_live_connections(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zorvan::testing
