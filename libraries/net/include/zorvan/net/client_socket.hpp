#pragma once
// The client side of one WebSocket connection, ws:// or wss://, behind a small
// interface so that Beast's and OpenSSL's templates stay in one translation unit.
// Every operation except drop(), reset() and close_in_background() must run on the
// executor (a strand) the socket was connected on. Error texts are Beast's and
// OpenSSL's own descriptions of the error.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan/common/result.hpp"
#include "zorvan/net/ws_url.hpp"

namespace zorvan::net {

struct ClientIncoming {
    enum class Kind {
        Text,    // data: the message
        Binary,  // data: the message
        Closed,  // the peer sent a close message; data: its status code, empty when none
        Ended,   // the stream ended without a close message
        Error,   // data: the error's description ("read timed out" after a read's limit)
    };
    Kind kind;
    std::string data;
};

// Control frames the peer sent, reported while a read is in progress; pings are
// answered by the socket itself.
enum class ClientControl { Ping, Pong };

struct ClientOptions {
    // One deadline over name resolution, TCP connect, TLS and the opening handshake.
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    // Bounds the closing handshake; none: close() waits as long as the peer takes.
    std::optional<std::chrono::nanoseconds> close_timeout;
    // Extra header fields on the opening request, for example a bearer Authorization.
    std::vector<std::pair<std::string, std::string>> headers;
    enum class HostPort {
        Always,         // Host: name:port, the port even when it is the scheme's default
        UnlessDefault,  // Host: name, when the port is the scheme's default
    };
    HostPort host_port = HostPort::Always;
    // TCP_NODELAY, for small requests and replies that should not be held back.
    bool no_delay = false;
    // Largest incoming message; none keeps Beast's default.
    std::optional<std::size_t> read_limit;
    // wss:// trust: empty means the system's store, otherwise only these authorities.
    std::vector<std::string> authority_pems;
};

struct ClientConnectError {
    bool timed_out = false;  // the connect deadline passed; text is then Beast's time-out text
    std::string text;
    unsigned http_status = 0;  // the server's status when it declined the upgrade, else 0
};

class ClientSocket {
  public:
    ClientSocket() = default;

    // Connects from the calling task's executor (a strand).
    static boost::asio::awaitable<Result<ClientSocket, ClientConnectError>> connect(
        WsUrl url, ClientOptions options = {});
    // As above, reading the URL first; a URL it cannot read fails with the reader's text.
    static boost::asio::awaitable<Result<ClientSocket, ClientConnectError>> connect(
        std::string url, ClientOptions options = {});

    boost::asio::awaitable<Result<void, std::string>> send_text(std::string text);
    // As send_text(), for a caller that goes on while the message is written: done is
    // called on the socket's executor once it is written or has failed. One write at a
    // time, as with send_text().
    void start_send_text(std::string text, std::function<void(Result<void, std::string>)> done);
    boost::asio::awaitable<Result<void, std::string>> ping();

    // The next message. With a timeout, a read that outlasts it drops the connection
    // and reports an error. Control frames that arrive meanwhile go to on_control.
    boost::asio::awaitable<ClientIncoming> read(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    void on_control(std::function<void(ClientControl)> handler);
    // Once the peer's close message has been read: its status code as text (empty when
    // it named none). From then on every read reports Closed, whatever became of the
    // stream meanwhile (a write failing on it, say); on the socket's executor only.
    std::optional<std::string> peer_close() const;

    // Sends a close message (without status code when none is given) and waits for
    // the peer's answer.
    boost::asio::awaitable<Result<void, std::string>> close(
        std::optional<std::uint16_t> code = std::nullopt);
    // Sends a close message and does not wait for the answer.
    void close_in_background(std::optional<std::uint16_t> code = std::nullopt) const;
    // Closes the socket at once: no close message; pending operations fail.
    void drop() const;
    // As drop(), but the TCP connection is reset rather than shut down.
    void reset() const;

    explicit operator bool() const { return impl_ != nullptr; }

    struct Impl;
    explicit ClientSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zorvan::net
