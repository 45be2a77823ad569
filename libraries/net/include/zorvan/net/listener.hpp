#pragma once
// The one server side of the WebSocket layer: it listens on one address (port 0 picks an
// ephemeral port), routes WebSocket upgrades by path to a handler task per connection and
// plain HTTP requests by method and path to a handler, and holds the limits, the Origin
// rule, optional TLS and the test controls the stand-in services use. Beast stays inside
// its source; handlers see ServerConnection and plain request/response values.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan/common/result.hpp"
#include "zorvan/net/ws_incoming.hpp"

namespace zorvan::net {

class Runtime;

// What a read reports (as an Error's data) when a message was not complete within
// Options::message_timeout of its first byte.
inline constexpr std::string_view kMessageTimedOut = "message timed out";

// The far end of an accepted TCP connection; address as Asio writes it (IPv6 without
// brackets).
struct Peer {
    std::string address;
    std::uint16_t port = 0;
};

struct HttpRequest {
    std::string method;                                        // as sent, e.g. "GET"
    std::string target;                                        // path and query
    std::string path;                                          // target without the query
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
    std::string body;
    // Closes the connection without writing anything (a fake's broken peer).
    bool close_without_reply = false;
};

// One accepted WebSocket connection. read() and close() belong to the connection's handler
// task; the push and control calls may come from any thread and keep their order.
class ServerConnection {
  public:
    ServerConnection() = default;

    // In accept order from 0.
    std::uint64_t id() const;
    // The opening request.
    const HttpRequest& request() const;

    // The next message. A message over the size limit is refused with close code 1009
    // as soon as a frame header shows it, and reported as an error. With a timeout, a
    // read that outlasts it drops the connection.
    boost::asio::awaitable<WsIncoming> read(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Queued behind every earlier push; completes once written.
    boost::asio::awaitable<Result<void, std::string>> send_text(std::string text);
    // Sends a close message (code 0: none) and waits for the peer's answer, bounded by
    // the handshake time-out.
    boost::asio::awaitable<Result<void, std::string>> close(std::uint16_t code = 0);

    // Server push, from any thread, in order.
    void push_text(std::string text) const;
    void push_binary(std::string data) const;
    void push_ping() const;
    // A close message after everything queued before it; no wait for the answer.
    void close_in_background(std::uint16_t code = 0) const;
    // Closes the socket at once: no close message.
    void drop() const;
    // As drop(), but the TCP connection is reset.
    void reset() const;

    explicit operator bool() const { return impl_ != nullptr; }

    struct Impl;
    explicit ServerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  private:
    std::shared_ptr<Impl> impl_;
};

class Listener {
  public:
    // Runs on the connection's strand; the connection ends when the task returns.
    using WsHandler = std::function<boost::asio::awaitable<void>(ServerConnection)>;
    // Runs on a worker thread; keep it short.
    using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
    // Looks at an upgrade request that found its route: 0 accepts, otherwise the HTTP
    // status to decline with (body: the status's reason phrase).
    using Gate = std::function<unsigned(const HttpRequest&)>;

    struct Tls {
        std::string certificate_pem;  // the server's chain, leaf first
        std::string private_key_pem;
    };

    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: an ephemeral port
        unsigned threads = 1;
        // Bounds reading the opening request, the opening handshake (and TLS's) and the
        // closing handshake.
        std::chrono::milliseconds handshake_timeout{10000};
        // Open connections at most (0: no limit); beyond it a new TCP connection is
        // closed before it is read.
        std::size_t max_connections = 0;
        // A message larger than this is refused with close code 1009 once a frame header
        // announces it (0: no limit).
        std::uint64_t max_message_bytes = 16 * 1024 * 1024;
        // When set, every Origin header of an upgrade must be one of these, or the
        // request gets 403 "Origin not allowed".
        std::optional<std::vector<std::string>> allowed_origins;
        // With allowed_origins: an upgrade without an Origin header is refused too.
        bool require_origin = false;
        // Each message leaves as one frame.
        bool auto_fragment = true;
        std::optional<Tls> tls;
        // When set, a message must be complete within this of its first byte; between
        // messages the wait stays unbounded. One that is late drops the connection and
        // its read reports kMessageTimedOut.
        std::optional<std::chrono::milliseconds> message_timeout;
        // A request that is no upgrade on a WebSocket route (and has no HTTP route) gets
        // the refusal of Beast's WebSocket accept (400, the reason as body) instead of the
        // listener's own 400.
        bool websocket_accept_refusal = false;
        // How long the accept loop rests after a failed accept (running out of
        // descriptors only when the reserve cannot take the pending connection).
        std::chrono::milliseconds accept_retry_delay{50};
        // The connection limit is told when it is reached and told clear, with the number
        // of connections closed meanwhile, once there is room again and at least this
        // long after: however often it is reached, two lines in this time at most.
        std::chrono::milliseconds limit_report_interval{5000};

        // Reports, on a worker thread. Each accepted TCP connection that is served (not
        // the ones closed for the limit, refused or stalled):
        std::function<void(const Peer&)> on_connection;
        // The first connection closed for the limit since it was last told clear; when
        // set it replaces the listener's own warning:
        std::function<void(const Peer&, std::size_t limit)> on_limit_reached;
        // The limit is clear again; `refused` connections were closed for it since it
        // was reached. When set it replaces the listener's own line:
        std::function<void(std::size_t refused, std::size_t limit)> on_limit_cleared;
        // A connection that ended before its opening handshake completed: the reason is
        // the error's description, or "Origin not allowed":
        std::function<void(const std::string& reason)> on_handshake_failure;
        // A failed accept, except for running out of descriptors:
        std::function<void(const std::string& reason)> on_accept_failure;
        // Descriptors have run out: told once, when it begins; until an accept succeeds
        // again each pending connection is closed at once, with a descriptor kept in
        // reserve for that; with none pending the loop waits for the next one, and when
        // the reserve's accept fails otherwise it rests accept_retry_delay. When set it
        // replaces the listener's own warning.
        std::function<void(const std::string& reason)> on_out_of_descriptors;

        // For tests: what takes a pending connection with the reserve's descriptor once
        // descriptors have run out, as accept4 with SOCK_CLOEXEC | SOCK_NONBLOCK does
        // (the new descriptor, or -1 with errno set). Unset: accept4.
        std::function<int(int listening)> reserve_accept;
    };

    enum class Refusal {
        None,     // accept connections
        Decline,  // answer every request with 503
        Reset,    // reset the TCP connection before it is read
        Stall,    // accept the TCP connection and never answer
    };

    static Result<std::unique_ptr<Listener>, std::string> start(Options options);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const;

    // Routes may be added at any time; they apply to the requests read afterwards.
    // Path "*" takes every path no other route has.
    void route_websocket(std::string path, WsHandler handler);
    void route_http(std::string method, std::string path, HttpHandler handler);
    // For tests of stalled transfers: as route_http, but only the first body_bytes of the
    // answer's body follow its head (whose Content-Length still counts the whole body);
    // the connection then stays open and silent until the client closes it or the
    // listener goes.
    void route_http_stalled(std::string method, std::string path, std::size_t body_bytes,
                            HttpHandler handler);
    void set_gate(Gate gate);

    void set_refusal(Refusal refusal);
    // Every live connection: socket closed without a close message; TCP reset; a close
    // message (after what is queued).
    void drop_connections();
    void reset_connections();
    void close_connections(std::uint16_t code = 0);
    // Pushes to every live connection.
    void push_text_to_all(const std::string& text);

    // TCP connections accepted so far, refused ones included.
    std::size_t attempts() const;
    // WebSocket connections whose opening handshake completed so far.
    std::size_t connections() const;
    std::size_t live_connections() const;
    // The live connection with that id, if any.
    std::optional<ServerConnection> connection(std::uint64_t id) const;

    struct Impl;

  private:
    Listener(std::unique_ptr<Runtime> runtime, std::shared_ptr<Impl> impl);

    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zorvan::net
