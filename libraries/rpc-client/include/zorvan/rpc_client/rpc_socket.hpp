#pragma once
// The client end of one WebSocket to a service, ws:// or wss://. It reports the
// peer's pongs (so a peer that stops answering pings can be told from an idle one)
// and bounds the whole opening, name resolution and TLS included, by one deadline.
// Every operation must run on the executor (a strand) the socket was opened on;
// drop() may be called from anywhere.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zorvan/common/result.hpp"

namespace zorvan::rpc_client {

struct SocketEvent {
    enum class Kind {
        Text,    // data: the message
        Binary,  // data: the message
        Closed,  // the peer sent a close message
        Ended,   // the stream ended without a close message
        Error,   // data: the WebSocket client's error text
    };
    Kind kind;
    std::string data;
};

struct ConnectError {
    bool timed_out = false;
    std::string text;  // the WebSocket client's (or TLS's) error text when not timed out
};

class RpcSocket {
  public:
    RpcSocket() = default;

    // Opens ws:// or wss://host:port/path from the calling task's executor within
    // timeout. wss:// trusts the system's store, or only authority_pems when given.
    static boost::asio::awaitable<Result<RpcSocket, ConnectError>> connect(
        std::string url, std::chrono::nanoseconds timeout,
        std::vector<std::string> authority_pems = {});

    boost::asio::awaitable<Result<void, std::string>> send_text(std::string text);
    boost::asio::awaitable<Result<void, std::string>> ping();

    // The next message. Pongs do not end the read; they call the pong handler, on the
    // socket's executor, while a read is pending.
    boost::asio::awaitable<SocketEvent> read();
    void on_pong(std::function<void()> handler);

    // Closes the TCP connection at once, without a close message.
    void drop() const;

    explicit operator bool() const { return impl_ != nullptr; }

    struct Impl;

  private:
    explicit RpcSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace zorvan::rpc_client
