#pragma once
// One JSON-RPC connection to a service over WebSocket, as both client libraries use
// it. The core keeps the connection slot (empty: not connected), opens connections
// (one attempt at a time) and sends requests on the one in the slot, and runs one
// reconnection task that reopens a lost connection. Each connection is a
// net::RpcConnection: it alone writes and reads its socket, matches replies by id,
// pings the peer and notices a peer that stops answering.
//
// Every request waits in the table of the connection that carried it: when that
// connection ends, only its own requests fail. A request that times out leaves the
// table. shutdown() ends the reconnection task and the connection for good.
//
// Failures are library-neutral; each library turns them into its own error type and
// supplies its texts through a Profile.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"
#include "zorvan/rpc_client/json_error.hpp"
#include "zorvan/rpc_client/service_state.hpp"
#include "zorvan/rpc_client/stop_signal.hpp"

namespace spdlog {
class logger;
}

namespace zorvan::rpc_client {

struct Failure {
    enum class Kind {
        ConnectFailed,   // text: the WebSocket client's error text
        ConnectTimeout,  // opening took longer than the connection time-out
        NotConnected,    // no connection to send on
        SendFailed,      // the connection's outbound queue is closed
        ChannelClosed,   // the reply channel closed without a value
        ReplyTimeout,    // no reply within the request time-out
        ConnectionLost,  // the connection ended before the reply came
        RpcError,        // code, text: the reply's error object
        Neither,         // a reply with neither a result nor an error
        BadReply,        // json: a frame that is not a reply envelope
        BadRequest,      // json: the request could not be written
        Closed,          // the client has been closed
    };
    Kind kind;
    std::string text;
    std::int64_t code = 0;
    JsonError json;
};

struct Settings {
    std::string endpoint;
    // wss:// trust: empty means the system's store, otherwise only these authorities (PEM).
    std::vector<std::string> trusted_authorities;
    std::chrono::nanoseconds connection_timeout{std::chrono::seconds(10)};
    std::chrono::nanoseconds request_timeout{std::chrono::seconds(5)};
    // A ping goes out at once and then at this period; a ping still unanswered one
    // period after it was sent ends the connection.
    std::chrono::nanoseconds ping_interval{std::chrono::seconds(30)};
    std::chrono::nanoseconds reconnect_interval{std::chrono::seconds(5)};
    // Told when the service is lost or stops answering, and when it is back; empty:
    // nobody is told.
    ServiceStateObserver on_service_state;
};

// What the two libraries write differently.
struct Profile {
    std::string log_target;
    std::string established_prefix;       // followed by the id and ")"
    std::string closed_text;              // close() of an open connection
    std::string reconnected_text;         // a reconnection succeeded
    std::string reconnect_failed_prefix;  // followed by the error's text
    bool trace_writes = false;            // "Sent message on connection N", "Sent ping ..."
    std::function<std::string(const Failure&)> describe;  // the library's display text
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
  public:
    // Does no I/O and starts no task. Tasks run on strands of executor.
    ConnectionCore(boost::asio::any_io_executor executor, Settings settings, Profile profile);
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    // Opens a connection and installs it, replacing one already there; while another
    // attempt runs, waits for it in 100 ms steps and then succeeds whatever it gave.
    boost::asio::awaitable<Result<void, Failure>> connect();

    bool is_connected() const;
    // Whether an attempt to open a connection is running.
    bool is_connecting() const;

    // Connects first when not connected, sends one request and waits for its result
    // (the reply's `result` value) within the request time-out.
    boost::asio::awaitable<Result<nlohmann::json, Failure>> send_request(
        std::string method, nlohmann::ordered_json params);

    // Takes the connection out of the slot, which ends its task; a later request or
    // the reconnection task may open a new one.
    void close();

    // close() for good: the reconnection task ends, no connection is opened again and
    // requests fail with Failure::Kind::Closed. Safe from any thread, and idempotent.
    void shutdown();
    bool is_shut_down() const;

    // Starts the task that, every reconnect_interval (the first check at once),
    // reopens the connection when there is none and no attempt is running.
    void start_reconnection_task();

    const Settings& settings() const { return settings_; }

    // The id of the connection in the slot, if any.
    std::optional<std::uint64_t> connection_id() const;
    // Requests waiting for a reply on the connection in the slot.
    std::size_t pending_requests() const;

    struct Shared;

  private:
    boost::asio::awaitable<Result<void, Failure>> establish_connection();

    boost::asio::any_io_executor executor_;
    const Settings settings_;
    std::shared_ptr<Shared> shared_;
    std::atomic<std::uint64_t> next_connection_id_{0};
    std::atomic<bool> connecting_{false};
    std::atomic<bool> shut_down_{false};
    StopSignal reconnect_stop_;
};

}  // namespace zorvan::rpc_client
