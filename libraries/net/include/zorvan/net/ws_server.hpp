#pragma once
// A small WebSocket server for the stand-in services used by tests and by the run
// command: it listens on one address (port 0 picks an ephemeral port), runs one
// handler task per accepted connection on a runtime of its own, and can be told to
// refuse or drop connections.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zorvan/common/result.hpp"
#include "zorvan/net/ws_connection.hpp"

namespace zorvan::net {

class Runtime;

class WsServer {
  public:
    // Runs on the connection's strand; the connection ends when the task returns.
    using Handler = std::function<boost::asio::awaitable<void>(WsConnection)>;

    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: an ephemeral port
        std::string path;        // empty: any path; otherwise others get 404
        WsOptions ws;
        unsigned threads = 1;
    };

    enum class Refusal {
        None,     // accept connections
        Decline,  // answer the opening handshake with 503
        Reset,    // close the TCP connection before the handshake
    };

    static Result<std::unique_ptr<WsServer>, std::string> start(Options options, Handler handler);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    std::uint16_t port() const;

    void set_refusal(Refusal refusal);
    // Closes every live connection's socket without a close message.
    void drop_connections();
    // Resets every live connection's TCP connection.
    void reset_connections();
    // Sends a close message to every live connection.
    void close_connections();

    // TCP connections accepted so far, refused ones included.
    std::size_t attempts() const;
    // Connections whose opening handshake completed so far.
    std::size_t connections() const;
    std::size_t live_connections() const;

    struct Impl;

  private:
    WsServer(std::unique_ptr<Runtime> runtime, std::shared_ptr<Impl> impl);

    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zorvan::net
