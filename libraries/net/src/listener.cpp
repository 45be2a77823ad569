#include "zorvan/net/listener.hpp"

#include "zorvan/net/asio.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "any_stream.hpp"
#include "drain.hpp"
#include "ws_frame_header.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/unique_fd.hpp"
#include "zorvan/net/runtime.hpp"

namespace zorvan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// How much of a message one read takes at most.
constexpr std::size_t kReadChunk = 64 * 1024;

struct WriteWaiter {
    explicit WriteWaiter(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    error_code ec;
    bool done = false;
};

struct Out {
    enum class Kind { Text, Binary, Ping, Close };
    Kind kind = Kind::Text;
    std::string data;
    std::uint16_t code = 0;
    std::shared_ptr<WriteWaiter> waiter;  // told when written, if anyone waits
};

// The handler of an operation the connection's task waits for, marked as a
// continuation: a write that completes at once (the usual case) resumes the task on this
// thread once it is free, instead of waking another worker to do it.
template <typename Handler>
struct ResumeHere {
    Handler handler;

    using executor_type = asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
    using allocator_type = asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept {
        return asio::get_associated_allocator(handler);
    }

    void operator()(error_code ec, std::size_t written) { std::move(handler)(ec, written); }
    friend bool asio_handler_is_continuation(ResumeHere*) { return true; }
};

void finish(Out& out, error_code ec) {
    if (!out.waiter) return;
    out.waiter->ec = ec;
    out.waiter->done = true;
    out.waiter->timer.cancel();
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

// Everything but the stream type; every member function runs on the connection's strand.
struct ServerConnection::Impl {
    virtual ~Impl() = default;

    std::uint64_t id = 0;
    HttpRequest request;
    std::deque<Out> queue;
    bool open = false;  // the opening handshake is done: the queue may be written
    bool writing = false;
    bool close_started = false;  // at most one close operation per stream
    bool timed_out = false;

    virtual asio::any_io_executor executor() = 0;
    virtual asio::awaitable<WsIncoming> read(std::optional<std::chrono::milliseconds>) = 0;
    virtual void close_socket(bool reset) = 0;
    virtual void write_front() = 0;
    // Writes one text message at once; only while nothing else is being written.
    virtual asio::awaitable<error_code> write_text_now(const std::string& data) = 0;

    void enqueue(Out out) {
        if (close_started && out.kind != Out::Kind::Close) {
            finish(out, websocket::error::closed);
            return;
        }
        queue.push_back(std::move(out));
        if (open && !writing) write_front();
    }

    // The front item is written (or failed): on to the next one.
    void written(error_code ec) {
        Out done = std::move(queue.front());
        queue.pop_front();
        finish(done, ec);
        write_ended(ec);
    }

    // A write has ended: on to what is queued, which fails too after an error.
    void write_ended(error_code ec) {
        if (ec) {
            for (auto& rest : queue) finish(rest, ec);
            queue.clear();
        }
        writing = false;
        if (!queue.empty()) write_front();
    }

    void start_writing() {
        open = true;
        if (!queue.empty() && !writing) write_front();
    }

    // Takes the parts rather than an Out: GCC 12 mishandles an aggregate temporary passed
    // by value into a coroutine.
    asio::awaitable<Result<void, std::string>> send_and_wait(Out::Kind kind, std::string data,
                                                             std::uint16_t code) {
        // With nothing ahead of it a reply is written from here: no timer to wait on and
        // no hand-off to another thread when the write completes.
        if (kind == Out::Kind::Text && open && !writing && queue.empty() && !close_started) {
            writing = true;
            const error_code ec = co_await write_text_now(data);
            write_ended(ec);
            if (ec) co_return unexpected(ec.message());
            co_return Result<void, std::string>{};
        }
        auto waiter = std::make_shared<WriteWaiter>(executor());
        Out out;
        out.kind = kind;
        out.data = std::move(data);
        out.code = code;
        out.waiter = waiter;
        enqueue(std::move(out));
        error_code ignored;
        if (!waiter->done)
            co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (waiter->ec) co_return unexpected(waiter->ec.message());
        co_return Result<void, std::string>{};
    }
};

namespace {

// Follows the frame headers in the client's bytes as they are read, so that it is known
// whether a message has begun and not yet ended: a frame partly read, or a fragmented
// message still waiting for its final frame.
class FrameTracker {
  public:
    void consume(const unsigned char* data, std::size_t size) {
        while (size > 0) {
            if (payload_left_ > 0) {
                const std::size_t skip =
                    payload_left_ < size ? static_cast<std::size_t>(payload_left_) : size;
                payload_left_ -= skip;
                data += skip;
                size -= skip;
                continue;
            }
            header_[header_have_++] = *data++;
            --size;
            if (header_have_ >= 2 && header_have_ == detail::frame_header_size(header_)) {
                end_header();
            }
        }
    }

    bool in_message() const { return header_have_ > 0 || payload_left_ > 0 || fragmented_; }

  private:
    void end_header() {
        const detail::FrameHeader header = detail::read_frame_header(header_);
        // Control frames may come between the fragments of a message and change nothing.
        if (header.opcode < 8) fragmented_ = !header.final_frame;
        payload_left_ = header.length;
        header_have_ = 0;
    }

    detail::FrameHeaderBytes header_{};
    std::size_t header_have_ = 0;
    std::uint64_t payload_left_ = 0;
    bool fragmented_ = false;
};

// The stream under the WebSocket layer. While a message is arriving the TCP stream is held
// to a deadline that starts with the message's first byte; between messages the wait for
// the next one is unbounded. Without a limit it only passes the bytes through.
template <typename Next>
class DeadlineStream {
  public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    explicit DeadlineStream(Next next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    void bound_messages(std::chrono::milliseconds limit) { limit_ = limit; }
    // A message's deadline has passed while it was arriving.
    bool deadline_passed() const { return deadline_passed_; }

    // How long a teardown in the middle of a message may take: see async_teardown.
    void drain_within(std::chrono::milliseconds limit) { drain_limit_ = limit; }
    bool in_message() const { return frames_.in_message(); }

    // Shuts the sending side, reads and discards until the peer closes or the limit
    // passes, then closes.
    template <typename Handler>
    auto async_drain(Handler&& handler) {
        return detail::async_drain(next_, drain_limit_, std::forward<Handler>(handler));
    }

    template <typename MutableBuffers, typename Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return asio::async_compose<Handler, void(error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, handler, next_.get_executor());
    }

    template <typename ConstBuffers, typename Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    template <typename MutableBuffers>
    struct ReadOp {
        DeadlineStream& stream;
        MutableBuffers buffers;
        bool started = false;

        template <typename Self>
        void operator()(Self& self, error_code ec = {}, std::size_t got = 0) {
            if (!started) {
                started = true;
                stream.next_.async_read_some(buffers, std::move(self));
                return;
            }
            if (ec == beast::error::timeout && stream.limit_ && stream.frames_.in_message())
                stream.deadline_passed_ = true;
            stream.arrived(buffers, got);
            self.complete(ec, got);
        }
    };

    template <typename MutableBuffers>
    void arrived(const MutableBuffers& buffers, std::size_t got) {
        const bool was_in_message = frames_.in_message();
        std::size_t left = got;
        for (auto it = asio::buffer_sequence_begin(buffers);
             left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::mutable_buffer piece(*it);
            const std::size_t taken = std::min(piece.size(), left);
            frames_.consume(static_cast<const unsigned char*>(piece.data()), taken);
            left -= taken;
        }
        if (!limit_) return;
        const bool in_message = frames_.in_message();
        auto& tcp = beast::get_lowest_layer(next_);
        if (in_message && !was_in_message) tcp.expires_after(*limit_);
        if (!in_message && was_in_message) tcp.expires_never();
    }

    Next next_;
    FrameTracker frames_;
    std::optional<std::chrono::milliseconds> limit_;
    bool deadline_passed_ = false;
    std::chrono::milliseconds drain_limit_{10000};
};

// The WebSocket layer closes the connection through these. A message refused while it is
// still arriving (too big, say) is read to its end first: closing with unread bytes would
// reset the connection, and the peer could lose the close message it was sent.
template <typename Next, typename Handler>
void async_teardown(beast::role_type role, DeadlineStream<Next>& stream, Handler&& handler) {
    if (stream.in_message()) {
        stream.async_drain(std::forward<Handler>(handler));
        return;
    }
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <typename Next>
void teardown(beast::role_type role, DeadlineStream<Next>& stream, error_code& ec) {
    using websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <typename Stream>
struct Session final : ServerConnection::Impl {
    explicit Session(Stream stream) : ws(std::move(stream)) {}

    websocket::stream<DeadlineStream<Stream>> ws;
    beast::flat_buffer buffer;

    asio::any_io_executor executor() override { return ws.get_executor(); }

    void write_front() override {
        writing = true;
        Out& out = queue.front();
        auto self = std::static_pointer_cast<Session>(shared_from_this_());
        auto done = [self](error_code ec, std::size_t = 0) { self->written(ec); };
        switch (out.kind) {
            case Out::Kind::Text:
            case Out::Kind::Binary:
                ws.text(out.kind == Out::Kind::Text);
                ws.async_write(asio::buffer(out.data), done);
                break;
            case Out::Kind::Ping:
                ws.async_ping({}, [done](error_code ec) { done(ec); });
                break;
            case Out::Kind::Close:
                if (close_started || !ws.is_open()) {
                    asio::post(ws.get_executor(), [done] { done({}); });
                    break;
                }
                close_started = true;
                ws.async_close(
                    out.code == 0 ? websocket::close_reason{} : websocket::close_reason(out.code),
                    [done](error_code ec) { done(ec); });
                break;
        }
    }

    asio::awaitable<error_code> write_text_now(const std::string& data) override {
        error_code ec;
        ws.text(true);
        auto write = [this, &data](auto handler) {
            ws.async_write(asio::buffer(data), ResumeHere<decltype(handler)>{std::move(handler)});
        };
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(write, token);
        co_return ec;
    }

    asio::awaitable<WsIncoming> read(std::optional<std::chrono::milliseconds> timeout) override {
        auto self = std::static_pointer_cast<Session>(shared_from_this_());
        std::shared_ptr<asio::steady_timer> timer;
        timed_out = false;
        if (timeout) {
            timer = std::make_shared<asio::steady_timer>(ws.get_executor(), *timeout);
            timer->async_wait([self, timer](error_code ec) {
                if (ec) return;
                self->timed_out = true;
                beast::get_lowest_layer(self->ws).close();
            });
        }
        buffer.clear();
        error_code ec;
        for (;;) {
            auto space = buffer.prepare(kReadChunk);
            const std::size_t got =
                co_await ws.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
            buffer.commit(got);
            if (ec || ws.is_message_done()) break;
        }
        if (timer) timer->cancel();
        if (ec) {
            if (timed_out) co_return WsIncoming{WsIncoming::Kind::Error, "read timed out"};
            if (ws.next_layer().deadline_passed())
                co_return WsIncoming{WsIncoming::Kind::Error, std::string(kMessageTimedOut)};
            if (ec == websocket::error::closed) {
                auto code = ws.reason().code;
                co_return WsIncoming{WsIncoming::Kind::Closed, code == websocket::close_code::none
                                                                   ? std::string()
                                                                   : std::to_string(code)};
            }
            if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
                co_return WsIncoming{WsIncoming::Kind::Ended, {}};
            co_return WsIncoming{WsIncoming::Kind::Error, ec.message()};
        }
        std::string data = beast::buffers_to_string(buffer.data());
        buffer.clear();
        co_return WsIncoming{ws.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary,
                             std::move(data)};
    }

    void close_socket(bool reset) override {
        auto& tcp = beast::get_lowest_layer(ws);
        if (reset) {
            error_code ec;
            tcp.socket().set_option(asio::socket_base::linger(true, 0), ec);
        }
        tcp.close();
    }

    // Set by the listener right after construction.
    std::weak_ptr<Session> weak_self;
    std::shared_ptr<Session> shared_from_this_() { return weak_self.lock(); }
};

}  // namespace

std::uint64_t ServerConnection::id() const {
    return impl_->id;
}

const HttpRequest& ServerConnection::request() const {
    return impl_->request;
}

asio::awaitable<WsIncoming> ServerConnection::read(
    std::optional<std::chrono::milliseconds> timeout) {
    auto impl = impl_;
    co_return co_await impl->read(timeout);
}

asio::awaitable<Result<void, std::string>> ServerConnection::send_text(std::string text) {
    auto impl = impl_;
    co_return co_await impl->send_and_wait(Out::Kind::Text, std::move(text), 0);
}

asio::awaitable<Result<void, std::string>> ServerConnection::close(std::uint16_t code) {
    auto impl = impl_;
    if (impl->close_started) co_return Result<void, std::string>{};
    co_return co_await impl->send_and_wait(Out::Kind::Close, {}, code);
}

namespace {

// Dispatched, not posted: a push from the connection's own handler takes its place before
// the handler's next send_text.
void post_out(const std::shared_ptr<ServerConnection::Impl>& impl, Out out) {
    if (!impl) return;
    asio::dispatch(impl->executor(),
                   [impl, out = std::move(out)]() mutable { impl->enqueue(std::move(out)); });
}

}  // namespace

void ServerConnection::push_text(std::string text) const {
    post_out(impl_, Out{Out::Kind::Text, std::move(text), 0, {}});
}

void ServerConnection::push_binary(std::string data) const {
    post_out(impl_, Out{Out::Kind::Binary, std::move(data), 0, {}});
}

void ServerConnection::push_ping() const {
    post_out(impl_, Out{Out::Kind::Ping, {}, 0, {}});
}

void ServerConnection::close_in_background(std::uint16_t code) const {
    post_out(impl_, Out{Out::Kind::Close, {}, code, {}});
}

void ServerConnection::drop() const {
    auto impl = impl_;
    if (!impl) return;
    asio::post(impl->executor(), [impl] { impl->close_socket(false); });
}

void ServerConnection::reset() const {
    auto impl = impl_;
    if (!impl) return;
    asio::post(impl->executor(), [impl] { impl->close_socket(true); });
}

struct Listener::Impl {
    Options options;
    std::optional<ssl::context> tls;
    std::uint16_t port = 0;
    std::atomic<Refusal> refusal{Refusal::None};
    std::atomic<std::size_t> attempts{0};
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> open{0};  // TCP connections being served

    mutable std::mutex mutex;
    bool stopping = false;  // no connection is registered once the listener goes
    std::map<std::string, WsHandler> ws_routes;
    std::map<std::pair<std::string, std::string>, HttpHandler> http_routes;
    // Routes whose answers stop after this many body bytes.
    std::map<std::pair<std::string, std::string>, std::size_t> http_stalls;
    Gate gate;
    std::map<std::uint64_t, ServerConnection> live;
    std::vector<std::shared_ptr<tcp::socket>> stalled;
    std::uint64_t next_id = 0;

    // Whether the connection limit has been told reached and not yet told clear, and how
    // many connections it closed since.
    struct LimitReport {
        std::mutex mutex;
        bool reached = false;
        bool due = false;  // limit_report_interval has passed since it was told
        std::size_t refused = 0;
    };
    LimitReport limit_report;

    // Kept open so that, with no descriptor left, a pending connection can still be
    // taken and closed: only the accept loop uses it.
    UniqueFd reserve;

    void open_reserve() { reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

    // What became of a pending connection once descriptors had run out.
    struct Refused {
        enum class Outcome {
            NoReserve,  // no descriptor to take it with
            NonePending,
            Failed,  // the accept failed otherwise (no buffer space, no memory)
            Closed,
            Kept,  // descriptors were there again: `taken` is to be served
        };
        Outcome outcome = Outcome::NoReserve;
        int taken = -1;
    };

    // Takes one pending connection with the reserve's descriptor. It is closed at once
    // unless the reserve can be opened again beside it: then descriptors have come back
    // since the accept failed, and it is served like any other.
    Refused refuse_pending(int listening) {
        using Outcome = Refused::Outcome;
        if (!reserve) {
            open_reserve();
            if (!reserve) return {Outcome::NoReserve};
        }
        reserve.reset();
        const int taken =
            options.reserve_accept
                ? options.reserve_accept(listening)
                : ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        const int error = errno;
        open_reserve();
        if (taken < 0) {
            // Only this (EWOULDBLOCK is the same number) says that nothing is pending.
            if (error == EAGAIN) return {Outcome::NonePending};
            return {Outcome::Failed};
        }
        if (reserve) return {Outcome::Kept, taken};
        ::close(taken);
        open_reserve();
        return {Outcome::Closed};
    }
};

namespace {

using ListenerImpl = Listener::Impl;

auto log() {
    return zorvan::log::get("zorvan::net::listener");
}

bool out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

std::string connections_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " connection" : " connections");
}

// Tells the limit clear once there is room under it again and the interval since it was
// told reached has passed; otherwise a later call does.
void clear_limit_if_room(const std::shared_ptr<ListenerImpl>& impl) {
    const std::size_t limit = impl->options.max_connections;
    auto& report = impl->limit_report;
    std::size_t refused = 0;
    {
        std::lock_guard lock(report.mutex);
        if (!report.reached || !report.due || impl->open.load() >= limit) return;
        report.reached = false;
        refused = report.refused;
    }
    if (impl->options.on_limit_cleared)
        impl->options.on_limit_cleared(refused, limit);
    else
        log()->warn("Connection limit of {} cleared; {} refused while it was reached", limit,
                    connections_text(refused));
}

asio::awaitable<void> limit_report_due(std::shared_ptr<ListenerImpl> impl) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             impl->options.limit_report_interval);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
        std::lock_guard lock(impl->limit_report.mutex);
        impl->limit_report.due = true;
    }
    clear_limit_if_room(impl);
}

// Gives back its place under the connection limit.
class OpenSlot {
  public:
    explicit OpenSlot(std::shared_ptr<ListenerImpl> impl) : impl_(std::move(impl)) {}
    OpenSlot(OpenSlot&& other) noexcept : impl_(std::move(other.impl_)) {}
    OpenSlot(const OpenSlot&) = delete;
    OpenSlot& operator=(const OpenSlot&) = delete;
    OpenSlot& operator=(OpenSlot&&) = delete;
    ~OpenSlot() { release(); }
    void release() {
        if (!impl_) return;
        impl_->open.fetch_sub(1);
        if (impl_->options.max_connections != 0) clear_limit_if_room(impl_);
        impl_.reset();
    }

  private:
    std::shared_ptr<ListenerImpl> impl_;
};

HttpRequest to_request(const http::request<http::string_body>& in) {
    HttpRequest out;
    out.method = std::string(in.method_string());
    out.target = std::string(in.target());
    out.path = out.target.substr(0, out.target.find('?'));
    for (const auto& field : in) {
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = in.body();
    return out;
}

bool origin_allowed(const http::request<http::string_body>& request, const Listener::Options& o) {
    if (!o.allowed_origins) return true;
    auto [first, last] = request.equal_range(http::field::origin);
    if (first == last) return !o.require_origin;
    for (auto it = first; it != last; ++it) {
        const beast::string_view origin = it->value();
        bool listed = false;
        for (const auto& entry : *o.allowed_origins) {
            if (origin == beast::string_view(entry.data(), entry.size())) listed = true;
        }
        if (!listed) return false;
    }
    return true;
}

template <typename Stream>
asio::awaitable<void> write_and_end(Stream& stream, http::response<http::string_body>& response,
                                    tcp::socket::shutdown_type how) {
    error_code ec;
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    auto& tcp = beast::get_lowest_layer(stream);
    tcp.socket().shutdown(how, ec);
    tcp.close();
}

// The head and the first body_bytes of the body; then nothing more until the peer closes.
template <typename Stream>
asio::awaitable<void> write_and_stall(Stream& stream, http::response<http::string_body>& response,
                                      std::size_t body_bytes) {
    error_code ec;
    response.keep_alive(false);
    response.prepare_payload();
    http::response_serializer<http::string_body> serializer(response);
    co_await http::async_write_header(stream, serializer,
                                      asio::redirect_error(asio::use_awaitable, ec));
    const std::string& body = response.body();
    if (!ec) {
        co_await asio::async_write(stream,
                                   asio::buffer(body.data(), std::min(body_bytes, body.size())),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    auto& tcp = beast::get_lowest_layer(stream);
    tcp.expires_never();
    std::array<char, 512> sink{};
    while (!ec) {
        co_await stream.async_read_some(asio::buffer(sink),
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
    tcp.close();
}

template <typename Stream>
asio::awaitable<void> decline(Stream& stream, unsigned status, unsigned version) {
    http::response<http::string_body> response{static_cast<http::status>(status), version};
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(http::obsolete_reason(static_cast<http::status>(status)));
    co_await write_and_end(stream, response, tcp::socket::shutdown_send);
}

template <typename Stream>
asio::awaitable<void> serve_stream(std::shared_ptr<ListenerImpl> impl, Stream stream,
                                   OpenSlot slot) {
    const Listener::Options& options = impl->options;
    auto& tcp = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    error_code ec;
    tcp.expires_after(options.handshake_timeout);
    co_await http::async_read(stream, buffer, request,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (options.on_handshake_failure) options.on_handshake_failure(ec.message());
        co_return;
    }
    const unsigned version = request.version();

    if (impl->refusal.load() == Listener::Refusal::Decline) {
        co_await decline(stream, 503, version);
        co_return;
    }
    HttpRequest plain = to_request(request);
    Listener::WsHandler ws_handler;
    Listener::HttpHandler http_handler;
    std::optional<std::size_t> stall_after;
    Listener::Gate gate;
    {
        std::lock_guard lock(impl->mutex);
        auto ws = impl->ws_routes.find(plain.path);
        if (ws == impl->ws_routes.end()) ws = impl->ws_routes.find("*");
        if (ws != impl->ws_routes.end()) ws_handler = ws->second;
        auto route = impl->http_routes.find({plain.method, plain.path});
        if (route != impl->http_routes.end()) http_handler = route->second;
        auto stall = impl->http_stalls.find({plain.method, plain.path});
        if (stall != impl->http_stalls.end()) stall_after = stall->second;
        gate = impl->gate;
    }
    const bool upgrade = websocket::is_upgrade(request);
    // Left to the WebSocket accept, which answers it with its own refusal.
    const bool accept_refuses =
        !upgrade && ws_handler && !http_handler && options.websocket_accept_refusal;
    if ((!upgrade || !ws_handler) && !accept_refuses) {
        if (http_handler) {
            HttpResponse answer;
            try {
                answer = http_handler(plain);
            } catch (const std::exception& e) {
                log()->error("HTTP handler failed: {}", e.what());
                answer = HttpResponse{500, {}, {}};
            }
            if (answer.close_without_reply) {
                tcp.socket().shutdown(tcp::socket::shutdown_both, ec);
                tcp.close();
                co_return;
            }
            http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                       version};
            for (const auto& [name, value] : answer.headers) response.insert(name, value);
            response.body() = std::move(answer.body);
            if (stall_after) {
                co_await write_and_stall(stream, response, *stall_after);
                co_return;
            }
            co_await write_and_end(stream, response, tcp::socket::shutdown_send);
            co_return;
        }
        co_await decline(stream, ws_handler ? 400 : 404, version);
        co_return;
    }
    // A browser page from elsewhere must not reach the service with its user's network
    // position.
    if (upgrade && !origin_allowed(request, options)) {
        http::response<http::string_body> refusal{http::status::forbidden, version};
        refusal.set(http::field::content_type, "text/plain");
        refusal.body() = "Origin not allowed\n";
        co_await write_and_end(stream, refusal, tcp::socket::shutdown_both);
        if (options.on_handshake_failure) options.on_handshake_failure("Origin not allowed");
        co_return;
    }
    if (gate && upgrade) {
        if (unsigned status = gate(plain); status != 0) {
            co_await decline(stream, status, version);
            co_return;
        }
    }

    auto session = std::make_shared<Session<Stream>>(std::move(stream));
    session->weak_self = session;
    session->request = std::move(plain);
    ServerConnection connection(session);
    // Reachable before the handshake is answered, so that a client that has connected
    // always finds itself among the live connections; pushes meanwhile wait in its queue.
    {
        std::lock_guard lock(impl->mutex);
        if (impl->stopping) co_return;
        session->id = impl->next_id++;
        impl->live.emplace(session->id, connection);
    }
    auto& ws = session->ws;
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.handshake_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // Beast refuses a message (close code 1009) as soon as a frame header announces more
    // than the limit; the stream's teardown then reads the rest.
    ws.read_message_max(static_cast<std::size_t>(options.max_message_bytes));
    ws.next_layer().drain_within(options.handshake_timeout);
    ws.auto_fragment(options.auto_fragment);
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && options.on_handshake_failure) options.on_handshake_failure(ec.message());
    if (!ec) {
        if (options.message_timeout) ws.next_layer().bound_messages(*options.message_timeout);
        impl->connections.fetch_add(1);
        session->start_writing();
        try {
            co_await ws_handler(connection);
        } catch (const std::exception& e) {
            log()->error("Connection handler failed: {}", e.what());
        }
    }
    session->close_socket(false);
    // Free under the limit before it leaves the live ones, so that a client that sees
    // it gone may connect again.
    slot.release();
    {
        std::lock_guard lock(impl->mutex);
        impl->live.erase(session->id);
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<ListenerImpl> impl, tcp::socket socket) {
    OpenSlot slot(impl);
    beast::tcp_stream tcp(std::move(socket));
    if (!impl->tls) {
        detail::AnyStream plain(std::move(tcp));
        co_await serve_stream(impl, std::move(plain), std::move(slot));
        co_return;
    }
    detail::AnyStream::Tls stream(std::move(tcp), *impl->tls);
    beast::get_lowest_layer(stream).expires_after(impl->options.handshake_timeout);
    error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (impl->options.on_handshake_failure) impl->options.on_handshake_failure(ec.message());
        co_return;
    }
    detail::AnyStream secure(std::move(stream));
    co_await serve_stream(impl, std::move(secure), std::move(slot));
}

// Gives the system a moment after a failed accept that waiting for the listening socket
// would not end.
asio::awaitable<void> rest(asio::io_context& io, std::chrono::milliseconds delay) {
    asio::steady_timer timer(io, delay);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A connection closed for the limit. Only the first since the limit was last told clear
// is told, naming its peer; the rest are counted for the clearing line.
template <typename PeerOf>
void refuse_for_limit(const std::shared_ptr<ListenerImpl>& impl,
                      const asio::any_io_executor& executor, PeerOf peer_of) {
    const auto& options = impl->options;
    auto& report = impl->limit_report;
    bool first = false;
    {
        std::lock_guard lock(report.mutex);
        first = !report.reached;
        if (first) {
            report.reached = true;
            report.due = options.limit_report_interval <= std::chrono::milliseconds::zero();
            report.refused = 0;
        }
        ++report.refused;
    }
    if (!first) return;
    if (options.on_limit_reached)
        options.on_limit_reached(peer_of(), options.max_connections);
    else
        log()->warn("Connection limit of {} reached; closing a new connection",
                    options.max_connections);
    if (options.limit_report_interval > std::chrono::milliseconds::zero()) {
        asio::co_spawn(executor, limit_report_due(impl), asio::detached);
    } else {
        // Room may have come back before it was told reached.
        clear_limit_if_room(impl);
    }
}

// An accepted connection: refused when the test controls or the limit say so, served
// otherwise.
void take(const std::shared_ptr<ListenerImpl>& impl, tcp::socket socket) {
    error_code ec;
    impl->attempts.fetch_add(1);
    const auto refusal = impl->refusal.load();
    if (refusal == Listener::Refusal::Reset) {
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        return;
    }
    if (refusal == Listener::Refusal::Stall) {
        std::lock_guard lock(impl->mutex);
        impl->stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        return;
    }
    const auto& options = impl->options;
    auto peer_of = [&socket] {
        error_code unknown;
        const tcp::endpoint remote = socket.remote_endpoint(unknown);
        return Peer{remote.address().to_string(), remote.port()};
    };
    const std::size_t limit = options.max_connections;
    if (limit != 0 && impl->open.fetch_add(1) >= limit) {
        impl->open.fetch_sub(1);
        refuse_for_limit(impl, socket.get_executor(), peer_of);
        socket.close(ec);
        return;
    }
    if (limit == 0) impl->open.fetch_add(1);
    if (options.on_connection) options.on_connection(peer_of());
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(impl, std::move(socket)), asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<ListenerImpl> impl, asio::io_context& io,
                                  tcp::acceptor acceptor) {
    // Descriptors have run out and that has been reported: until an accept succeeds
    // again, further refusals are not.
    bool exhausted = false;
    for (;;) {
        error_code ec;
        // Each connection gets a strand of its own: its task and Beast's timer and socket
        // handlers then never run at the same time on two worker threads.
        tcp::socket socket = co_await acceptor.async_accept(
            asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (!out_of_descriptors(ec)) {
                if (impl->options.on_accept_failure) impl->options.on_accept_failure(ec.message());
                co_await rest(io, impl->options.accept_retry_delay);
                continue;
            }
            if (!exhausted) {
                exhausted = true;
                if (impl->options.on_out_of_descriptors)
                    impl->options.on_out_of_descriptors(ec.message());
                else
                    log()->warn(
                        "Accept failed: {}; refusing new connections until descriptors are free",
                        ec.message());
            }
            // The client is told at once instead of waiting out its own time-out.
            using Outcome = ListenerImpl::Refused::Outcome;
            const auto refused = impl->refuse_pending(acceptor.native_handle());
            if (refused.outcome == Outcome::Closed) continue;
            if (refused.outcome == Outcome::NonePending) {
                // The accept fails at once whether a connection is pending or not: try
                // again only once one is.
                co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                             asio::redirect_error(asio::use_awaitable, ec));
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            // With a connection still pending, readiness would not wait: the accept would
            // be tried again at once, over and over.
            if (refused.outcome == Outcome::NoReserve || refused.outcome == Outcome::Failed) {
                co_await rest(io, impl->options.accept_retry_delay);
                continue;
            }
            // Served like any other, on a strand of its own.
            tcp::socket kept(asio::make_strand(io));
            const auto protocol = acceptor.local_endpoint(ec).protocol();
            if (!ec) kept.assign(protocol, refused.taken, ec);
            if (ec) {
                ::close(refused.taken);
                continue;
            }
            exhausted = false;
            take(impl, std::move(kept));
            continue;
        }
        exhausted = false;
        take(impl, std::move(socket));
    }
}

}  // namespace

Result<std::unique_ptr<Listener>, std::string> Listener::start(Options options) {
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    error_code ec;
    if (impl->options.tls) {
        auto& context = impl->tls.emplace(ssl::context::tls_server);
        const auto& tls = *impl->options.tls;
        context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                ssl::context::no_tlsv1_1,
                            ec);
        if (!ec) context.use_certificate_chain(asio::buffer(tls.certificate_pem), ec);
        if (!ec) context.use_private_key(asio::buffer(tls.private_key_pem), ssl::context::pem, ec);
        if (ec) return unexpected("invalid TLS certificate or key: " + ec.message());
    }

    auto runtime = std::make_unique<Runtime>(impl->options.threads);
    auto address = asio::ip::make_address(impl->options.address, ec);
    if (ec)
        return unexpected("invalid listen address " + impl->options.address + ": " + ec.message());
    tcp::endpoint endpoint(address, impl->options.port);
    tcp::acceptor acceptor(runtime->io_context());
    acceptor.open(endpoint.protocol(), ec);
    // The reserve's own refusals must never wait on the listening socket.
    if (!ec) acceptor.native_non_blocking(true, ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return unexpected("cannot listen on " + impl->options.address + ":" +
                          std::to_string(impl->options.port) + ": " + ec.message());
    }
    impl->port = acceptor.local_endpoint().port();
    impl->open_reserve();
    asio::co_spawn(runtime->io_context(),
                   accept_loop(impl, runtime->io_context(), std::move(acceptor)), asio::detached);
    return std::unique_ptr<Listener>(new Listener(std::move(runtime), std::move(impl)));
}

Listener::Listener(std::unique_ptr<Runtime> runtime, std::shared_ptr<Impl> impl)
    : runtime_(std::move(runtime)), impl_(std::move(impl)) {}

Listener::~Listener() {
    // Only the tasks may own sockets when the io_context goes: stopping the runtime
    // then abandons the acceptor and every connection with their tasks.
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->live.clear();
        impl_->stalled.clear();
    }
    runtime_.reset();
}

std::uint16_t Listener::port() const {
    return impl_->port;
}

void Listener::route_websocket(std::string path, WsHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->ws_routes[std::move(path)] = std::move(handler);
}

void Listener::route_http(std::string method, std::string path, HttpHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->http_stalls.erase({method, path});
    impl_->http_routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Listener::route_http_stalled(std::string method, std::string path, std::size_t body_bytes,
                                  HttpHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->http_stalls[{method, path}] = body_bytes;
    impl_->http_routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Listener::set_gate(Gate gate) {
    std::lock_guard lock(impl_->mutex);
    impl_->gate = std::move(gate);
}

void Listener::set_refusal(Refusal refusal) {
    impl_->refusal.store(refusal);
    if (refusal == Refusal::Stall) return;
    std::lock_guard lock(impl_->mutex);
    for (auto& socket : impl_->stalled) {
        asio::post(socket->get_executor(), [socket] {
            error_code ec;
            socket->close(ec);
        });
    }
    impl_->stalled.clear();
}

void Listener::drop_connections() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [key, connection] : impl_->live) connection.drop();
}

void Listener::reset_connections() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [key, connection] : impl_->live) connection.reset();
}

void Listener::close_connections(std::uint16_t code) {
    std::lock_guard lock(impl_->mutex);
    for (auto& [key, connection] : impl_->live) connection.close_in_background(code);
}

void Listener::push_text_to_all(const std::string& text) {
    std::lock_guard lock(impl_->mutex);
    for (auto& [key, connection] : impl_->live) connection.push_text(text);
}

std::size_t Listener::attempts() const {
    return impl_->attempts.load();
}

std::size_t Listener::connections() const {
    return impl_->connections.load();
}

std::size_t Listener::live_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->live.size();
}

std::optional<ServerConnection> Listener::connection(std::uint64_t id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->live.find(id);
    if (it == impl_->live.end()) return std::nullopt;
    return it->second;
}

}  // namespace zorvan::net
