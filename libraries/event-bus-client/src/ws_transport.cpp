/*
 * Connects and runs the client's WebSocket sockets over Beast, plain or TLS. ws_connect moves onto
 * the strand, where connect_on_strand resolves, connects, does the TLS handshake if needed and
 * then the WebSocket upgrade, with one timer over the whole path. On success the caller gets a
 * BeastTransport, whose operations hold a reference to the object while they are suspended. Reads,
 * writes and closes must stay on that strand; abort posts its work there.
 */
#include "ws_transport.hpp"

#include "zorvan/net/asio.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zorvan::event_bus_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One context for all TLS connections, built on first use and kept for the life of the process. It
// checks the certificate chain against the system's default roots; the host name is checked per
// stream in connect_on_strand.
ssl::context& tls_context() {
    static ssl::context context = [] {
        ssl::context ctx(ssl::context::tls_client);
        ctx.set_default_verify_paths();
        ctx.set_verify_mode(ssl::verify_peer);
        return ctx;
    }();
    return context;
}

template <typename Stream>
class BeastTransport final : public WsTransport,
                             public std::enable_shared_from_this<BeastTransport<Stream>> {
  public:
    template <typename... Args>
    explicit BeastTransport(Args&&... args) : ws(std::forward<Args>(args)...) {
        // Capturing plain `this` is enough because the callback is stored inside `ws`, a member of
        // this object; a shared pointer here would be a cycle that keeps the transport alive.
        // Close frames are not passed on, as read() reports them.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (!control_) return;
            if (kind == websocket::frame_type::ping) control_(WsControl::Ping);
            if (kind == websocket::frame_type::pong) control_(WsControl::Pong);
        });
    }

    asio::awaitable<WsRead> read() override {
        auto self = this->shared_from_this();
        error_code ec;
        buffer_.clear();
        co_await ws.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == websocket::error::closed) co_return WsRead{WsRead::Kind::Closed, {}};
            // A TLS peer that drops the TCP connection without a closing alert gives
            // stream_truncated, the counterpart of eof on a plain socket, so both count as Ended.
            if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
                co_return WsRead{WsRead::Kind::Ended, {}};
            }
            co_return WsRead{WsRead::Kind::Error, ec.message()};
        }
        std::string data = beast::buffers_to_string(buffer_.data());
        buffer_.clear();
        co_return WsRead{ws.got_text() ? WsRead::Kind::Text : WsRead::Kind::Binary,
                         std::move(data)};
    }

    // `text` is taken by value because the write only refers to its bytes: it then lives in the
    // coroutine frame until async_write completes.
    asio::awaitable<Result<void, std::string>> write_text(std::string text) override {
        auto self = this->shared_from_this();
        error_code ec;
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return unexpected(ec.message());
        co_return Result<void, std::string>{};
    }

    asio::awaitable<Result<void, std::string>> close() override {
        auto self = this->shared_from_this();
        error_code ec;
        const websocket::close_reason no_status{};
        co_await ws.async_close(no_status, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return unexpected(ec.message());
        co_return Result<void, std::string>{};
    }

    void abort() override {
        auto self = this->shared_from_this();
        // Posted because the socket may only be touched on its strand while abort() may be called
        // from elsewhere; `self` keeps the object until the handler has run.
        asio::post(ws.get_executor(), [self] {
            error_code ec;
            beast::get_lowest_layer(self->ws).socket().close(ec);
        });
    }

    void on_control(std::function<void(WsControl)> callback) override {
        control_ = std::move(callback);
    }

    Stream ws;

  private:
    beast::flat_buffer buffer_;
    std::function<void(WsControl)> control_;
};

// The port appears only when the URL holds one: host `bus` with port 9000 gives `bus:9000`,
// without a port just `bus`.
std::string host_header(const ParsedUrl& url) {
    return url.port ? url.host + ":" + std::to_string(*url.port) : url.host;
}

// Must run before the upgrade handshake, since the decorator edits that request. The idle time-out
// and automatic pings are off, so Beast does not end a quiet connection by itself.
template <typename Stream>
void prepare(Stream& ws, const WsConnectRequest& request) {
    websocket::stream_base::timeout options{};
    options.handshake_timeout = request.timeout;
    options.idle_timeout = websocket::stream_base::none();
    options.keep_alive_pings = false;
    ws.set_option(options);
    if (request.authorization) {
        ws.set_option(websocket::stream_base::decorator(
            [value = *request.authorization](websocket::request_type& req) {
                req.set(http::field::authorization, value);
            }));
    }
}

std::string handshake_error(const error_code& ec, const websocket::response_type& response) {
    if (ec == websocket::error::upgrade_declined && response.result_int() != 0) {
        return ec.message() + " (HTTP " + std::to_string(response.result_int()) + ")";
    }
    return ec.message();
}

// Runs on the strand. `expired` is set by the time-out timer, which also closes the
// socket, so the operation in flight fails at once.
asio::awaitable<Result<std::shared_ptr<WsTransport>, WsConnectError>> connect_on_strand(
    WsConnectRequest request) {
    auto strand = co_await asio::this_coro::executor;
    const bool secure = request.url.scheme == "wss";
    // Shared, like the resolver, because the timer's handler can still run after this coroutine
    // has returned and its locals are gone.
    auto expired = std::make_shared<bool>(false);
    auto resolver = std::make_shared<tcp::resolver>(strand);
    std::shared_ptr<BeastTransport<PlainStream>> plain;
    std::shared_ptr<BeastTransport<TlsStream>> tls;
    tcp::socket* socket = nullptr;
    if (secure) {
        tls = std::make_shared<BeastTransport<TlsStream>>(strand, tls_context());
        socket = &beast::get_lowest_layer(tls->ws).socket();
    } else {
        plain = std::make_shared<BeastTransport<PlainStream>>(strand);
        socket = &beast::get_lowest_layer(plain->ws).socket();
    }
    // Captured by the timer's handler too, which keeps alive the stream that the raw `socket`
    // pointer points into.
    std::shared_ptr<WsTransport> keep =
        secure ? std::shared_ptr<WsTransport>(tls) : std::shared_ptr<WsTransport>(plain);

    asio::steady_timer timer(strand, request.timeout);
    timer.async_wait([expired, resolver, keep, socket](error_code ec) {
        if (ec) return;
        *expired = true;
        resolver->cancel();
        error_code ignored;
        socket->close(ignored);
    });
    // An operation cut short by the timer reports the time-out, not its own error.
    auto fail = [&](std::string message) -> Result<std::shared_ptr<WsTransport>, WsConnectError> {
        timer.cancel();
        if (*expired) return unexpected(WsConnectError{true, "timed out"});
        return unexpected(WsConnectError{false, std::move(message)});
    };

    error_code ec;
    auto endpoints = co_await resolver->async_resolve(
        request.url.connect_host(), std::to_string(request.url.port_or_default()),
        asio::redirect_error(asio::use_awaitable, ec));
    // `expired` is tested as well as `ec`: an operation may have completed just before the timer
    // closed the socket, and that must still count as a time-out.
    if (ec || *expired) co_return fail(ec.message());
    co_await asio::async_connect(*socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *expired) co_return fail(ec.message());

    websocket::response_type response;
    if (secure) {
        auto& stream = tls->ws.next_layer();
        // The same host serves for the server name sent in the handshake and for the certificate
        // check; both must be set before async_handshake.
        const std::string host = request.url.connect_host();
        // SSL_set_tlsext_host_name without its C cast.
        if (SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                     TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1) {
            co_return fail("cannot set the TLS server name");
        }
        stream.set_verify_callback(ssl::host_name_verification(host));
        co_await stream.async_handshake(ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec || *expired) co_return fail(ec.message());
        prepare(tls->ws, request);
        co_await tls->ws.async_handshake(response, host_header(request.url),
                                         request.url.request_target(),
                                         asio::redirect_error(asio::use_awaitable, ec));
    } else {
        prepare(plain->ws, request);
        co_await plain->ws.async_handshake(response, host_header(request.url),
                                           request.url.request_target(),
                                           asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || *expired) co_return fail(handshake_error(ec, response));
    timer.cancel();
    co_return keep;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WsTransport>, WsConnectError>> ws_connect(
    asio::any_io_executor strand, WsConnectRequest request) {
    // co_spawn makes the strand the executor of connect_on_strand, so its steps and the timer's
    // handler never overlap; the caller resumes on its own executor.
    co_return co_await asio::co_spawn(strand, connect_on_strand(std::move(request)),
                                      asio::use_awaitable);
}

}  // namespace zorvan::event_bus_client
