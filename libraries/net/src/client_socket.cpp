#include "zorvan/net/client_socket.hpp"

#include "zorvan/net/asio.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zorvan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Loading the system's store is not free, so every connection that trusts it shares one.
std::shared_ptr<ssl::context> system_trust() {
    static const std::shared_ptr<ssl::context> context = [] {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        ctx->set_default_verify_paths();
        ctx->set_verify_mode(ssl::verify_peer);
        return ctx;
    }();
    return context;
}

Result<std::shared_ptr<ssl::context>, std::string> trust_of(const ClientOptions& options) {
    if (options.authority_pems.empty()) return system_trust();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_peer);
    for (const auto& pem : options.authority_pems) {
        error_code ec;
        ctx->add_certificate_authority(asio::buffer(pem), ec);
        if (ec) return unexpected("cannot load a trusted authority: " + ec.message());
    }
    return ctx;
}

}  // namespace

struct ClientSocket::Impl {
    std::shared_ptr<ssl::context> tls_context;  // outlives the stream that refers to it
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> tls;
    beast::flat_buffer buffer;
    std::string outgoing;  // the message start_send_text() is writing
    std::function<void(ClientControl)> on_control;
    bool timed_out = false;
    bool close_started = false;  // at most one close operation per stream
    // The peer's close message has been read (told before Beast answers it).
    bool close_received = false;

    beast::tcp_stream& tcp() {
        return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls);
    }

    // Calls f with whichever stream this connection has.
    template <typename F>
    auto with_stream(F&& f) {
        return plain ? f(*plain) : f(*tls);
    }
};

namespace {

template <typename Ws>
void prepare(ClientSocket::Impl& impl, Ws& ws, const ClientOptions& options) {
    // The connect deadline bounds the opening handshake; Beast's own limit is off.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    if (!options.headers.empty()) {
        ws.set_option(websocket::stream_base::decorator(
            [headers = options.headers](websocket::request_type& request) {
                for (const auto& [name, value] : headers) request.set(name, value);
            }));
    }
    if (options.read_limit) ws.read_message_max(*options.read_limit);
    ClientSocket::Impl* raw = &impl;
    ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) raw->close_received = true;
        if (!raw->on_control) return;
        if (kind == websocket::frame_type::ping) raw->on_control(ClientControl::Ping);
        if (kind == websocket::frame_type::pong) raw->on_control(ClientControl::Pong);
    });
}

template <typename Ws>
void after_handshake(Ws& ws, const ClientOptions& options) {
    websocket::stream_base::timeout timeouts{};
    if (options.close_timeout) {
        timeouts.handshake_timeout =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(*options.close_timeout);
    } else {
        timeouts.handshake_timeout = websocket::stream_base::none();
    }
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
}

std::string host_header(const WsUrl& url, const ClientOptions& options) {
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (options.host_port == ClientOptions::HostPort::Always || url.port != url.default_port())
        host += ":" + std::to_string(url.port);
    return host;
}

template <typename Ws>
asio::awaitable<error_code> handshake(Ws& ws, std::string host, std::string target,
                                      websocket::response_type& response) {
    error_code ec;
    co_await ws.async_handshake(response, host, target,
                                asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

template <typename Ws>
std::string close_code_text(Ws& ws) {
    auto code = ws.reason().code;
    return code == websocket::close_code::none ? std::string() : std::to_string(code);
}

template <typename Ws>
asio::awaitable<ClientIncoming> read_on(std::shared_ptr<ClientSocket::Impl> impl, Ws& ws,
                                        std::optional<std::chrono::milliseconds> timeout) {
    std::shared_ptr<asio::steady_timer> timer;
    impl->timed_out = false;
    if (timeout) {
        timer = std::make_shared<asio::steady_timer>(ws.get_executor(), *timeout);
        timer->async_wait([impl, timer](error_code ec) {
            if (ec) return;
            impl->timed_out = true;
            impl->tcp().close();
        });
    }
    impl->buffer.clear();
    error_code ec;
    co_await ws.async_read(impl->buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (timer) timer->cancel();
    if (ec) {
        if (impl->timed_out) co_return ClientIncoming{ClientIncoming::Kind::Error, "read timed out"};
        // A write that failed while Beast answered the peer's close fails the stream, and
        // this read with it: the peer's close is still what ended it.
        if (ec == websocket::error::closed || impl->close_received) {
            co_return ClientIncoming{ClientIncoming::Kind::Closed, close_code_text(ws)};
        }
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
            co_return ClientIncoming{ClientIncoming::Kind::Ended, {}};
        co_return ClientIncoming{ClientIncoming::Kind::Error, ec.message()};
    }
    std::string data = beast::buffers_to_string(impl->buffer.data());
    impl->buffer.clear();
    co_return ClientIncoming{ws.got_text() ? ClientIncoming::Kind::Text
                                           : ClientIncoming::Kind::Binary,
                             std::move(data)};
}

template <typename Ws>
asio::awaitable<Result<void, std::string>> write_on(std::shared_ptr<ClientSocket::Impl> /*keep*/,
                                                    Ws& ws, std::string text) {
    error_code ec;
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
    co_return Result<void, std::string>{};
}

struct WriteDone {
    std::shared_ptr<ClientSocket::Impl> impl;  // the socket outlives its operations
    std::function<void(Result<void, std::string>)> done;

    void operator()(error_code ec, std::size_t) {
        if (ec) {
            done(unexpected(ec.message()));
        } else {
            done(Result<void, std::string>{});
        }
    }
    // Nobody waits for this completion: it runs on the writing thread once that is
    // free, instead of waking another thread for it.
    friend bool asio_handler_is_continuation(WriteDone*) { return true; }
};

template <typename Ws>
void start_write_on(std::shared_ptr<ClientSocket::Impl> impl, Ws& ws, std::string text,
                    std::function<void(Result<void, std::string>)> done) {
    // Kept by the socket: one write at a time.
    impl->outgoing = std::move(text);
    ws.text(true);
    ws.async_write(asio::buffer(impl->outgoing), WriteDone{impl, std::move(done)});
}

template <typename Ws>
asio::awaitable<Result<void, std::string>> ping_on(std::shared_ptr<ClientSocket::Impl> /*keep*/,
                                                   Ws& ws) {
    error_code ec;
    co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
    co_return Result<void, std::string>{};
}

websocket::close_reason reason_of(std::optional<std::uint16_t> code) {
    return code ? websocket::close_reason(*code) : websocket::close_reason{};
}

template <typename Ws>
asio::awaitable<Result<void, std::string>> close_on(std::shared_ptr<ClientSocket::Impl> /*keep*/,
                                                    Ws& ws, std::optional<std::uint16_t> code) {
    error_code ec;
    co_await ws.async_close(reason_of(code), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
    co_return Result<void, std::string>{};
}

}  // namespace

asio::awaitable<Result<ClientSocket, ClientConnectError>> ClientSocket::connect(
    std::string url, ClientOptions options) {
    auto parsed = parse_websocket_url(url);
    if (!parsed) co_return unexpected(ClientConnectError{false, parsed.error(), 0});
    co_return co_await connect(std::move(*parsed), std::move(options));
}

asio::awaitable<Result<ClientSocket, ClientConnectError>> ClientSocket::connect(
    WsUrl url, ClientOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>();
    if (url.secure) {
        auto context = trust_of(options);
        if (!context) co_return unexpected(ClientConnectError{false, context.error(), 0});
        impl->tls_context = std::move(*context);
        impl->tls = std::make_unique<TlsWs>(executor, *impl->tls_context);
    } else {
        impl->plain = std::make_unique<PlainWs>(executor);
    }
    auto resolver = std::make_shared<tcp::resolver>(executor);
    auto expired = std::make_shared<bool>(false);

    // One deadline for every step; its handler runs on this task's strand and closes
    // the socket, so the step in flight fails at once.
    asio::steady_timer deadline(executor);
    deadline.expires_after(
        std::chrono::duration_cast<asio::steady_timer::duration>(options.connect_timeout));
    deadline.async_wait([impl, resolver, expired](error_code ec) {
        if (ec) return;
        *expired = true;
        resolver->cancel();
        impl->tcp().close();
    });
    // A step cut short by the deadline reports the time-out, not its own error.
    auto fail = [&](std::string text, unsigned status) -> Result<ClientSocket, ClientConnectError> {
        deadline.cancel();
        if (*expired) {
            return unexpected(
                ClientConnectError{true, error_code(beast::error::timeout).message(), 0});
        }
        return unexpected(ClientConnectError{false, std::move(text), status});
    };

    error_code ec;
    auto endpoints = co_await resolver->async_resolve(
        url.host, std::to_string(url.port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *expired) co_return fail(ec.message(), 0);
    co_await impl->tcp().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *expired) co_return fail(ec.message(), 0);
    if (options.no_delay) {
        error_code ignored;
        impl->tcp().socket().set_option(tcp::no_delay(true), ignored);
    }

    if (impl->tls) {
        auto& stream = impl->tls->next_layer();
        // SSL_set_tlsext_host_name without its C cast.
        if (SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                     TLSEXT_NAMETYPE_host_name, const_cast<char*>(url.host.c_str())) != 1) {
            co_return fail("cannot set the TLS server name", 0);
        }
        stream.set_verify_callback(ssl::host_name_verification(url.host));
        co_await stream.async_handshake(ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec || *expired) co_return fail(ec.message(), 0);
    }

    websocket::response_type response;
    const std::string host = host_header(url, options);
    ec = co_await impl->with_stream([&](auto& ws) {
        prepare(*impl, ws, options);
        return handshake(ws, host, url.target, response);
    });
    if (ec || *expired) {
        unsigned status = 0;
        if (ec == websocket::error::upgrade_declined && response.result_int() != 0)
            status = response.result_int();
        co_return fail(ec.message(), status);
    }
    deadline.cancel();
    impl->with_stream([&](auto& ws) { after_handshake(ws, options); });
    co_return ClientSocket(std::move(impl));
}

asio::awaitable<Result<void, std::string>> ClientSocket::send_text(std::string text) {
    auto impl = impl_;
    co_return co_await impl->with_stream(
        [&](auto& ws) { return write_on(impl, ws, std::move(text)); });
}

void ClientSocket::start_send_text(std::string text,
                                   std::function<void(Result<void, std::string>)> done) {
    auto impl = impl_;
    impl->with_stream(
        [&](auto& ws) { start_write_on(impl, ws, std::move(text), std::move(done)); });
}

asio::awaitable<Result<void, std::string>> ClientSocket::ping() {
    auto impl = impl_;
    co_return co_await impl->with_stream([&](auto& ws) { return ping_on(impl, ws); });
}

// Not a coroutine of its own: the read is one frame, which holds the socket.
asio::awaitable<ClientIncoming> ClientSocket::read(
    std::optional<std::chrono::milliseconds> timeout) {
    auto impl = impl_;
    return impl->with_stream([&](auto& ws) { return read_on(impl, ws, timeout); });
}

void ClientSocket::on_control(std::function<void(ClientControl)> handler) {
    if (impl_) impl_->on_control = std::move(handler);
}

std::optional<std::string> ClientSocket::peer_close() const {
    if (!impl_ || !impl_->close_received) return std::nullopt;
    return impl_->with_stream([](auto& ws) { return close_code_text(ws); });
}

asio::awaitable<Result<void, std::string>> ClientSocket::close(std::optional<std::uint16_t> code) {
    auto impl = impl_;
    if (impl->close_started) co_return Result<void, std::string>{};
    impl->close_started = true;
    co_return co_await impl->with_stream([&](auto& ws) { return close_on(impl, ws, code); });
}

void ClientSocket::close_in_background(std::optional<std::uint16_t> code) const {
    auto impl = impl_;
    if (!impl) return;
    asio::post(impl->tcp().get_executor(), [impl, code] {
        impl->with_stream([&](auto& ws) {
            if (impl->close_started || !ws.is_open()) return;
            impl->close_started = true;
            ws.async_close(reason_of(code), [impl](error_code) {});
        });
    });
}

void ClientSocket::drop() const {
    auto impl = impl_;
    if (!impl) return;
    asio::post(impl->tcp().get_executor(), [impl] { impl->tcp().close(); });
}

void ClientSocket::reset() const {
    auto impl = impl_;
    if (!impl) return;
    asio::post(impl->tcp().get_executor(), [impl] {
        error_code ec;
        impl->tcp().socket().set_option(asio::socket_base::linger(true, 0), ec);
        impl->tcp().close();
    });
}

}  // namespace zorvan::net
