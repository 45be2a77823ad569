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
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "crypto.hpp"
#include "server/replies.hpp"
#include "zorvan/common/bounded_json.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/descriptor_limit.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/listener.hpp"
#include "zorvan/net/runtime.hpp"

namespace accountd::server {

namespace asio = boost::asio;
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

// An address and port in their usual text form, an IPv6 address in square brackets.
std::string endpoint_text(const tcp::endpoint& endpoint) {
    const std::string host = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" +
           std::to_string(endpoint.port());
}

std::string peer_text(const zorvan::net::Peer& peer) {
    error_code ec;
    const auto address = asio::ip::make_address(peer.address, ec);
    if (ec) return peer.address + ":" + std::to_string(peer.port);
    return endpoint_text(tcp::endpoint(address, peer.port));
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

// Descriptors kept for everything but connections: the store's database files, the
// capability client's connection, the logs, and what the runtime opens later.
constexpr std::size_t kSpareDescriptors = 64;

// The configured connection limit, lowered (with a warning) to what the descriptor limit
// leaves room for: one connection past it could be neither served nor refused.
std::size_t connection_limit(const ServerConfig& limits) {
    const std::size_t room =
        std::max<std::size_t>(1, zorvan::net::descriptors_left(kSpareDescriptors));
    if (limits.max_connections <= room) return limits.max_connections;
    server_log()->warn(
        "max_connections {} lowered to {}: the limit of {} open files leaves room for no more",
        limits.max_connections, room, zorvan::net::descriptor_limit());
    return room;
}

zorvan::net::Listener::Options listener_options(const tcp::endpoint& endpoint,
                                                const ServerConfig& limits,
                                                std::size_t max_connections) {
    zorvan::net::Listener::Options options;
    options.address = endpoint.address().to_string();
    options.port = endpoint.port();
    options.threads = zorvan::net::usable_cores();
    options.handshake_timeout = configured_seconds(limits.handshake_timeout_secs);
    options.message_timeout = configured_seconds(limits.message_timeout_secs);
    options.max_connections = max_connections;
    options.max_message_bytes = limits.max_message_bytes;
    // A browser page from elsewhere must not reach the service with its user's network
    // position.
    options.allowed_origins = limits.allowed_origins;
    options.auto_fragment = false;  // each reply leaves as one frame
    options.websocket_accept_refusal = true;
    options.accept_retry_delay = kAcceptRetryDelay;
    options.on_connection = [](const zorvan::net::Peer& peer) {
        server_log()->info("New connection from {}", peer_text(peer));
    };
    // Told once when reached and once when clear again, with the count between: a client
    // that keeps reconnecting past the limit cannot fill the log.
    options.on_limit_reached = [](const zorvan::net::Peer& peer, std::size_t limit) {
        server_log()->warn("Connection limit of {} reached; closing connection from {}", limit,
                           peer_text(peer));
    };
    options.on_limit_cleared = [](std::size_t refused, std::size_t limit) {
        server_log()->warn("Connection limit of {} cleared; {} {} refused while it was reached",
                           limit, refused, refused == 1 ? "connection" : "connections");
    };
    options.on_handshake_failure = [](const std::string& reason) {
        server_log()->error("Connection error: {}", handshake_failure(reason).to_string());
    };
    options.on_accept_failure = [](const std::string& reason) {
        server_log()->error("Accept failed: {}", reason);
    };
    options.on_out_of_descriptors = [](const std::string& reason) {
        server_log()->error(
            "Accept failed: {}; refusing new connections until descriptors are free", reason);
    };
    return options;
}

// The reason a failed start gives, without the listener's own wording around it.
std::string bind_reason(const std::string& error) {
    const auto separator = error.rfind(": ");
    return separator == std::string::npos ? error : error.substr(separator + 2);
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

    // Made first: as the first I/O object of its io_context it can be what opens the
    // reactor's descriptors, and nothing may fail once "listening" has been told.
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());

    auto resolved = co_await resolve_address(address);
    if (!resolved) co_return bind_failure(resolved.error());

    std::unique_ptr<zorvan::net::Listener> listener;
    tcp::endpoint bound;
    std::string reason = "could not resolve to any address";
    const std::size_t max_connections = connection_limit(manager.config.server);
    for (const tcp::endpoint& endpoint : *resolved) {
        auto started = zorvan::net::Listener::start(
            listener_options(endpoint, manager.config.server, max_connections));
        if (!started) {
            reason = bind_reason(started.error());
            continue;
        }
        listener = std::move(started).value();
        bound = tcp::endpoint(endpoint.address(), listener->port());
        break;
    }
    if (!listener) co_return bind_failure(reason);

    // Every path is served alike.
    listener->route_websocket("*", [manager](zorvan::net::ServerConnection connection) {
        return serve_connection(std::move(connection), manager);
    });

    // The address bound, not the text asked for: port 0 names the port the system chose.
    server_log()->info("User Manager WebSocket server listening on {}", endpoint_text(bound));
    if (on_listening) on_listening(bound);

    // Serves until this task is abandoned; the listener and its connections go with it.
    error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return VoidResult{};
}

asio::awaitable<void> serve_connection(zorvan::net::ServerConnection connection,
                                       UserManager manager) {
    const ServerConfig& limits = manager.config.server;
    const std::string id = new_uuid_v4();
    auto log = server_log();
    log->info("WebSocket connection established: {}", id);

    // Pings are answered inside the read with a pong of the same payload; a message over
    // the size limit is answered with close code 1009 there.
    for (;;) {
        zorvan::net::WsIncoming incoming = co_await connection.read();
        using Kind = zorvan::net::WsIncoming::Kind;
        if (incoming.kind == Kind::Closed) {
            log->info("Connection {} closed by client", id);
            break;
        }
        if (incoming.kind == Kind::Ended) break;
        if (incoming.kind == Kind::Error) {
            if (incoming.data == zorvan::net::kMessageTimedOut) {
                log->error("WebSocket error: message not completed within {} s",
                           configured_seconds(limits.message_timeout_secs).count());
            } else {
                log->error("WebSocket error: {}", incoming.data);
            }
            break;
        }
        if (incoming.kind != Kind::Text) continue;

        std::string reply = co_await handle_message(incoming.data, manager);
        auto sent = co_await connection.send_text(std::move(reply));
        if (!sent) {
            log->error("Failed to send response: {}", sent.error());
            break;
        }
    }
    log->info("Connection {} closed", id);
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
        // The client sees only the reply; the cause of a failed store call belongs in the
        // log as well. The method is one of the table's names, the text the database's.
        if (error.kind() == UserError::Kind::StorageError) {
            server_log()->error("Request {} failed: {}",
                                zorvan::log_escaped(method_member->get_ref<const std::string&>()),
                                zorvan::log_escaped(error.to_string()));
        }
        co_return error_response(std::move(id), error.code(), error.to_string());
    }
    co_return success_response(std::move(id), std::move(outcome->value()));
}

}  // namespace accountd::server
