#pragma once
// A stand-in for the capability service: WebSocket on path /ws, JSON-RPC methods
// "validate_capability", "get_capability_info" and "create_capability". It keeps the
// capabilities it mints (and any a test adds) and answers from them; a scripted step
// for a method takes precedence over that. Every text message received is recorded.
// It runs on a runtime of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvan::testing {

struct FakeCapabilityStep {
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

    static FakeCapabilityStep reply(nlohmann::json result) {
        return {Action::Result, std::move(result), {}, 0, {}};
    }
    static FakeCapabilityStep error(std::int64_t code, std::string message) {
        return {Action::Error, nullptr, std::move(message), code, {}};
    }
    static FakeCapabilityStep raw(std::string text) {
        return {Action::Raw, nullptr, std::move(text), 0, {}};
    }
    static FakeCapabilityStep silence() { return {Action::Silence, nullptr, {}, 0, {}}; }
    static FakeCapabilityStep drop() { return {Action::Drop, nullptr, {}, 0, {}}; }
    static FakeCapabilityStep close() { return {Action::Close, nullptr, {}, 0, {}}; }
    static FakeCapabilityStep stall() { return {Action::Stall, nullptr, {}, 0, {}}; }
    FakeCapabilityStep after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
};

class FakeCapabilityService {
  public:
    static constexpr std::uint16_t kDefaultPort = 8002;
    // Error codes of the stand-in's own refusals.
    static constexpr std::int64_t kNotFoundCode = -32001;
    static constexpr std::int64_t kUnauthorizedCode = -32003;

    // Listens on 127.0.0.1 at an ephemeral port, or at the given one; throws
    // std::runtime_error when it cannot listen.
    FakeCapabilityService();
    explicit FakeCapabilityService(std::uint16_t port);
    ~FakeCapabilityService();
    FakeCapabilityService(const FakeCapabilityService&) = delete;
    FakeCapabilityService& operator=(const FakeCapabilityService&) = delete;

    std::uint16_t port() const;
    std::string endpoint() const;  // ws://127.0.0.1:<port>/ws

    // The next request of that method gets this step instead of the normal answer.
    void script(const std::string& method, FakeCapabilityStep step);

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

    // New connections: decline the opening handshake (HTTP 503), or reset the TCP
    // connection before it; accept again with false.
    void refuse_connections(bool refuse = true);
    void reset_new_connections(bool reset = true);
    // Live connections: shut down without a close message, reset, or sent a close.
    void drop_connections();
    void reset_connections();
    void close_connections();
    std::size_t live_connections() const;

    // Every text message received, in arrival order.
    std::vector<std::string> received() const;
    // The params of every request of that method, in arrival order.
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
