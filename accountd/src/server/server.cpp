#include "server/server.hpp"

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "crypto.hpp"
#include "server/replies.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/common/bounded_json.hpp"
#include "zorvan/common/logging.hpp"

namespace accountd::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using VoidResult = zorvan::Result<void, UserError>;

// How long the accept loop rests after a failed accept, so that a persistent failure
// (no file descriptors left, say) does not spin.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

std::shared_ptr<spdlog::logger> server_log() {
    return zorvan::log::get("accountd::server");
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    std::string host = address.to_string();
    if (address.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(endpoint.port());
}

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
    std::uint16_t port = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, port);
    if (text.empty() || ec != std::errc{} || end != last) return std::nullopt;
    return port;
}

// "1.2.3.4:80" or "[::1]:80"; anything else is a name for the resolver.
std::optional<tcp::endpoint> parse_literal(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        error_code ec;
        const auto address = asio::ip::make_address_v6(std::string(host), ec);
        const auto number = parse_port_number(port);
        if (ec || !number) return std::nullopt;
        return tcp::endpoint(address, *number);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    error_code ec;
    const auto address = asio::ip::make_address_v4(std::string(host), ec);
    const auto number = parse_port_number(port);
    if (ec || !number) return std::nullopt;
    return tcp::endpoint(address, *number);
}

// The socket addresses of the address text, in the resolver's order; or the reason why
// there are none.
asio::awaitable<zorvan::Result<std::vector<tcp::endpoint>, std::string>> resolve_address(
    const std::string& address) {
    using Failure = zorvan::Unexpected<std::string>;
    std::vector<tcp::endpoint> endpoints;
    if (auto literal = parse_literal(address)) {
        endpoints.push_back(*literal);
        co_return endpoints;
    }
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return Failure("invalid socket address");
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (!parse_port_number(port)) co_return Failure("invalid port value");

    // Asio runs the system resolver on a thread of its own, so a slow lookup blocks no
    // worker thread.
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    error_code ec;
    auto results = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Failure(ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

// One open connection, counted against the limit for as long as this lives.
class ConnectionSlot {
  public:
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::uint32_t>> open)
        : open_(std::move(open)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept : open_(std::move(other.open_)) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (open_) open_->fetch_sub(1);
    }

  private:
    std::shared_ptr<std::atomic<std::uint32_t>> open_;
};

asio::awaitable<void> connection_task(tcp::socket socket, UserManager manager,
                                      ConnectionSlot slot) {
    const ConnectionSlot held = std::move(slot);
    auto served = co_await handle_connection(std::move(socket), std::move(manager));
    if (!served) server_log()->error("Connection error: {}", served.error().to_string());
}

void report_unexpected(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        server_log()->error("Connection error: {}", e.what());
    } catch (...) {
        server_log()->error("Connection error: unknown exception");
    }
}

bool origin_allowed(const http::request<http::empty_body>& request,
                    const std::vector<std::string>& allowed) {
    auto [first, last] = request.equal_range(http::field::origin);
    for (auto it = first; it != last; ++it) {
        const beast::string_view origin = it->value();
        bool listed = false;
        for (const auto& entry : allowed) {
            if (origin == beast::string_view(entry.data(), entry.size())) listed = true;
        }
        if (!listed) return false;
    }
    return true;
}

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
            if (header_have_ >= 2 && header_have_ == header_size()) end_header();
        }
    }

    bool in_message() const { return header_have_ > 0 || payload_left_ > 0 || fragmented_; }

  private:
    // Both sizes follow from the second byte: the length code and the mask bit.
    std::size_t header_size() const {
        const unsigned length_code = header_[1] & 0x7Fu;
        const std::size_t extended = length_code == 126 ? 2 : length_code == 127 ? 8 : 0;
        const std::size_t mask = (header_[1] & 0x80u) != 0 ? 4 : 0;
        return 2 + extended + mask;
    }

    void end_header() {
        const unsigned length_code = header_[1] & 0x7Fu;
        std::uint64_t length = length_code;
        if (length_code >= 126) {
            const std::size_t bytes = length_code == 126 ? 2 : 8;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header_[2 + i];
        }
        const unsigned opcode = header_[0] & 0x0Fu;
        const bool final_frame = (header_[0] & 0x80u) != 0;
        // Control frames may come between the fragments of a message and change nothing.
        if (opcode < 8) fragmented_ = !final_frame;
        payload_left_ = length;
        header_have_ = 0;
    }

    std::array<unsigned char, 14> header_{};
    std::size_t header_have_ = 0;
    std::uint64_t payload_left_ = 0;
    bool fragmented_ = false;
};

// The transport under the WebSocket layer. While a message is arriving the transport is
// held to a deadline that starts with the message's first byte; between messages the
// wait for the next one is unbounded, as an open connection has no idle time-out.
class MessageDeadlineStream {
  public:
    using executor_type = beast::tcp_stream::executor_type;

    explicit MessageDeadlineStream(tcp::socket socket) : next_(std::move(socket)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    beast::tcp_stream& next_layer() noexcept { return next_; }
    const beast::tcp_stream& next_layer() const noexcept { return next_; }

    // From now on every message must be complete within limit of its first byte.
    void bound_messages(std::chrono::seconds limit) { limit_ = limit; }
    // The caller sets the transport's deadline itself from now on.
    void stop_bounding() { limit_.reset(); }

    template <typename MutableBuffers, typename Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return asio::async_compose<Handler, void(error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, handler, next_);
    }

    template <typename ConstBuffers, typename Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    template <typename MutableBuffers>
    struct ReadOp {
        MessageDeadlineStream& stream;
        MutableBuffers buffers;
        bool started = false;

        template <typename Self>
        void operator()(Self& self, error_code ec = {}, std::size_t got = 0) {
            if (!started) {
                started = true;
                stream.next_.async_read_some(buffers, std::move(self));
                return;
            }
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
        if (in_message && !was_in_message) next_.expires_after(*limit_);
        if (!in_message && was_in_message) next_.expires_never();
    }

    beast::tcp_stream next_;
    FrameTracker frames_;
    std::optional<std::chrono::seconds> limit_;
};

// The WebSocket layer closes the connection through this; the server uses only its
// asynchronous operations.
template <typename Handler>
void async_teardown(beast::role_type role, MessageDeadlineStream& stream, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WebSocket = websocket::stream<MessageDeadlineStream>;

enum class ReadOutcome { Message, TooBig, Failed };

// How much of a message one read takes at most.
constexpr std::size_t kReadChunk = 64 * 1024;

// One whole message into buffer, or TooBig as soon as it exceeds limit bytes (the rest
// is left unread), or Failed with ec set.
asio::awaitable<ReadOutcome> read_message(WebSocket& ws, beast::flat_buffer& buffer,
                                          std::uint64_t limit, error_code& ec) {
    buffer.clear();
    for (;;) {
        // One byte beyond the limit is enough to know the message is too big.
        const std::uint64_t remaining = limit - buffer.size();
        const std::size_t room =
            remaining >= kReadChunk ? kReadChunk : static_cast<std::size_t>(remaining) + 1;
        auto space = buffer.prepare(room);
        const std::size_t got =
            co_await ws.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(got);
        if (ec) co_return ReadOutcome::Failed;
        if (buffer.size() > limit) co_return ReadOutcome::TooBig;
        if (ws.is_message_done()) co_return ReadOutcome::Message;
    }
}

// A configured number of seconds as a timer duration; absurd values are held to a year
// so that the deadline cannot overflow.
std::chrono::seconds configured_seconds(std::uint64_t seconds) {
    constexpr std::uint64_t kYear = 365ull * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kYear)));
}

UserError handshake_failure(const std::string& reason) {
    return UserError::internal("WebSocket handshake failed: " + reason);
}

}  // namespace

asio::awaitable<VoidResult> start(std::string address, UserManager manager) {
    std::function<void(const tcp::endpoint&)> on_listening;
    co_return co_await start_listening(std::move(address), std::move(manager),
                                       std::move(on_listening));
}

asio::awaitable<VoidResult> start_listening(
    std::string address, UserManager manager,
    std::function<void(const tcp::endpoint&)> on_listening) {
    using Failure = zorvan::Unexpected<UserError>;
    auto bind_failure = [&address](const std::string& reason) {
        return Failure(UserError::internal("Failed to bind to " + address + ": " + reason));
    };

    auto resolved = co_await resolve_address(address);
    if (!resolved) co_return bind_failure(resolved.error());

    auto executor = co_await asio::this_coro::executor;
    std::optional<tcp::acceptor> acceptor;
    std::string reason = "could not resolve to any address";
    for (const tcp::endpoint& endpoint : *resolved) {
        tcp::acceptor candidate(executor);
        error_code ec;
        candidate.open(endpoint.protocol(), ec);
        if (!ec) candidate.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) candidate.bind(endpoint, ec);
        if (!ec) candidate.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            reason = ec.message();
            continue;
        }
        acceptor.emplace(std::move(candidate));
        break;
    }
    if (!acceptor) co_return bind_failure(reason);

    auto log = server_log();
    log->info("User Manager WebSocket server listening on {}", address);
    if (on_listening) {
        error_code ec;
        const tcp::endpoint local = acceptor->local_endpoint(ec);
        on_listening(local);
    }

    const std::uint32_t limit = manager.config.server.max_connections;
    auto open = std::make_shared<std::atomic<std::uint32_t>>(0);
    asio::steady_timer pause(executor);
    for (;;) {
        // Each connection gets a strand of its own: its coroutine and Beast's timer
        // and socket handlers then never run at the same time on two worker threads.
        tcp::socket socket(asio::make_strand(executor));
        tcp::endpoint peer;
        error_code ec;
        co_await acceptor->async_accept(socket, peer,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) break;
        if (ec) {
            // Out of descriptors or a connection reset before it was taken: neither is a
            // reason to stop serving the clients that come next.
            log->error("Accept failed: {}", ec.message());
            pause.expires_after(kAcceptRetryDelay);
            error_code wait_ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
            continue;
        }
        const std::string peer_text = endpoint_text(peer);
        log->info("New connection from {}", peer_text);
        if (open->fetch_add(1) >= limit) {
            open->fetch_sub(1);
            log->warn("Connection limit of {} reached; closing connection from {}", limit,
                      peer_text);
            error_code close_ec;
            socket.close(close_ec);
            continue;
        }
        ConnectionSlot slot(open);
        UserManager clone = manager;
        auto connection_executor = socket.get_executor();
        asio::co_spawn(connection_executor,
                       connection_task(std::move(socket), std::move(clone), std::move(slot)),
                       report_unexpected);
    }
    error_code ec;
    acceptor->close(ec);
    co_return VoidResult{};
}

asio::awaitable<VoidResult> handle_connection(tcp::socket socket, UserManager manager) {
    using Failure = zorvan::Unexpected<UserError>;
    const ServerConfig& limits = manager.config.server;
    WebSocket ws(std::move(socket));
    beast::tcp_stream& transport = beast::get_lowest_layer(ws);

    // The upgrade request is read here rather than inside the WebSocket accept so that
    // its Origin can be checked: a browser page from elsewhere must not reach the
    // service with its user's network position.
    transport.expires_after(configured_seconds(limits.handshake_timeout_secs));
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    error_code ec;
    co_await http::async_read(transport, buffer, request,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Failure(handshake_failure(ec.message()));

    if (websocket::is_upgrade(request) && !origin_allowed(request, limits.allowed_origins)) {
        http::response<http::string_body> refusal{http::status::forbidden, request.version()};
        refusal.set(http::field::content_type, "text/plain");
        refusal.body() = "Origin not allowed\n";
        refusal.keep_alive(false);
        refusal.prepare_payload();
        error_code write_ec;
        co_await http::async_write(transport, refusal,
                                   asio::redirect_error(asio::use_awaitable, write_ec));
        transport.socket().shutdown(tcp::socket::shutdown_both, write_ec);
        co_return Failure(handshake_failure("Origin not allowed"));
    }

    // Beast answers a request that is no valid upgrade with its own refusal.
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Failure(handshake_failure(ec.message()));
    // An open connection has no idle time-out, but a message that has begun must end.
    transport.expires_never();
    const std::chrono::seconds message_limit = configured_seconds(limits.message_timeout_secs);
    ws.next_layer().bound_messages(message_limit);

    // The size limit is enforced by read_message below, not by Beast, whose own
    // refusal can reset the connection before the client has read the close frame.
    ws.read_message_max(0);
    ws.auto_fragment(false);  // each reply leaves as one frame

    const std::string id = new_uuid_v4();
    auto log = server_log();
    log->info("WebSocket connection established: {}", id);

    // Pings are answered by Beast inside the read with a pong of the same payload.
    beast::flat_buffer message;
    for (;;) {
        const ReadOutcome outcome =
            co_await read_message(ws, message, limits.max_message_bytes, ec);
        if (outcome == ReadOutcome::TooBig) {
            const error_code too_big = websocket::error::message_too_big;
            log->error("WebSocket error: {}", too_big.message());
            // The close handshake reads past the rest of the message; a client that
            // never answers it is cut off after the handshake's time limit.
            ws.next_layer().stop_bounding();
            transport.expires_after(configured_seconds(limits.handshake_timeout_secs));
            const websocket::close_reason reason(websocket::close_code::too_big);
            error_code close_ec;
            co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, close_ec));
            break;
        }
        if (ec == websocket::error::closed) {
            log->info("Connection {} closed by client", id);
            break;
        }
        if (ec == asio::error::eof || ec == http::error::end_of_stream) break;
        if (ec == beast::error::timeout) {
            log->error("WebSocket error: message not completed within {} s", message_limit.count());
            break;
        }
        if (ec) {
            log->error("WebSocket error: {}", ec.message());
            break;
        }
        if (!ws.got_text()) continue;

        const std::string_view text(static_cast<const char*>(message.data().data()),
                                    message.size());
        const std::string reply = co_await handle_message(text, manager);
        ws.text(true);
        co_await ws.async_write(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            log->error("Failed to send response: {}", ec.message());
            break;
        }
    }
    log->info("Connection {} closed", id);
    co_return VoidResult{};
}

asio::awaitable<std::string> handle_message(std::string_view text, const UserManager& manager) {
    // Nesting is bounded while reading: a value nested a million levels deep would
    // exhaust a worker thread's stack when it is copied or written.
    auto parsed = zorvan::parse_json_bounded(text);
    if (!parsed) {
        co_return error_response(nullptr, zorvan::net::json_rpc::kParseError,
                                 "Parse error: " + parsed.error().description);
    }
    nlohmann::json request = std::move(*parsed);

    nlohmann::json id = nullptr;
    if (request.is_object()) {
        if (auto found = request.find("id"); found != request.end()) id = *found;
    }
    const nlohmann::json* method_member = nullptr;
    if (request.is_object()) {
        if (auto found = request.find("method"); found != request.end()) method_member = &*found;
    }
    if (method_member == nullptr || !method_member->is_string()) {
        co_return error_response(std::move(id), zorvan::net::json_rpc::kInvalidRequest,
                                 "Missing method field");
    }
    std::string method = method_member->get<std::string>();
    nlohmann::json params = nullptr;
    if (auto found = request.find("params"); found != request.end()) params = *found;

    std::optional<zorvan::Result<nlohmann::json, UserError>> outcome;
    try {
        auto result = co_await dispatch(manager, std::move(method), std::move(params));
        outcome.emplace(std::move(result));
    } catch (const std::exception& e) {
        // Every request gets its reply, even when an operation breaks its contract.
        outcome.emplace(zorvan::unexpected(UserError::internal(e.what())));
    }
    if (!*outcome) {
        const UserError& error = outcome->error();
        co_return error_response(std::move(id), error.code(), error.to_string());
    }
    co_return success_response(std::move(id), std::move(outcome->value()));
}

}  // namespace accountd::server
