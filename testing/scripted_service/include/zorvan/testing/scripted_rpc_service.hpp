#pragma once
// The machinery the JSON-RPC WebSocket stand-ins share: a server on 127.0.0.1 that
// records every text message and the params of every request, answers each request
// with the next step scripted for its method or else with the stand-in's own answer,
// and lets a test refuse, drop, reset or close connections. It runs on a runtime of
// its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvan::testing {

// A message pushed before a step acts.
struct ScriptedRpcFrame {
    enum class Kind { Text, Binary, Ping };
    Kind kind = Kind::Text;
    std::string data;
};

struct ScriptedRpcStep {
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
    std::vector<ScriptedRpcFrame> before{};  // pushed, in order, just before acting

    static ScriptedRpcStep reply(nlohmann::json result) {
        return {Action::Result, std::move(result), {}, 0, {}};
    }
    static ScriptedRpcStep error(std::int64_t code, std::string message) {
        return {Action::Error, nullptr, std::move(message), code, {}};
    }
    static ScriptedRpcStep raw(std::string text) {
        return {Action::Raw, nullptr, std::move(text), 0, {}};
    }
    static ScriptedRpcStep silence() { return {Action::Silence, nullptr, {}, 0, {}}; }
    static ScriptedRpcStep drop() { return {Action::Drop, nullptr, {}, 0, {}}; }
    static ScriptedRpcStep close() { return {Action::Close, nullptr, {}, 0, {}}; }
    static ScriptedRpcStep stall() { return {Action::Stall, nullptr, {}, 0, {}}; }
    ScriptedRpcStep after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
    ScriptedRpcStep preceded_by(std::vector<ScriptedRpcFrame> frames) && {
        before = std::move(frames);
        return std::move(*this);
    }
};

// `text` with every "{id}" replaced by the id as JSON.
std::string substitute_id(std::string text, const nlohmann::json& id);

// Polls every millisecond until pred holds; false when the timeout passes first.
bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

class ScriptedRpcService {
  public:
    // The normal answer to a request no step is scripted for. It runs under lock();
    // a json::exception out of it answers -32602 "Invalid params".
    using Answer =
        std::function<ScriptedRpcStep(const std::string& method, const nlohmann::json& params)>;

    struct Tls {
        std::string certificate_pem;  // the server's chain, leaf first
        std::string private_key_pem;
    };

    struct Options {
        std::uint16_t port = 0;  // 0: an ephemeral port
        std::string path;        // empty: any path
        std::string name;        // leads the error thrown when it cannot listen
        std::optional<Tls> tls;  // set: wss:// only
    };

    // Throws std::runtime_error when it cannot listen.
    ScriptedRpcService(Options options, Answer answer);
    ~ScriptedRpcService();
    ScriptedRpcService(const ScriptedRpcService&) = delete;
    ScriptedRpcService& operator=(const ScriptedRpcService&) = delete;

    std::uint16_t port() const;
    std::string endpoint() const;  // ws://127.0.0.1:<port><path>, wss:// with TLS

    // The next request of that method gets this step instead of the normal answer.
    void script(const std::string& method, ScriptedRpcStep step);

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

    // The lock the answers run under, for the stand-in's own state.
    std::unique_lock<std::mutex> lock() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zorvan::testing
