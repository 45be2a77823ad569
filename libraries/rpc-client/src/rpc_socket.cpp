#include "zorvan/rpc_client/rpc_socket.hpp"

#include "zorvan/net/asio.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "zorvan/net/ws_url.hpp"

namespace zorvan::rpc_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

struct RpcSocket::Impl {
    explicit Impl(beast::tcp_stream stream) : ws(std::move(stream)) {}

    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::function<void()> on_pong;
};

asio::awaitable<Result<RpcSocket, ConnectError>> RpcSocket::connect(
    std::string url, std::chrono::nanoseconds timeout) {
    auto parsed = net::parse_ws_url(url);
    if (!parsed) co_return unexpected(ConnectError{false, parsed.error()});
    auto executor = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(beast::tcp_stream(executor));
    auto resolver = std::make_shared<tcp::resolver>(executor);
    auto expired = std::make_shared<bool>(false);

    // One deadline for resolving, connecting and the opening handshake together; the
    // timer's handler runs on the same strand as this task.
    asio::steady_timer deadline(executor);
    deadline.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
    deadline.async_wait([impl, resolver, expired](error_code ec) {
        if (ec) return;
        *expired = true;
        resolver->cancel();
        beast::get_lowest_layer(impl->ws).close();
    });
    auto outcome = [&](error_code ec) -> Result<RpcSocket, ConnectError> {
        deadline.cancel();
        if (*expired) return unexpected(ConnectError{true, {}});
        if (ec) return unexpected(ConnectError{false, ec.message()});
        return RpcSocket(impl);
    };

    error_code ec;
    auto endpoints = co_await resolver->async_resolve(
        parsed->host, std::to_string(parsed->port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *expired) co_return outcome(ec);
    auto& tcp_stream = beast::get_lowest_layer(impl->ws);
    co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *expired) co_return outcome(ec);
    // Requests and replies are small single frames; do not hold them back.
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);

    websocket::stream_base::timeout options{};
    options.handshake_timeout = websocket::stream_base::none();
    options.idle_timeout = websocket::stream_base::none();
    options.keep_alive_pings = false;
    impl->ws.set_option(options);
    std::string host =
        parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
    host += ":" + std::to_string(parsed->port);
    co_await impl->ws.async_handshake(host, parsed->target,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *expired) co_return outcome(ec);

    Impl* raw = impl.get();
    impl->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong && raw->on_pong) raw->on_pong();
    });
    co_return outcome(ec);
}

asio::awaitable<Result<void, std::string>> RpcSocket::send_text(std::string text) {
    auto impl = impl_;
    error_code ec;
    impl->ws.text(true);
    co_await impl->ws.async_write(asio::buffer(text),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
    co_return Result<void, std::string>{};
}

asio::awaitable<Result<void, std::string>> RpcSocket::ping() {
    auto impl = impl_;
    error_code ec;
    co_await impl->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
    co_return Result<void, std::string>{};
}

asio::awaitable<SocketEvent> RpcSocket::read() {
    auto impl = impl_;
    impl->buffer.clear();
    error_code ec;
    co_await impl->ws.async_read(impl->buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (ec == websocket::error::closed) co_return SocketEvent{SocketEvent::Kind::Closed, {}};
        if (ec == asio::error::eof) co_return SocketEvent{SocketEvent::Kind::Ended, {}};
        co_return SocketEvent{SocketEvent::Kind::Error, ec.message()};
    }
    std::string data = beast::buffers_to_string(impl->buffer.data());
    impl->buffer.clear();
    co_return SocketEvent{impl->ws.got_text() ? SocketEvent::Kind::Text : SocketEvent::Kind::Binary,
                          std::move(data)};
}

void RpcSocket::on_pong(std::function<void()> handler) {
    if (impl_) impl_->on_pong = std::move(handler);
}

void RpcSocket::drop() const {
    auto impl = impl_;
    if (!impl) return;
    asio::post(impl->ws.get_executor(), [impl] { beast::get_lowest_layer(impl->ws).close(); });
}

}  // namespace zorvan::rpc_client
