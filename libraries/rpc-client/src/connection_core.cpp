#include "zorvan/rpc_client/connection_core.hpp"

#include "zorvan/net/asio.hpp"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "zorvan/common/logging.hpp"
#include "zorvan/net/async.hpp"
#include "zorvan/net/channel.hpp"
#include "zorvan/rpc_client/duration_text.hpp"
#include "zorvan/rpc_client/envelope.hpp"
#include "zorvan/rpc_client/rpc_socket.hpp"

namespace zorvan::rpc_client {

namespace asio = boost::asio;
using Outcome = Result<nlohmann::json, Failure>;
using std::chrono::steady_clock;

namespace {

Failure failure(Failure::Kind kind, std::string text = {}) {
    return Failure{kind, std::move(text), 0, {}};
}

// One request's reply channel: exactly one outcome, or none when the sender goes.
struct ReplyState {
    std::mutex mutex;
    std::optional<Outcome> outcome;
    bool sender_gone = false;
    bool timed_out = false;
    net::Notifier wake;
};

class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
    ReplySender(ReplySender&& other) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { release(); }

    // Hands the outcome over; a waiter that has gone simply never reads it.
    void send(Outcome outcome) && {
        auto state = std::move(state_);
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            state->outcome.emplace(std::move(outcome));
        }
        state->wake.notify();
    }

  private:
    void release() {
        auto state = std::move(state_);
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            state->sender_gone = true;
        }
        state->wake.notify();
    }

    std::shared_ptr<ReplyState> state_;
};

}  // namespace

// The requests that wait for a reply on one connection. Once the connection has
// ended the table is closed: nothing more can wait on it.
class PendingRequests {
  public:
    // False when the connection has already ended.
    bool insert(const std::string& id, ReplySender sender) {
        std::optional<ReplySender> replaced;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            auto [it, inserted] = waiting_.try_emplace(id, std::move(sender));
            if (!inserted) {
                replaced.emplace(std::move(it->second));
                it->second = std::move(sender);
            }
        }
        return true;  // a replaced sender is dropped here, outside the lock
    }

    std::optional<ReplySender> take(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto it = waiting_.find(id);
        if (it == waiting_.end()) return std::nullopt;
        ReplySender sender = std::move(it->second);
        waiting_.erase(it);
        return sender;
    }

    std::vector<ReplySender> close_and_take_all() {
        std::vector<ReplySender> out;
        std::lock_guard lock(mutex_);
        closed_ = true;
        out.reserve(waiting_.size());
        for (auto& [id, sender] : waiting_) out.push_back(std::move(sender));
        waiting_.clear();
        return out;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

  private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::unordered_map<std::string, ReplySender> waiting_;
};

namespace {

struct LiveConnection {
    std::uint64_t id;
    net::Sender<std::string> sender;  // the only sender once the connection is installed
    std::shared_ptr<PendingRequests> pending;
};

// Reads one frame of the socket at a time and waits until the connection task has
// handled it; pongs are counted as they arrive.
struct ReaderState {
    std::optional<SocketEvent> item;
    net::Notifier resume;
    bool stop = false;
    std::uint64_t pongs = 0;
};

struct PingState {
    std::uint64_t due = 0;
    StopSignal stop;
};

bool ends_stream(const SocketEvent& event) {
    return event.kind == SocketEvent::Kind::Closed || event.kind == SocketEvent::Kind::Ended ||
           event.kind == SocketEvent::Kind::Error;
}

}  // namespace

// What the manager shares with its connection tasks.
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
    Reach reach = Reach::Unknown;

    // With reach_mutex held: records the change and tells the observer about it.
    void reached(bool up) {
        const Reach before = reach;
        if (up) {
            reach = Reach::Up;
            if (before == Reach::Down) tell(ServiceState::Restored);
        } else if (before == Reach::Up) {
            reach = Reach::Down;
            tell(ServiceState::Lost);
        }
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

// Hands the text of one frame to the request it answers.
Result<void, Failure> handle_response(std::string_view text, PendingRequests& pending) {
    auto reply = parse_reply(text);
    if (!reply) {
        Failure bad = failure(Failure::Kind::BadReply);
        bad.json = reply.error();
        return unexpected(std::move(bad));
    }
    auto sender = pending.take(reply->id);
    if (!sender) return {};  // nobody waits for it (any more)
    switch (reply->kind) {
        case ParsedReply::Kind::Error: {
            Failure error = failure(Failure::Kind::RpcError, std::move(reply->message));
            error.code = reply->code;
            std::move(*sender).send(unexpected(std::move(error)));
            break;
        }
        case ParsedReply::Kind::Result:
            std::move(*sender).send(std::move(reply->result));
            break;
        case ParsedReply::Kind::Neither:
            std::move(*sender).send(unexpected(failure(Failure::Kind::Neither)));
            break;
    }
    return {};
}

asio::awaitable<void> read_loop(RpcSocket socket, std::shared_ptr<ReaderState> reader,
                                net::Notifier wake) {
    for (;;) {
        SocketEvent event = co_await socket.read();
        if (reader->stop) co_return;
        bool last = ends_stream(event);
        reader->item = std::move(event);
        wake.notify();
        if (last) co_return;
        co_await net::async_wait(reader->resume);
        if (reader->stop) co_return;
    }
}

asio::awaitable<void> ping_ticker(std::shared_ptr<PingState> ping, net::Notifier wake,
                                  std::chrono::nanoseconds period) {
    Ticker ticker(period);
    for (;;) {
        bool ticked = co_await ticker.tick(ping->stop);
        if (!ticked) break;
        ++ping->due;
        wake.notify();
    }
}

// The only code that writes to or reads from the socket of one connection. All of
// it, the reader and the ping ticker run on the connection's strand.
class ConnectionTask {
  public:
    ConnectionTask(std::shared_ptr<Shared> shared, std::shared_ptr<PendingRequests> pending,
                   RpcSocket socket, net::Receiver<std::string> outbound, std::uint64_t id,
                   std::chrono::nanoseconds ping_interval)
        : shared_(std::move(shared)),
          pending_(std::move(pending)),
          socket_(std::move(socket)),
          outbound_(std::move(outbound)),
          id_(id),
          ping_interval_(ping_interval),
          log_(*shared_->log),
          profile_(*shared_->profile) {}

    asio::awaitable<void> run() {
        auto executor = co_await asio::this_coro::executor;
        auto reader = std::make_shared<ReaderState>();
        auto ping = std::make_shared<PingState>();
        socket_.on_pong([reader, wake = wake_] {
            ++reader->pongs;
            wake.notify();
        });
        asio::co_spawn(executor, read_loop(socket_, reader, wake_), asio::detached);
        asio::co_spawn(executor, ping_ticker(ping, wake_, ping_interval_), asio::detached);
        try {
            co_await serve(*reader, *ping);
        } catch (const std::exception& e) {
            log_.error("Connection task {} failed: {}", id_, e.what());
        }
        finish();
        reader->stop = true;
        reader->resume.notify();
        ping->stop.stop();
        socket_.drop();
    }

  private:
    asio::awaitable<void> serve(ReaderState& reader, PingState& ping) {
        std::uint64_t pongs_seen = 0;
        std::optional<steady_clock::time_point> unanswered_since;
        std::size_t first = 0;
        bool open = true;
        while (open) {
            for (; pongs_seen < reader.pongs; ++pongs_seen) {
                log_.trace("Received pong on connection {}", id_);
                unanswered_since.reset();
            }
            bool handled = false;
            // No source goes first twice in a row, so none can starve the others.
            for (std::size_t i = 0; i < 3 && !handled && open; ++i) {
                switch ((first + i) % 3) {
                    case 0: {
                        std::optional<std::string> message;
                        auto status = outbound_.pop_or_wait(message, &wake_);
                        if (status == net::PopStatus::Received) {
                            handled = true;
                            open = co_await write(std::move(*message));
                        } else if (status == net::PopStatus::Disconnected) {
                            handled = true;
                            log_.debug("Outbound channel closed for connection {}", id_);
                            open = false;
                        }
                        break;
                    }
                    case 1:
                        if (reader.item) {
                            SocketEvent event = std::move(*reader.item);
                            reader.item.reset();
                            handled = true;
                            open = incoming(std::move(event));
                            if (open) reader.resume.notify();
                        }
                        break;
                    case 2:
                        if (ping.due > 0) {
                            --ping.due;
                            handled = true;
                            open = co_await send_ping(unanswered_since);
                        }
                        break;
                }
            }
            first = (first + 1) % 3;
            if (open && !handled) co_await net::async_wait(wake_);
        }
    }

    asio::awaitable<bool> write(std::string message) {
        auto sent = co_await socket_.send_text(std::move(message));
        if (!sent) {
            log_.error("Failed to send message: {}", sent.error());
            co_return false;
        }
        if (profile_.trace_writes) log_.trace("Sent message on connection {}", id_);
        co_return true;
    }

    asio::awaitable<bool> send_ping(std::optional<steady_clock::time_point>& unanswered_since) {
        auto now = steady_clock::now();
        // A pong answers every ping before it; a ping left unanswered for a whole
        // period means the peer no longer reads.
        if (unanswered_since && now - *unanswered_since >= ping_interval_) {
            log_.warn("No pong on connection {} within {}; closing it", id_,
                      format_duration(ping_interval_));
            co_return false;
        }
        auto sent = co_await socket_.ping();
        if (!sent) {
            log_.warn("Failed to send ping on connection {}: {}", id_, sent.error());
            co_return false;
        }
        if (!unanswered_since) unanswered_since = now;
        if (profile_.trace_writes) log_.trace("Sent ping on connection {}", id_);
        co_return true;
    }

    bool incoming(SocketEvent event) {
        switch (event.kind) {
            case SocketEvent::Kind::Text: {
                log_.trace("Received message on connection {}", id_);
                auto handled = handle_response(event.data, *pending_);
                if (!handled) {
                    log_.warn("Failed to handle response: {}", profile_.describe(handled.error()));
                }
                return true;
            }
            case SocketEvent::Kind::Binary:
                return true;
            case SocketEvent::Kind::Closed:
                log_.info("WebSocket connection {} closed by server", id_);
                return false;
            case SocketEvent::Kind::Ended:
                log_.debug("WebSocket stream ended for connection {}", id_);
                return false;
            case SocketEvent::Kind::Error:
                log_.error("WebSocket error on connection {}: {}", id_, event.data);
                return false;
        }
        return true;
    }

    // The slot is cleared before the waiters are failed, so a request can no longer
    // find this connection once its waiters are gone.
    void finish() {
        std::unique_ptr<LiveConnection> cleared;
        {
            std::lock_guard reach(shared_->reach_mutex);
            {
                std::unique_lock lock(shared_->slot_mutex);
                if (shared_->slot && shared_->slot->id == id_) cleared = std::move(shared_->slot);
            }
            // Only a connection that ended by itself means the service went away; one
            // that was closed or replaced had left the slot already.
            if (cleared) shared_->reached(false);
        }
        if (cleared) log_.info("Cleared connection {} from manager", id_);
        cleared.reset();
        for (auto& sender : pending_->close_and_take_all()) {
            std::move(sender).send(unexpected(failure(Failure::Kind::ConnectionLost)));
        }
        // Messages still queued are discarded with the receiver.
        outbound_.close();
    }

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<PendingRequests> pending_;
    RpcSocket socket_;
    net::Receiver<std::string> outbound_;
    const std::uint64_t id_;
    const std::chrono::nanoseconds ping_interval_;
    spdlog::logger& log_;
    const Profile& profile_;
    net::Notifier wake_;
};

asio::awaitable<void> connection_task(std::shared_ptr<ConnectionTask> task) {
    co_await task->run();
}

// Waits for the outcome of one request; nothing when the time ran out.
asio::awaitable<std::optional<Outcome>> wait_reply(std::shared_ptr<ReplyState> state,
                                                   std::chrono::nanoseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
    timer.async_wait([state](boost::system::error_code ec) {
        if (ec) return;
        {
            std::lock_guard lock(state->mutex);
            state->timed_out = true;
        }
        state->wake.notify();
    });
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->outcome) {
                timer.cancel();
                co_return std::move(state->outcome);
            }
            if (state->sender_gone) {
                timer.cancel();
                co_return Outcome(unexpected(failure(Failure::Kind::ChannelClosed)));
            }
            if (state->timed_out) co_return std::nullopt;
        }
        co_await net::async_wait(state->wake);
    }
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
        log->warn("{}{}", profile->reconnect_failed_prefix, profile->describe(connected.error()));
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
    // The connection tasks share only the slot; emptying it ends the one in use.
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
    auto strand = asio::make_strand(executor_);
    auto opened =
        co_await asio::co_spawn(strand,
                                RpcSocket::connect(settings_.endpoint, settings_.connection_timeout,
                                                   settings_.trusted_authorities),
                                asio::use_awaitable);
    if (!opened) {
        if (opened.error().timed_out) co_return unexpected(failure(Failure::Kind::ConnectTimeout));
        co_return unexpected(failure(Failure::Kind::ConnectFailed, opened.error().text));
    }
    RpcSocket socket = std::move(opened).value();
    if (shut_down_.load(std::memory_order_acquire)) {
        socket.drop();
        co_return unexpected(failure(Failure::Kind::Closed));
    }
    std::uint64_t id = next_connection_id_.fetch_add(1);
    auto [sender, receiver] =
        net::make_channel<std::string>(std::numeric_limits<std::size_t>::max());
    auto pending = std::make_shared<PendingRequests>();
    std::unique_ptr<LiveConnection> replaced;
    bool installed = false;
    {
        std::lock_guard reach(shared_->reach_mutex);
        {
            std::unique_lock lock(shared_->slot_mutex);
            // Checked under the lock that shutdown() takes after raising the flag, so a
            // connection opened while shutting down is never installed.
            if (!shut_down_.load(std::memory_order_acquire)) {
                replaced = std::exchange(shared_->slot, std::make_unique<LiveConnection>(
                                                            LiveConnection{id, sender, pending}));
                installed = true;
            }
        }
        if (installed) shared_->reached(true);
    }
    replaced.reset();
    if (!installed) {
        socket.drop();
        co_return unexpected(failure(Failure::Kind::Closed));
    }
    auto task = std::make_shared<ConnectionTask>(shared_, std::move(pending), std::move(socket),
                                                 std::move(receiver), id, settings_.ping_interval);
    asio::co_spawn(strand, connection_task(std::move(task)), asio::detached);
    log.info("{}{})", shared_->profile->established_prefix, id);
    // The first handle to the sending end goes here; the slot holds the only one.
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
    std::string id = new_request_id();
    auto text = write_request(method, params, id);
    if (!text) {
        Failure bad = failure(Failure::Kind::BadRequest);
        bad.json = text.error();
        co_return unexpected(std::move(bad));
    }

    // The request waits in the table of the connection that carries it.
    std::optional<net::Sender<std::string>> sender;
    std::shared_ptr<PendingRequests> pending;
    {
        std::shared_lock lock(shared_->slot_mutex);
        if (shared_->slot) {
            sender = shared_->slot->sender;
            pending = shared_->slot->pending;
        }
    }
    if (!sender) co_return unexpected(failure(Failure::Kind::NotConnected));
    auto state = std::make_shared<ReplyState>();
    if (!pending->insert(id, ReplySender(state))) {
        co_return unexpected(failure(Failure::Kind::NotConnected));
    }
    bool queued = sender->try_send(std::move(*text)).has_value();
    sender.reset();
    if (!queued) {
        (void)pending->take(id);
        co_return unexpected(failure(Failure::Kind::SendFailed));
    }

    auto outcome = co_await wait_reply(state, settings_.request_timeout);
    if (!outcome) {
        (void)pending->take(id);
        // A reply that came while the entry was being removed still counts.
        std::lock_guard lock(state->mutex);
        if (state->outcome) outcome = std::move(state->outcome);
    }
    if (!outcome) co_return unexpected(failure(Failure::Kind::ReplyTimeout));
    co_return std::move(*outcome);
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
    std::shared_ptr<PendingRequests> pending;
    {
        std::shared_lock lock(shared_->slot_mutex);
        if (shared_->slot) pending = shared_->slot->pending;
    }
    return pending ? pending->size() : 0;
}

}  // namespace zorvan::rpc_client
