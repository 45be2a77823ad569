#include "zorvan/rpc_client/connection_core.hpp"

#include "zorvan/net/asio.hpp"

#include <mutex>
#include <shared_mutex>

#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/rpc_connection.hpp"
#include "zorvan/rpc_client/duration_text.hpp"
#include "zorvan/rpc_client/envelope.hpp"

namespace zorvan::rpc_client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

Failure failure(Failure::Kind kind, std::string text = {}) {
    return Failure{kind, std::move(text), 0, {}};
}

// The connection in the slot. Leaving the slot ends it, whatever requests still
// hold a handle to it.
class LiveConnection {
  public:
    LiveConnection(std::uint64_t connection_id, std::shared_ptr<net::RpcConnection> connection)
        : id(connection_id), rpc(std::move(connection)) {}
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;
    ~LiveConnection() { rpc->drop(); }

    const std::uint64_t id;
    const std::shared_ptr<net::RpcConnection> rpc;
};

}  // namespace

// What the manager shares with its connections.
struct ConnectionCore::Shared {
    std::shared_ptr<const Profile> profile;
    std::shared_ptr<spdlog::logger> log;
    mutable std::shared_mutex slot_mutex;  // never held across a suspension
    std::unique_ptr<LiveConnection> slot;

    // Whether the service was reached, as the observer was last told. Unknown until the
    // first connection, so a service that was never reached is not reported lost.
    enum class Reach { Unknown, Up, Down };
    ServiceStateObserver observer;
    std::mutex reach_mutex;  // taken before slot_mutex; held while the observer runs
    std::atomic<Reach> reach{Reach::Unknown};  // changed under reach_mutex

    // With reach_mutex held: records the change and tells the observer about it.
    void reached(bool up, ServiceState down = ServiceState::Lost) {
        const Reach before = reach.load();
        if (up) {
            reach = Reach::Up;
            if (before == Reach::Down) tell(ServiceState::Restored);
        } else if (before == Reach::Up) {
            reach = Reach::Down;
            tell(down);
        }
    }

    // A request on connection id got its reply in time (answered) or none (not). Only
    // the connection in the slot speaks for the service: one that ended or was
    // replaced meanwhile is the business of ended() and connect().
    void heard(std::uint64_t id, bool answered) {
        // Nothing changes while the answers come, so those need no lock.
        if (answered && reach.load() != Reach::Down) return;
        std::lock_guard reach_lock(reach_mutex);
        {
            std::shared_lock lock(slot_mutex);
            if (!slot || slot->id != id) return;
        }
        reached(answered, ServiceState::Stalled);
    }

    // The slot is cleared before the connection's waiting requests fail, so a request
    // can no longer find it once they are gone.
    void ended(std::uint64_t id) {
        std::unique_ptr<LiveConnection> cleared;
        {
            std::lock_guard reach_lock(reach_mutex);
            {
                std::unique_lock lock(slot_mutex);
                if (slot && slot->id == id) cleared = std::move(slot);
            }
            // Only a connection that ended by itself means the service went away; one
            // that was closed or replaced had left the slot already.
            if (cleared) reached(false);
        }
        if (cleared) log->info("Cleared connection {} from manager", id);
    }

  private:
    void tell(ServiceState state) {
        if (!observer) return;
        try {
            observer(state);
        } catch (const std::exception& e) {
            log->error("Service state observer failed: {}", e.what());
        }
    }
};

namespace {

using Shared = ConnectionCore::Shared;

// A reply read strictly: a string id, an error winning over a result.
std::optional<net::RpcReply> reply_of(const nlohmann::json& message) {
    auto reply = read_reply(message);
    if (!reply) return std::nullopt;
    nlohmann::json id = std::move(reply->id);
    switch (reply->kind) {
        case ParsedReply::Kind::Result:
            return net::RpcReply{std::move(id), std::move(reply->result)};
        case ParsedReply::Kind::Error: {
            net::RpcFailure error{net::RpcFailure::Kind::RpcError, std::move(reply->message),
                                  reply->code, {}};
            return net::RpcReply{std::move(id), unexpected(std::move(error))};
        }
        case ParsedReply::Kind::Neither:
            break;
    }
    return net::RpcReply{std::move(id),
                         unexpected(net::RpcFailure{net::RpcFailure::Kind::Neither, {}, 0, {}})};
}

// The connection's options: its bytes, its time limits and its log lines. The hooks
// hold the manager's state weakly, as the manager holds the connection.
net::RpcOptions connection_options(const Settings& settings, const std::shared_ptr<Shared>& shared,
                                   std::uint64_t id) {
    net::RpcOptions options;
    options.writer = net::RpcOptions::Writer::UuidAsGiven;
    options.request_timeout = settings.request_timeout;
    options.ping_interval = settings.ping_interval;
    options.notifications = false;
    // A close from the service can make a write fail just before the reader sees it;
    // the close is then still what ends the connection.
    options.write_failure_grace = std::chrono::seconds(1);
    options.read_reply = reply_of;
    auto log = shared->log;
    auto profile = shared->profile;
    options.on_text = [log, id](std::string_view) {
        log->trace("Received message on connection {}", id);
    };
    options.on_unrecognized = [log, profile](std::string_view text) {
        auto reply = parse_reply(text);
        if (reply) return;
        Failure bad = failure(Failure::Kind::BadReply);
        bad.json = reply.error();
        log->warn("Failed to handle response: {}", zorvan::log_escaped(profile->describe(bad)));
    };
    options.on_written = [log, profile, id](net::RpcWritten frame) {
        if (!profile->trace_writes) return;
        if (frame == net::RpcWritten::Text) {
            log->trace("Sent message on connection {}", id);
        } else {
            log->trace("Sent ping on connection {}", id);
        }
    };
    options.on_control = [log, id](net::ClientControl frame) {
        if (frame == net::ClientControl::Pong) log->trace("Received pong on connection {}", id);
    };
    const auto ping_interval = settings.ping_interval;
    std::weak_ptr<Shared> weak = shared;
    options.on_ending = [log, weak, id, ping_interval](const net::RpcEnd& end) {
        using Kind = net::RpcEnd::Kind;
        switch (end.kind) {
            case Kind::PeerClosed:
                log->info("WebSocket connection {} closed by server", id);
                break;
            case Kind::StreamEnded:
                log->debug("WebSocket stream ended for connection {}", id);
                break;
            case Kind::ReadFailed:
                log->error("WebSocket error on connection {}: {}", id, end.text);
                break;
            case Kind::SendFailed:
                log->error("Failed to send message: {}", end.text);
                break;
            case Kind::PingFailed:
                log->warn("Failed to send ping on connection {}: {}", id, end.text);
                break;
            case Kind::NoPong:
                log->warn("No pong on connection {} within {}; closing it", id,
                          format_duration(ping_interval));
                break;
            case Kind::Closed:
            case Kind::Dropped:
                log->debug("Outbound channel closed for connection {}", id);
                break;
            case Kind::Failed:
                log->error("Connection task {} failed: {}", id, end.text);
                break;
        }
        if (auto manager = weak.lock()) manager->ended(id);
    };
    return options;
}

Failure failure_of(const net::RpcFailure& rpc, bool waited) {
    using Kind = net::RpcFailure::Kind;
    switch (rpc.kind) {
        case Kind::RpcError: {
            Failure error = failure(Failure::Kind::RpcError, rpc.text);
            error.code = rpc.code;
            return error;
        }
        case Kind::Neither:
            return failure(Failure::Kind::Neither);
        case Kind::Timeout:
            return failure(Failure::Kind::ReplyTimeout);
        case Kind::ConnectionLost:
            // A connection that had ended before the request could wait on it.
            return failure(waited ? Failure::Kind::ConnectionLost : Failure::Kind::NotConnected);
        case Kind::SendFailed:
            return failure(Failure::Kind::SendFailed);
        case Kind::BadRequest: {
            Failure bad = failure(Failure::Kind::BadRequest);
            bad.json = describe_json_exception(rpc.text);
            return bad;
        }
    }
    return failure(Failure::Kind::ConnectionLost);
}

asio::awaitable<void> reconnection_loop(std::shared_ptr<ConnectionCore> core, StopSignal stop,
                                        std::shared_ptr<spdlog::logger> log,
                                        std::shared_ptr<const Profile> profile) {
    const auto period = core->settings().reconnect_interval;
    Ticker ticker(period);
    for (;;) {
        bool ticked = co_await ticker.tick(stop);
        if (!ticked || core->is_shut_down()) break;
        if (core->is_connected()) continue;
        if (core->is_connecting()) continue;
        log->debug("Connection lost, attempting reconnect");
        auto connected = co_await core->connect();
        if (connected) {
            log->info(profile->reconnected_text);
            continue;
        }
        if (connected.error().kind == Failure::Kind::Closed) break;
        log->warn("{}{}", profile->reconnect_failed_prefix,
                  zorvan::log_escaped(profile->describe(connected.error())));
        bool rested = co_await sleep_until(steady_clock::now() + period, stop);
        if (!rested) break;
    }
}

}  // namespace

ConnectionCore::ConnectionCore(asio::any_io_executor executor, Settings settings, Profile profile)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      shared_(std::make_shared<Shared>()) {
    shared_->log = zorvan::log::get(profile.log_target);
    shared_->profile = std::make_shared<const Profile>(std::move(profile));
    shared_->observer = settings_.on_service_state;
}

ConnectionCore::~ConnectionCore() {
    // Emptying the slot ends the connection in use.
    reconnect_stop_.stop();
    std::unique_ptr<LiveConnection> dropped;
    std::unique_lock lock(shared_->slot_mutex);
    dropped = std::move(shared_->slot);
}

asio::awaitable<Result<void, Failure>> ConnectionCore::connect() {
    if (shut_down_.load(std::memory_order_acquire))
        co_return unexpected(failure(Failure::Kind::Closed));
    bool expected = false;
    if (!connecting_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        asio::steady_timer step(co_await asio::this_coro::executor);
        while (connecting_.load(std::memory_order_acquire)) {
            step.expires_after(std::chrono::milliseconds(100));
            boost::system::error_code ec;
            co_await step.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return Result<void, Failure>{};
    }
    Result<void, Failure> result;
    try {
        result = co_await establish_connection();
    } catch (const std::exception& e) {
        result = unexpected(failure(Failure::Kind::ConnectFailed, e.what()));
    }
    if (!result && result.error().kind != Failure::Kind::Closed) {
        // The service cannot be reached, unless a connection is still up beside it.
        std::lock_guard reach(shared_->reach_mutex);
        if (!is_connected()) shared_->reached(false);
    }
    connecting_.store(false, std::memory_order_release);
    co_return result;
}

asio::awaitable<Result<void, Failure>> ConnectionCore::establish_connection() {
    auto& log = *shared_->log;
    log.debug("Establishing WebSocket connection to {}", settings_.endpoint);
    net::ClientOptions socket_options;
    socket_options.connect_timeout = settings_.connection_timeout;
    // Host always carries the port, the closing handshake has no limit of its own, and
    // the small requests and replies are not held back.
    socket_options.host_port = net::ClientOptions::HostPort::Always;
    socket_options.close_timeout = std::nullopt;
    socket_options.no_delay = true;
    socket_options.authority_pems = settings_.trusted_authorities;
    auto strand = asio::make_strand(executor_);
    auto opened = co_await asio::co_spawn(
        strand, net::ClientSocket::connect(settings_.endpoint, std::move(socket_options)),
        asio::use_awaitable);
    if (!opened) {
        if (opened.error().timed_out) co_return unexpected(failure(Failure::Kind::ConnectTimeout));
        co_return unexpected(failure(Failure::Kind::ConnectFailed, opened.error().text));
    }
    net::ClientSocket socket = std::move(opened).value();
    if (shut_down_.load(std::memory_order_acquire)) {
        socket.drop();
        co_return unexpected(failure(Failure::Kind::Closed));
    }
    std::uint64_t id = next_connection_id_.fetch_add(1);
    std::unique_ptr<LiveConnection> replaced;
    bool installed = false;
    {
        std::lock_guard reach(shared_->reach_mutex);
        // The observer hears that the service is back before anyone can find the new
        // connection in the slot.
        if (!shut_down_.load(std::memory_order_acquire)) shared_->reached(true);
        std::unique_lock lock(shared_->slot_mutex);
        // Checked under the lock that shutdown() takes after raising the flag, so a
        // connection opened while shutting down is never installed.
        if (!shut_down_.load(std::memory_order_acquire)) {
            // Starting only schedules the connection's tasks.
            auto rpc = net::RpcConnection::start(strand, std::move(socket),
                                                 connection_options(settings_, shared_, id));
            replaced = std::exchange(shared_->slot,
                                     std::make_unique<LiveConnection>(id, std::move(rpc)));
            installed = true;
        }
    }
    replaced.reset();
    if (!installed) {
        socket.drop();
        co_return unexpected(failure(Failure::Kind::Closed));
    }
    log.info("{}{})", shared_->profile->established_prefix, id);
    co_return Result<void, Failure>{};
}

bool ConnectionCore::is_connected() const {
    std::shared_lock lock(shared_->slot_mutex);
    return shared_->slot != nullptr;
}

asio::awaitable<Result<nlohmann::json, Failure>> ConnectionCore::send_request(
    std::string method, nlohmann::ordered_json params) {
    if (shut_down_.load(std::memory_order_acquire))
        co_return unexpected(failure(Failure::Kind::Closed));
    if (!is_connected()) {
        auto connected = co_await connect();
        if (!connected) co_return unexpected(std::move(connected).error());
        // The attempt this one waited for may have met a shutdown.
        if (is_shut_down()) co_return unexpected(failure(Failure::Kind::Closed));
    }

    // The request waits in the table of the connection that carries it.
    std::shared_ptr<net::RpcConnection> rpc;
    std::uint64_t id = 0;
    {
        std::shared_lock lock(shared_->slot_mutex);
        if (shared_->slot) {
            rpc = shared_->slot->rpc;
            id = shared_->slot->id;
        }
    }
    if (!rpc) co_return unexpected(failure(Failure::Kind::NotConnected));
    net::RpcCallOptions call;
    call.id = new_request_id();
    bool waited = false;
    call.on_waiting = [&waited] { waited = true; };
    auto outcome = co_await rpc->call(std::move(method), std::move(params), std::move(call));
    if (outcome) {
        shared_->heard(id, true);
        co_return std::move(*outcome);
    }
    using Kind = net::RpcFailure::Kind;
    const Kind kind = outcome.error().kind;
    // An error reply is an answer too; a reply that never came within the time limit,
    // on a connection that stays open, is a service that stopped answering.
    if (kind == Kind::RpcError || kind == Kind::Neither || kind == Kind::Timeout) {
        shared_->heard(id, kind != Kind::Timeout);
    }
    co_return unexpected(failure_of(outcome.error(), waited));
}

void ConnectionCore::close() {
    std::unique_ptr<LiveConnection> taken;
    {
        std::unique_lock lock(shared_->slot_mutex);
        taken = std::move(shared_->slot);
    }
    if (taken) {
        taken.reset();
        shared_->log->info(shared_->profile->closed_text);
    }
}

void ConnectionCore::shutdown() {
    shut_down_.store(true, std::memory_order_release);
    reconnect_stop_.stop();
    close();
}

bool ConnectionCore::is_connecting() const {
    return connecting_.load(std::memory_order_acquire);
}

bool ConnectionCore::is_shut_down() const {
    return shut_down_.load(std::memory_order_acquire);
}

void ConnectionCore::start_reconnection_task() {
    asio::co_spawn(
        asio::make_strand(executor_),
        reconnection_loop(shared_from_this(), reconnect_stop_, shared_->log, shared_->profile),
        asio::detached);
}

std::optional<std::uint64_t> ConnectionCore::connection_id() const {
    std::shared_lock lock(shared_->slot_mutex);
    if (!shared_->slot) return std::nullopt;
    return shared_->slot->id;
}

std::size_t ConnectionCore::pending_requests() const {
    std::shared_ptr<net::RpcConnection> rpc;
    {
        std::shared_lock lock(shared_->slot_mutex);
        if (shared_->slot) rpc = shared_->slot->rpc;
    }
    return rpc ? rpc->pending_requests() : 0;
}

}  // namespace zorvan::rpc_client
