#pragma once
// One WebSocket connection to the event bus and the JSON-RPC spoken over it, on a
// net::RpcConnection: it writes queued frames and reads incoming ones, responses go to
// the requests that wait for them, event notifications go to the client's event channel.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zorvan/net/url.hpp"
#include "zorvan/common/result.hpp"
#include "zorvan/event_bus_client/clock.hpp"
#include "zorvan/event_bus_client/error.hpp"
#include "zorvan/event_bus_client/events.hpp"
#include "zorvan/net/channel.hpp"
#include "zorvan/net/rpc_connection.hpp"

namespace zorvan::event_bus_client {

using EventSender = net::Sender<EventNotification>;

// Called on the reader with a successful response's result, before the waiting
// request resumes, so that what the result establishes is in place before any later
// frame of the same connection is routed.
using ResultHook = std::function<void(const nlohmann::json& result)>;

struct ConnectionShared;

class Connection {
  public:
    // Parse the URL; nothing touches the network. A URL that does not parse is
    // EventBusError::Configuration "Invalid URL: ...".
    static Result<std::shared_ptr<Connection>, EventBusError> create(
        std::string_view url, std::shared_ptr<Clock> clock = steady_clock());
    static Result<std::shared_ptr<Connection>, EventBusError> with_auth_token(
        std::string_view url, std::optional<std::string> auth_token,
        std::shared_ptr<Clock> clock = steady_clock());

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the WebSocket within the time-out and starts the socket task. Called once.
    boost::asio::awaitable<Result<void, EventBusError>> connect(Duration timeout,
                                                                EventSender events);

    // One request; the response's result (null when absent) or why there is none.
    boost::asio::awaitable<Result<nlohmann::json, EventBusError>> send_request(
        std::string method, nlohmann::json params, Duration timeout, ResultHook hook = {});

    // "events/health_check"; the round-trip time.
    boost::asio::awaitable<Result<Duration, EventBusError>> health_check(Duration timeout);

    bool is_healthy() const;
    // True once the socket has ended or disconnect() was called; never false again.
    bool is_closed() const;
    bool is_stale(Duration max_idle) const;
    void set_healthy(bool healthy);

    // Closes the connection and stops its socket task; never fails.
    boost::asio::awaitable<void> disconnect();

    const std::string& id() const { return id_; }
    const net::Url& url() const { return url_; }
    // Requests waiting for their response.
    std::size_t pending_requests() const;

  private:
    Connection(net::Url url, std::optional<std::string> auth_token, std::shared_ptr<Clock> clock);

    std::string id_;
    net::Url url_;
    std::optional<std::string> auth_token_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<ConnectionShared> shared_;

    mutable std::mutex rpc_mutex_;
    // Takes requests; empty before connect() and after disconnect().
    std::shared_ptr<net::RpcConnection> rpc_;
    // The connection until disconnect() has ended it.
    std::shared_ptr<net::RpcConnection> task_;
};

// What the pool stores and lends: the connection's id and the connection.
struct ConnectionHandle {
    std::string id;
    std::shared_ptr<Connection> connection;

    static ConnectionHandle create(std::shared_ptr<Connection> connection) {
        std::string id = connection->id();
        return {std::move(id), std::move(connection)};
    }
};

// A response as the bus writes it: the id and either the result or the error text.
struct JsonRpcResponse {
    std::string id;
    Result<nlohmann::json, EventBusError> outcome;
};
std::optional<JsonRpcResponse> read_response(std::string_view text);

}  // namespace zorvan::event_bus_client
