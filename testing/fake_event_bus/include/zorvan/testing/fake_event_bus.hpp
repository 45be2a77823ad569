#pragma once
// A stand-in for the event bus: WebSocket JSON-RPC with "events/subscribe" and
// "events/health_check", notifications ("events/event_notification") sent when a
// test asks, an optional bearer-token check on the opening handshake and an optional
// capability check on subscribe. It can be scripted to answer slowly, not at all,
// with errors or by dropping the connection, and to refuse new connections. It runs
// on a runtime of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvan::testing {

struct FakeBusStep {
    enum class Action {
        Reply,    // the method's normal answer
        Result,   // result = value
        Error,    // error {code, message = text}
        Raw,      // text sent as it is, "{id}" replaced by the request's id as JSON
        Silence,  // no answer
        Drop,     // the connection is dropped (no close message)
        Close,    // a close message is sent
    };
    Action action = Action::Reply;
    nlohmann::json value;
    std::string text;
    std::int64_t code = 0;
    std::chrono::milliseconds delay{0};  // waited before acting; the connection goes on reading

    static FakeBusStep reply() { return {}; }
    static FakeBusStep result(nlohmann::json value) {
        return {Action::Result, std::move(value), {}, 0, {}};
    }
    static FakeBusStep error(std::int64_t code, std::string message) {
        return {Action::Error, {}, std::move(message), code, {}};
    }
    static FakeBusStep raw(std::string text) { return {Action::Raw, {}, std::move(text), 0, {}}; }
    static FakeBusStep silence() { return {Action::Silence, {}, {}, 0, {}}; }
    static FakeBusStep drop() { return {Action::Drop, {}, {}, 0, {}}; }
    static FakeBusStep close() { return {Action::Close, {}, {}, 0, {}}; }
    FakeBusStep after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
};

class FakeEventBus {
  public:
    static constexpr std::uint16_t kDefaultPort = 8105;

    struct Options {
        std::uint16_t port = 0;  // 0: an ephemeral port
        // When set, the opening handshake must carry "authorization: Bearer <token>"
        // (otherwise HTTP 401).
        std::optional<std::string> auth_token;
        // When set, subscribe requests must carry it as "capability" (otherwise a
        // JSON-RPC error -32001 "Invalid capability token").
        std::optional<std::string> capability_token;
    };

    enum class Refusal {
        None,     // accept connections
        Decline,  // answer the opening handshake with HTTP 503
        Reset,    // reset the TCP connection before the handshake
        Stall,    // accept the TCP connection and never answer
    };

    struct Upgrade {
        std::string target;
        std::optional<std::string> authorization;
        bool accepted = false;
    };

    struct Subscription {
        std::string server_id;   // the id this bus assigned
        nlohmann::json params;   // the request's params
        std::size_t connection;  // which connection (in accept order, from 0)
        bool live = true;        // false once that connection ended
    };

    // Listens on 127.0.0.1; throws std::runtime_error when it cannot.
    FakeEventBus();
    explicit FakeEventBus(Options options);
    ~FakeEventBus();
    FakeEventBus(const FakeEventBus&) = delete;
    FakeEventBus& operator=(const FakeEventBus&) = delete;

    std::uint16_t port() const;
    // ws://127.0.0.1:<port> followed by the path.
    std::string endpoint(const std::string& path = "") const;

    // The next request of that method takes the next scripted step.
    void script(const std::string& method, FakeBusStep step);
    // Every answer waits this long (a scripted delay replaces it).
    void set_reply_delay(std::chrono::milliseconds delay);

    void refuse_connections(Refusal refusal);
    // Live connections: shut down without a close message, reset, or sent a close message.
    void drop_connections();
    void reset_connections();
    void close_connections();

    // An "events/event_notification" for one live subscription; false when none has that id.
    bool notify(const std::string& server_id, const nlohmann::json& event);
    // The same to every live subscription whose event types allow the event; how many.
    std::size_t publish(const nlohmann::json& event);
    // A text or binary message, or a ping, to every live connection.
    void send_text(const std::string& text);
    void send_binary(const std::string& data);
    void ping();

    // A well-formed event value.
    static nlohmann::json make_event(const std::string& event_type,
                                     const std::string& source_service,
                                     nlohmann::json event_data = nlohmann::json::object(),
                                     const std::string& priority = "Normal");

    std::vector<std::string> received() const;  // every text message, in arrival order
    std::vector<nlohmann::json> requests(const std::string& method) const;
    std::vector<Upgrade> upgrades() const;
    std::vector<Subscription> subscriptions() const;  // every one made, in order
    std::vector<std::string> live_subscription_ids() const;
    std::size_t attempts() const;     // TCP connections, refused ones included
    std::size_t connections() const;  // opening handshakes answered
    std::size_t live_connections() const;

    bool wait_for_requests(const std::string& method, std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool wait_for_subscriptions(std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool wait_for_connections(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool wait_for_live_connections(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool wait_for_attempts(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zorvan::testing
