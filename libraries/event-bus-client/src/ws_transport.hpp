#pragma once
// The WebSocket client socket of one connection (ws:// or wss:// with certificate
// and host name checks), behind a small interface so that Beast's templates stay in
// one translation unit. Every operation except abort() runs on the transport's strand.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "url.hpp"
#include "zorvan/common/result.hpp"
#include "zorvan/event_bus_client/config.hpp"

namespace zorvan::event_bus_client {

struct WsRead {
    enum class Kind {
        Text,
        Binary,
        Closed,  // the peer's close frame
        Ended,   // the stream ended without one
        Error,   // data: the error's description
    };
    Kind kind;
    std::string data;
};

enum class WsControl { Ping, Pong };

class WsTransport {
  public:
    virtual ~WsTransport() = default;

    virtual boost::asio::awaitable<WsRead> read() = 0;
    virtual boost::asio::awaitable<Result<void, std::string>> write_text(std::string text) = 0;
    // A close frame without status code or reason.
    virtual boost::asio::awaitable<Result<void, std::string>> close() = 0;
    // Closes the socket from any thread; pending operations fail.
    virtual void abort() = 0;
    // Called during read() for control frames; pongs to pings are sent by the library.
    virtual void on_control(std::function<void(WsControl)> callback) = 0;
};

struct WsConnectRequest {
    ParsedUrl url;                             // scheme ws or wss
    std::optional<std::string> authorization;  // the header's whole value
    Duration timeout{};
};

struct WsConnectError {
    bool timed_out = false;
    std::string message;
};

// Connects on `strand` (the strand every later operation must use); the time-out
// bounds name resolution, TCP, TLS and the opening handshake together.
boost::asio::awaitable<Result<std::shared_ptr<WsTransport>, WsConnectError>> ws_connect(
    boost::asio::any_io_executor strand, WsConnectRequest request);

}  // namespace zorvan::event_bus_client
