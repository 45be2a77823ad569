/*
 * Implements a WebSocket connection as coroutines over a Beast stream: connect() resolves,
 * connects and does the handshake, and the other methods then work on the resulting stream. Each
 * method copies the shared Impl, so the stream outlives the WsConnection object while an operation
 * is pending. Errors are returned as values through redirect_error. The const methods that end a
 * connection only post work to the stream's executor and do not wait for it.
 */
#include "zorvan/net/ws_connection.hpp"

#include "zorvan/net/asio.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "zorvan/net/ws_url.hpp"

namespace zorvan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

struct WsConnection::Impl {
    explicit Impl(beast::tcp_stream stream) : ws(std::move(stream)) {}

    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    bool timed_out = false;
    bool close_started = false;  // at most one close operation per stream
};

namespace {

// Beast's idle timeout and automatic pings are off, so an open connection may stay silent without
// limit unless read() is given a timeout.
void set_timeouts(websocket::stream<beast::tcp_stream>& ws, const WsOptions& options) {
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = options.handshake_timeout;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
}

// IPv6 addresses get their brackets back: "::1" with port 8080 gives "[::1]:8080". The port is
// written even when it is the default.
std::string host_header(const WsUrl& url) {
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    return host + ":" + std::to_string(url.port);
}

}  // namespace

asio::awaitable<Result<WsConnection, std::string>> WsConnection::connect(std::string url,
                                                                         WsOptions options) {
    auto parsed = parse_ws_url(url);
    if (!parsed) co_return unexpected(parsed.error());
    auto executor = co_await asio::this_coro::executor;
    error_code ec;

    asio::ip::tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(parsed->host, std::to_string(parsed->port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());

    auto impl = std::make_shared<Impl>(beast::tcp_stream(executor));
    auto& tcp = beast::get_lowest_layer(impl->ws);
    // This limit covers only the TCP connect. Name resolution above is not bound by it, and the
    // handshake below gets the same duration afresh.
    tcp.expires_after(options.handshake_timeout);
    co_await tcp.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
    // From here on the WebSocket layer keeps its own time limits.
    tcp.expires_never();
    set_timeouts(impl->ws, options);
    co_await impl->ws.async_handshake(host_header(*parsed), parsed->target,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
    co_return WsConnection(std::move(impl));
}

// The text is taken by value so that it lives in the coroutine frame until the write has finished;
// asio::buffer() only refers to it.
asio::awaitable<Result<void, std::string>> WsConnection::send_text(std::string text) {
    auto impl = impl_;
    error_code ec;
    impl->ws.text(true);
    co_await impl->ws.async_write(asio::buffer(text),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
    co_return Result<void, std::string>{};
}

// Waits for one whole message. A timeout closes the socket, since that is how the pending read is
// ended, so the connection cannot be used after it.
asio::awaitable<WsIncoming> WsConnection::read(std::optional<std::chrono::milliseconds> timeout) {
    auto impl = impl_;
    std::shared_ptr<asio::steady_timer> timer;
    impl->timed_out = false;
    if (timeout) {
        timer = std::make_shared<asio::steady_timer>(impl->ws.get_executor(), *timeout);
        // The handler holds both the stream and the timer until it runs. Cancelling the timer runs
        // it with an error, and it then leaves the socket alone.
        timer->async_wait([impl, timer](error_code ec) {
            if (ec) return;
            impl->timed_out = true;
            beast::get_lowest_layer(impl->ws).close();
        });
    }
    impl->buffer.clear();
    error_code ec;
    co_await impl->ws.async_read(impl->buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (timer) timer->cancel();
    if (ec) {
        // This test comes first because closing the socket makes the read fail with an error code
        // that does not mention a timeout.
        if (impl->timed_out) co_return WsIncoming{WsIncoming::Kind::Error, "read timed out"};
        if (ec == websocket::error::closed) {
            // The close code is passed on as text, such as "1000", or as an empty string if the
            // peer gave none.
            auto code = impl->ws.reason().code;
            co_return WsIncoming{WsIncoming::Kind::Closed, code == websocket::close_code::none
                                                               ? std::string()
                                                               : std::to_string(code)};
        }
        // The peer ended the TCP stream without a close frame, which is reported apart from
        // Closed.
        if (ec == asio::error::eof) co_return WsIncoming{WsIncoming::Kind::Ended, {}};
        co_return WsIncoming{WsIncoming::Kind::Error, ec.message()};
    }
    std::string data = beast::buffers_to_string(impl->buffer.data());
    impl->buffer.clear();
    co_return WsIncoming{impl->ws.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary,
                         std::move(data)};
}

asio::awaitable<Result<void, std::string>> WsConnection::ping() {
    auto impl = impl_;
    error_code ec;
    co_await impl->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
    co_return Result<void, std::string>{};
}

asio::awaitable<Result<void, std::string>> WsConnection::close() {
    auto impl = impl_;
    // A later call returns success at once, even if the first close is still under way or has
    // failed.
    if (impl->close_started) co_return Result<void, std::string>{};
    impl->close_started = true;
    error_code ec;
    co_await impl->ws.async_close(websocket::close_reason{},
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
    co_return Result<void, std::string>{};
}

void WsConnection::close_in_background() const {
    auto impl = impl_;
    if (!impl) return;
    asio::post(impl->ws.get_executor(), [impl] {
        // Tested inside the posted task, because the connection may have closed between the call
        // and this point.
        if (impl->close_started || !impl->ws.is_open()) return;
        impl->close_started = true;
        // The empty handler is there to hold impl until the close has finished.
        impl->ws.async_close(websocket::close_reason{}, [impl](error_code) {});
    });
}

// Closes the TCP socket without a close frame; a pending read or write then fails.
void WsConnection::drop() const {
    auto impl = impl_;
    if (!impl) return;
    asio::post(impl->ws.get_executor(), [impl] { beast::get_lowest_layer(impl->ws).close(); });
}

void WsConnection::reset() const {
    auto impl = impl_;
    if (!impl) return;
    asio::post(impl->ws.get_executor(), [impl] {
        auto& socket = beast::get_lowest_layer(impl->ws).socket();
        error_code ec;
        // With linger on and a time of zero, closing sends a TCP reset instead of the normal
        // shutdown. It has to be set before close().
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        beast::get_lowest_layer(impl->ws).close();
    });
}

}  // namespace zorvan::net
