#include "zorvan/net/client_socket.hpp"

#include "zorvan/net/asio.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "any_stream.hpp"
#include "drain.hpp"
#include "ws_frame_header.hpp"

#include <array>
#include <deque>
#include <optional>
#include <string>

namespace zorvan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Follows the peer's frames in the bytes as they arrive, and keeps, in order, one entry
// for each whole data message: whether Beast's synchronous read may read it. That read
// never waits on the socket and hands the message over without a trip through the
// scheduler, which a busy reader otherwise makes once a message. A message qualifies
// only when Beast reading it can neither fail nor write: no control frame before its
// end, frames as the protocol has them (no reserved bits, no mask, shortest length
// form, continuations in order), within the size limit, and valid UTF-8 when it is
// text. Anything else, and everything after a frame it cannot follow, is read as ever.
// It also keeps whether a text message was valid UTF-8: Beast checks the end of a text
// message only while payload remains, so one whose last sequence is cut short and that
// ends with an empty final frame gets through its read.
class FrameFollower {
  public:
    explicit FrameFollower(std::uint64_t limit) : limit_(limit) {}

    void consume(const unsigned char* data, std::size_t size) {
        while (size > 0 && !lost_) {
            if (payload_left_ > 0) {
                const std::size_t take =
                    payload_left_ < size ? static_cast<std::size_t>(payload_left_) : size;
                if (checking_text_ && !control_ && !utf8_.write(data, take)) {
                    clean_ = false;
                    bad_text_ = true;
                }
                payload_left_ -= take;
                data += take;
                size -= take;
                if (payload_left_ == 0) end_frame();
                continue;
            }
            header_[have_++] = *data++;
            --size;
            if (have_ >= 2 && have_ == detail::frame_header_size(header_)) start_frame();
        }
    }

    // Whether the next whole message, if any, may be read synchronously; nothing when
    // no whole message is known yet.
    std::optional<bool> next_clean() const {
        if (messages_.empty()) return std::nullopt;
        return messages_.front().clean;
    }
    // Whether the next whole message is text that is not valid UTF-8.
    bool next_bad_text() const { return !messages_.empty() && messages_.front().bad_text; }
    // Within a frame or a fragmented message: bytes of it are still to come.
    bool in_message() const { return !lost_ && (have_ > 0 || payload_left_ > 0 || in_message_); }
    // The reader has taken the next message, whichever way.
    void taken() {
        if (!messages_.empty()) messages_.pop_front();
    }

  private:
    void start_frame() {
        have_ = 0;
        const detail::FrameHeader header = detail::read_frame_header(header_);
        // The shortest length form only, and no top bit.
        if (header.odd_length) {
            lost_ = true;
            return;
        }
        const std::uint64_t length = header.length;
        const unsigned opcode = header.opcode;
        fin_ = header.final_frame;
        control_ = opcode >= 8;
        const bool odd = header.reserved_bits || header.masked || (opcode > 2 && opcode < 8) ||
                         opcode > 10 || (control_ && (!fin_ || length > 125)) ||
                         (!control_ && (opcode == 0) != in_message_);
        if (odd) {
            lost_ = true;
            return;
        }
        if (control_) {
            // Beast answers it or closes: the message it comes before is read as ever.
            clean_ = false;
        } else {
            if (opcode != 0) {
                in_message_ = true;
                checking_text_ = opcode == 1;
                utf8_.reset();
                size_ = 0;
            }
            size_ += length;
            if (size_ > limit_) clean_ = false;
        }
        payload_left_ = length;
        if (payload_left_ == 0) end_frame();
    }

    void end_frame() {
        if (control_ || !fin_) return;
        if (checking_text_ && !utf8_.finish()) {
            clean_ = false;
            bad_text_ = true;
        }
        messages_.push_back(Message{clean_, bad_text_});
        clean_ = true;
        bad_text_ = false;
        in_message_ = false;
        checking_text_ = false;
    }

    struct Message {
        bool clean;
        bool bad_text;
    };

    std::uint64_t limit_;
    detail::FrameHeaderBytes header_{};
    std::size_t have_ = 0;
    std::uint64_t payload_left_ = 0;
    bool fin_ = false;
    bool control_ = false;
    bool in_message_ = false;
    bool checking_text_ = false;
    bool clean_ = true;
    bool bad_text_ = false;
    bool lost_ = false;
    std::uint64_t size_ = 0;
    websocket::detail::utf8_checker utf8_;
    std::deque<Message> messages_;
};

// The stream under the WebSocket layer: it reads the socket in large pieces and holds
// what Beast has not asked for yet, which its synchronous read_some then serves. Until
// start_following() (during the opening handshake) it passes reads through unchanged,
// keeping a copy of the bytes so that the frames after the response head are followed.
template <typename Next>
class ReadAhead {
  public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <typename... Args>
    explicit ReadAhead(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // After the opening handshake: from here on the peer's frames are followed.
    void start_following(std::uint64_t limit) {
        handshaking_ = false;
        follower_.emplace(limit);
        const auto head_end = handshake_bytes_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const std::size_t from = head_end + 4;
            follower_->consume(
                reinterpret_cast<const unsigned char*>(handshake_bytes_.data()) + from,
                handshake_bytes_.size() - from);
        } else {
            follower_.reset();  // cannot tell where the frames start: read as ever
        }
        handshake_bytes_.clear();
        handshake_bytes_.shrink_to_fit();
    }
    FrameFollower* follower() { return follower_ ? &*follower_ : nullptr; }

    // How long a teardown in the middle of a message may take: see async_teardown.
    void drain_within(std::chrono::milliseconds limit) { drain_limit_ = limit; }
    // Bytes of a message are still to come.
    bool in_message() const { return follower_ && follower_->in_message(); }

    // Shuts the sending side, reads and discards until the peer closes or the limit
    // passes, then closes.
    template <typename Handler>
    auto async_drain(Handler&& handler) {
        return detail::async_drain(next_, drain_limit_, std::forward<Handler>(handler));
    }

    template <typename MutableBuffers, typename Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return asio::async_compose<Handler, void(error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, handler, next_);
    }

    template <typename ConstBuffers, typename Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

    // Only from what is held: the synchronous read is made only for bytes already here.
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        if (held_.size() == 0) {
            ec = asio::error::would_block;
            return 0;
        }
        ec = {};
        return give(buffers);
    }
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
        return n;
    }
    // Nothing is written synchronously: a message is read so only when Beast need not
    // answer anything.
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers&, error_code& ec) {
        ec = asio::error::would_block;
        return 0;
    }
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
        return n;
    }

  private:
    static constexpr std::size_t kChunk = 64 * 1024;

    template <typename MutableBuffers>
    std::size_t give(const MutableBuffers& buffers) {
        const std::size_t n = asio::buffer_copy(buffers, held_.data());
        held_.consume(n);
        return n;
    }

    template <typename MutableBuffers>
    struct ReadOp {
        ReadAhead& stream;
        MutableBuffers buffers;
        enum class Step { Start, FromHeld, FromSocket, PassedThrough } step = Step::Start;

        template <typename Self>
        void operator()(Self& self, error_code ec = {}, std::size_t got = 0) {
            switch (step) {
                case Step::Start:
                    if (stream.handshaking_) {
                        step = Step::PassedThrough;
                        stream.next_.async_read_some(buffers, std::move(self));
                        return;
                    }
                    if (stream.held_.size() != 0) {
                        // Completed through the executor, as a read must be.
                        step = Step::FromHeld;
                        asio::post(stream.next_.get_executor(), std::move(self));
                        return;
                    }
                    step = Step::FromSocket;
                    stream.next_.async_read_some(stream.held_.prepare(kChunk), std::move(self));
                    return;
                case Step::FromHeld:
                    self.complete(error_code{}, stream.give(buffers));
                    return;
                case Step::FromSocket: {
                    stream.held_.commit(got);
                    if (got > 0 && stream.follower_) {
                        const auto data = stream.held_.data();
                        const auto* end =
                            static_cast<const unsigned char*>(data.data()) + data.size();
                        stream.follower_->consume(end - got, got);
                    }
                    if (stream.held_.size() == 0) {
                        self.complete(ec, 0);
                        return;
                    }
                    // What came is given even when the socket then failed; the failure
                    // is reported by the next read.
                    self.complete(error_code{}, stream.give(buffers));
                    return;
                }
                case Step::PassedThrough:
                    if (got > 0) {
                        std::size_t left = got;
                        for (auto it = asio::buffer_sequence_begin(buffers);
                             left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
                            const asio::mutable_buffer piece(*it);
                            const std::size_t taken = std::min(piece.size(), left);
                            stream.handshake_bytes_.append(static_cast<const char*>(piece.data()),
                                                           taken);
                            left -= taken;
                        }
                    }
                    self.complete(ec, got);
                    return;
            }
        }
    };

    Next next_;
    beast::flat_buffer held_;
    bool handshaking_ = true;
    std::optional<FrameFollower> follower_;
    std::string handshake_bytes_;
    std::chrono::milliseconds drain_limit_{10000};
};

// The WebSocket layer closes the connection through these. A message refused while it is
// still arriving (too big, say) is read to its end first: closing with unread bytes would
// reset the connection and the peer could lose the close message it was sent; over TLS
// the shutdown would meet the message's records instead of the peer's close_notify.
template <typename Next, typename Handler>
void async_teardown(beast::role_type role, ReadAhead<Next>& stream, Handler&& handler) {
    if (stream.in_message()) {
        stream.async_drain(std::forward<Handler>(handler));
        return;
    }
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Only a failed synchronous read would tear down so, and none is made that can fail:
// the socket is closed without waiting for the peer.
template <typename Next>
void teardown(beast::role_type, ReadAhead<Next>& stream, error_code& ec) {
    ec = {};
    beast::get_lowest_layer(stream).close();
}

using Ws = websocket::stream<ReadAhead<detail::AnyStream>>;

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
    std::unique_ptr<Ws> ws;
    beast::flat_buffer buffer;
    std::string outgoing;  // the message start_send_text() is writing
    std::function<void(ClientControl)> on_control;
    bool timed_out = false;
    bool close_started = false;  // at most one close operation per stream
    // The peer's close message has been read (told before Beast answers it).
    bool close_received = false;

    beast::tcp_stream& tcp() { return beast::get_lowest_layer(*ws); }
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

// Whether the next message is whole among the bytes read and Beast may read it
// synchronously: then it neither waits on the socket nor fails.
template <typename Ws>
bool readable_now(const ClientSocket::Impl& impl, Ws& ws) {
    auto* follower = ws.next_layer().follower();
    if (follower == nullptr || impl.close_started || impl.close_received) return false;
    return follower->next_clean().value_or(false);
}

// The message just read, whichever way, handed over; the buffer is left empty.
template <typename Ws>
ClientIncoming taken_message(ClientSocket::Impl& impl, Ws& ws) {
    if (auto* follower = ws.next_layer().follower()) follower->taken();
    std::string data = beast::buffers_to_string(impl.buffer.data());
    impl.buffer.clear();
    return ClientIncoming{ws.got_text() ? ClientIncoming::Kind::Text : ClientIncoming::Kind::Binary,
                          std::move(data)};
}

// A text message Beast let through that is not valid UTF-8 fails the connection as
// Beast's own check does: close code 1007, and the read reports Beast's error.
template <typename Ws>
asio::awaitable<ClientIncoming> refuse_bad_text(std::shared_ptr<ClientSocket::Impl> impl, Ws& ws) {
    if (auto* follower = ws.next_layer().follower()) follower->taken();
    impl->buffer.clear();
    if (!impl->close_started && !impl->close_received) {
        impl->close_started = true;
        error_code ignored;
        co_await ws.async_close(websocket::close_code::bad_payload,
                                asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return ClientIncoming{ClientIncoming::Kind::Error,
                             error_code(websocket::error::bad_frame_payload).message()};
}

template <typename Ws>
asio::awaitable<ClientIncoming> read_on(std::shared_ptr<ClientSocket::Impl> impl, Ws& ws,
                                        std::optional<std::chrono::milliseconds> timeout) {
    if (readable_now(*impl, ws)) {
        impl->buffer.clear();
        error_code ec;
        ws.read(impl->buffer, ec);
        if (!ec) co_return taken_message(*impl, ws);
        // Not expected: the message was checked. The stream has failed as Beast says.
        co_return ClientIncoming{ClientIncoming::Kind::Error, ec.message()};
    }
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
    if (!ec) {
        if (auto* follower = ws.next_layer().follower(); follower && follower->next_bad_text())
            co_return co_await refuse_bad_text(impl, ws);
    }
    if (ec) {
        if (impl->timed_out)
            co_return ClientIncoming{ClientIncoming::Kind::Error, "read timed out"};
        // A write that failed while Beast answered the peer's close fails the stream, and
        // this read with it: the peer's close is still what ended it.
        if (ec == websocket::error::closed || impl->close_received) {
            co_return ClientIncoming{ClientIncoming::Kind::Closed, close_code_text(ws)};
        }
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
            co_return ClientIncoming{ClientIncoming::Kind::Ended, {}};
        co_return ClientIncoming{ClientIncoming::Kind::Error, ec.message()};
    }
    co_return taken_message(*impl, ws);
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
        impl->ws = std::make_unique<Ws>(executor, *impl->tls_context);
    } else {
        impl->ws = std::make_unique<Ws>(executor);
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

    if (auto* tls = impl->ws->next_layer().next_layer().tls()) {
        auto& stream = *tls;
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
    prepare(*impl, *impl->ws, options);
    ec = co_await handshake(*impl->ws, host, url.target, response);
    if (ec || *expired) {
        unsigned status = 0;
        if (ec == websocket::error::upgrade_declined && response.result_int() != 0)
            status = response.result_int();
        co_return fail(ec.message(), status);
    }
    deadline.cancel();
    after_handshake(*impl->ws, options);
    if (options.close_timeout) {
        impl->ws->next_layer().drain_within(
            std::chrono::duration_cast<std::chrono::milliseconds>(*options.close_timeout));
    }
    impl->ws->next_layer().start_following(impl->ws->read_message_max());
    co_return ClientSocket(std::move(impl));
}

asio::awaitable<Result<void, std::string>> ClientSocket::send_text(std::string text) {
    auto impl = impl_;
    co_return co_await write_on(impl, *impl->ws, std::move(text));
}

void ClientSocket::start_send_text(std::string text,
                                   std::function<void(Result<void, std::string>)> done) {
    auto impl = impl_;
    start_write_on(impl, *impl->ws, std::move(text), std::move(done));
}

asio::awaitable<Result<void, std::string>> ClientSocket::ping() {
    auto impl = impl_;
    co_return co_await ping_on(impl, *impl->ws);
}

// Not a coroutine of its own: the read is one frame, which holds the socket.
asio::awaitable<ClientIncoming> ClientSocket::read(
    std::optional<std::chrono::milliseconds> timeout) {
    auto impl = impl_;
    return read_on(impl, *impl->ws, timeout);
}

void ClientSocket::on_control(std::function<void(ClientControl)> handler) {
    if (impl_) impl_->on_control = std::move(handler);
}

std::optional<std::string> ClientSocket::peer_close() const {
    if (!impl_ || !impl_->close_received) return std::nullopt;
    return close_code_text(*impl_->ws);
}

asio::awaitable<Result<void, std::string>> ClientSocket::close(std::optional<std::uint16_t> code) {
    auto impl = impl_;
    if (impl->close_started) co_return Result<void, std::string>{};
    impl->close_started = true;
    co_return co_await close_on(impl, *impl->ws, code);
}

void ClientSocket::close_in_background(std::optional<std::uint16_t> code) const {
    auto impl = impl_;
    if (!impl) return;
    asio::post(impl->tcp().get_executor(), [impl, code] {
        if (impl->close_started || !impl->ws->is_open()) return;
        impl->close_started = true;
        impl->ws->async_close(reason_of(code), [impl](error_code) {});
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
