#pragma once
// The client end of one WebSocket connection behind a small interface, so the
// Beast templates stay in one translation unit. Every task that uses a connection
// must run on one strand; drop() and close_in_background() may be called from
// anywhere. Error texts are Beast's own descriptions of the error.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zorvan/common/result.hpp"

namespace zorvan::net {

struct WsIncoming {
    enum class Kind {
        Text,    // data: the message
        Binary,  // data: the message
        Closed,  // the peer sent a close message; data: its status code, empty when none
        Ended,   // the stream ended without a close message
        Error,   // data: the error's description
    };
    Kind kind;
    std::string data;
};

struct WsOptions {
    // Bounds the TCP connect and the opening handshake, and the closing handshake.
    std::chrono::milliseconds handshake_timeout{10000};
};

class WsConnection {
  public:
    WsConnection() = default;

    // Connects to ws://host:port/path from the calling task's executor (a strand).
    static boost::asio::awaitable<Result<WsConnection, std::string>> connect(
        std::string url, WsOptions options = {});

    boost::asio::awaitable<Result<void, std::string>> send_text(std::string text);

    // The next message. With a timeout, a read that outlasts it drops the
    // connection and reports an error.
    boost::asio::awaitable<WsIncoming> read(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    boost::asio::awaitable<Result<void, std::string>> ping();

    // Sends a close message without status code and waits for the peer's answer
    // (bounded by the handshake timeout).
    boost::asio::awaitable<Result<void, std::string>> close();

    // Sends a close message without status code and does not wait for the answer.
    void close_in_background() const;

    // Closes the socket at once: no close message; pending operations fail.
    void drop() const;

    // As drop(), but the TCP connection is reset rather than shut down, so the peer's
    // next write fails.
    void reset() const;

    explicit operator bool() const { return impl_ != nullptr; }

    struct Impl;
    explicit WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zorvan::net
