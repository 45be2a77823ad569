/*
 * Runs a WebSocket server on a Runtime of its own. accept_loop() takes sockets and spawns one
 * serve_connection() task for each that is not reset; the task does the upgrade, registers the
 * connection, runs the handler and drops the connection. The registry lets other threads drop,
 * reset or close whatever is live. The server object and its tasks share one Impl, and destroying
 * the server stops the runtime and waits for its threads.
 */
#include "zorvan/net/ws_server.hpp"

#include "zorvan/net/asio.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "ws_accept.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/runtime.hpp"

namespace zorvan::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The mutex guards stopping, live and next_key; the refusal mode and the counters are atomic. The
// options, handler and port are set before the accept loop is spawned and only read afterwards, so
// they need no lock.
struct WsServer::Impl {
    Options options;
    Handler handler;
    std::uint16_t port = 0;
    std::atomic<Refusal> refusal{Refusal::None};
    std::atomic<std::size_t> attempts{0};
    std::atomic<std::size_t> connections{0};

    mutable std::mutex mutex;
    bool stopping = false;  // no connection is registered once the server goes
    std::map<std::uint64_t, WsConnection> live;
    std::uint64_t next_key = 0;
};

namespace {

asio::awaitable<void> serve_connection(std::shared_ptr<WsServer::Impl> impl, tcp::socket socket) {
    // Decline comes before the path check, so a wrong path also gets 503 then. The query is cut
    // off before comparing: "/feed?x=1" matches "/feed". An empty configured path accepts any
    // target.
    auto decide = [impl](std::string_view target) -> unsigned {
        if (impl->refusal.load() == WsServer::Refusal::Decline) return 503;
        if (!impl->options.path.empty()) {
            std::string_view path = target.substr(0, target.find('?'));
            if (path != impl->options.path) return 404;
        }
        return 0;
    };
    auto accepted = co_await detail::accept_ws(std::move(socket), decide, impl->options.ws);
    if (!accepted) co_return;
    // Counts completed upgrades and never goes down, unlike the size of live.
    impl->connections.fetch_add(1);
    std::uint64_t key;
    {
        std::lock_guard lock(impl->mutex);
        // Checked under the same lock as the insertion, so nothing can enter live after the
        // destructor has cleared it.
        if (impl->stopping) co_return;
        key = impl->next_key++;
        impl->live.emplace(key, *accepted);
    }
    try {
        co_await impl->handler(*accepted);
    } catch (const std::exception& e) {
        zorvan::log::get("zorvan::net::ws_server")
            ->error("Connection handler failed: {}", e.what());
    }
    {
        std::lock_guard lock(impl->mutex);
        impl->live.erase(key);
    }
    // This closes the socket without a close frame, so a handler that wants a closing handshake
    // has to do it before it returns.
    accepted->drop();
}

asio::awaitable<void> accept_loop(std::shared_ptr<WsServer::Impl> impl, asio::io_context& io,
                                  tcp::acceptor acceptor) {
    for (;;) {
        error_code ec;
        // Each socket gets its own strand, so the handlers of one connection do not run at the
        // same time even with several worker threads.
        tcp::socket socket = co_await acceptor.async_accept(
            asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            // Out of descriptors or the like: give the system a moment.
            asio::steady_timer pause(io, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Counted before the refusal check, so connections that are reset count as attempts too.
        impl->attempts.fetch_add(1);
        if (impl->refusal.load() == WsServer::Refusal::Reset) {
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            socket.close(ec);
            continue;
        }
        // Taken before the call below, because the socket may be moved from before the other
        // arguments are evaluated.
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(impl, std::move(socket)), asio::detached);
    }
}

}  // namespace

Result<std::unique_ptr<WsServer>, std::string> WsServer::start(Options options, Handler handler) {
    // The thread count is read here, before options is moved into impl.
    auto runtime = std::make_unique<Runtime>(options.threads);
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->handler = std::move(handler);

    error_code ec;
    auto address = asio::ip::make_address(impl->options.address, ec);
    if (ec)
        return unexpected("invalid listen address " + impl->options.address + ": " + ec.message());
    tcp::endpoint endpoint(address, impl->options.port);
    // Declared after runtime, so on an early return the acceptor is destroyed before the
    // io_context it uses.
    tcp::acceptor acceptor(runtime->io_context());
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec still holds the first failure
    // when the message is built.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return unexpected("cannot listen on " + impl->options.address + ":" +
                          std::to_string(impl->options.port) + ": " + ec.message());
    }
    // Read back from the socket because a configured port of 0 lets the system choose one.
    impl->port = acceptor.local_endpoint().port();
    asio::co_spawn(runtime->io_context(),
                   accept_loop(impl, runtime->io_context(), std::move(acceptor)), asio::detached);
    return std::unique_ptr<WsServer>(new WsServer(std::move(runtime), std::move(impl)));
}

WsServer::WsServer(std::unique_ptr<Runtime> runtime, std::shared_ptr<Impl> impl)
    : runtime_(std::move(runtime)), impl_(std::move(impl)) {}

WsServer::~WsServer() {
    // Only the tasks may own sockets when the io_context goes: stopping the runtime
    // then abandons the acceptor and every connection with their tasks.
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->live.clear();
    }
    // This joins the workers, so the lock must be released first: a task in serve_connection() may
    // be waiting for the mutex, and the join would never end.
    runtime_.reset();
}

std::uint16_t WsServer::port() const {
    return impl_->port;
}

void WsServer::set_refusal(Refusal refusal) {
    impl_->refusal.store(refusal);
}

// drop() only posts work, so the lock is held briefly. Entries leave live later, when each handler
// has returned.
void WsServer::drop_connections() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [key, connection] : impl_->live) connection.drop();
}

void WsServer::reset_connections() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [key, connection] : impl_->live) connection.reset();
}

void WsServer::close_connections() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [key, connection] : impl_->live) connection.close_in_background();
}

std::size_t WsServer::attempts() const {
    return impl_->attempts.load();
}
std::size_t WsServer::connections() const {
    return impl_->connections.load();
}

std::size_t WsServer::live_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->live.size();
}

}  // namespace zorvan::net
