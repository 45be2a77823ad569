/*
 * Hides net::ClientSocket behind a shared Impl, so callers deal only in results, SocketEvents and
 * a pong callback. connect sets the options, opens the socket and hooks up its control messages.
 * From then on read turns each incoming item into a SocketEvent, while pongs go to the handler
 * given to on_pong. Each coroutine member copies the shared pointer when it starts running, so the
 * socket outlives an RpcSocket destroyed while one is suspended.
 */
#include "zorvan/rpc_client/rpc_socket.hpp"

#include "zorvan/net/asio.hpp"
#include "zorvan/net/client_socket.hpp"

namespace zorvan::rpc_client {

namespace asio = boost::asio;

struct RpcSocket::Impl {
    net::ClientSocket socket;
    std::function<void()> on_pong;
};

asio::awaitable<Result<RpcSocket, ConnectError>> RpcSocket::connect(
    std::string url, std::chrono::nanoseconds timeout, std::vector<std::string> authority_pems) {
    net::ClientOptions options;
    options.connect_timeout = timeout;
    // Host always carries the port, the closing handshake has no limit of its own, and
    // the small requests and replies are not held back.
    options.host_port = net::ClientOptions::HostPort::Always;
    options.close_timeout = std::nullopt;
    options.no_delay = true;
    options.authority_pems = std::move(authority_pems);
    auto opened = co_await net::ClientSocket::connect(std::move(url), std::move(options));
    if (!opened) {
        // A timeout is told by the flag alone, with an empty text; other failures pass on the
        // socket's text.
        if (opened.error().timed_out) co_return unexpected(ConnectError{true, {}});
        co_return unexpected(ConnectError{false, std::move(opened.error().text)});
    }
    auto impl = std::make_shared<Impl>();
    impl->socket = std::move(opened).value();
    // The handler belongs to a socket that Impl owns, so capturing the shared_ptr would form a
    // cycle and Impl would never be freed.
    Impl* raw = impl.get();
    impl->socket.on_control([raw](net::ClientControl kind) {
        // Tested at each pong, since the handler is set after connect, if at all.
        if (kind == net::ClientControl::Pong && raw->on_pong) raw->on_pong();
    });
    co_return RpcSocket(std::move(impl));
}

asio::awaitable<Result<void, std::string>> RpcSocket::send_text(std::string text) {
    auto impl = impl_;
    co_return co_await impl->socket.send_text(std::move(text));
}

asio::awaitable<Result<void, std::string>> RpcSocket::ping() {
    auto impl = impl_;
    co_return co_await impl->socket.ping();
}

asio::awaitable<SocketEvent> RpcSocket::read() {
    auto impl = impl_;
    auto in = co_await impl->socket.read();
    switch (in.kind) {
        case net::ClientIncoming::Kind::Text:
            co_return SocketEvent{SocketEvent::Kind::Text, std::move(in.data)};
        case net::ClientIncoming::Kind::Binary:
            co_return SocketEvent{SocketEvent::Kind::Binary, std::move(in.data)};
        case net::ClientIncoming::Kind::Closed:
            co_return SocketEvent{SocketEvent::Kind::Closed, {}};
        case net::ClientIncoming::Kind::Ended:
            co_return SocketEvent{SocketEvent::Kind::Ended, {}};
        case net::ClientIncoming::Kind::Error:
            break;
    }
    // Error breaks out to here, and its data travels on as the event's text.
    co_return SocketEvent{SocketEvent::Kind::Error, std::move(in.data)};
}

void RpcSocket::on_pong(std::function<void()> handler) {
    if (impl_) impl_->on_pong = std::move(handler);
}

void RpcSocket::drop() const {
    if (impl_) impl_->socket.drop();
}

}  // namespace zorvan::rpc_client
