#include "zorvan/net/rpc_connection.hpp"

#include "zorvan/net/asio.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "zorvan/common/bounded_json.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/async.hpp"
#include "zorvan/net/duration_text.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/notifier.hpp"
#include "park.hpp"
#include "zorvan/net/stop_signal.hpp"

namespace zorvan::net {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::steady_clock;

namespace {

RpcFailure failure(RpcFailure::Kind kind, std::string text = {}) {
    return RpcFailure{kind, std::move(text), 0, json()};
}

using detail::is_strand;
using detail::running_here;
using detail::Wake;

// One request's wait: exactly one outcome, set by whoever takes it out of the table.
struct Waiter {
    std::mutex mutex;
    std::optional<RpcOutcome> outcome;
    std::function<void(const RpcOutcome&)> on_reply;
    Wake wake;
    json id;
    std::uint64_t order = 0;  // when it entered the table
    std::atomic<bool> written{false};  // the writer has taken its request
    // Its time limit: the deadline under the table's lock, expired once the connection's
    // deadline timer has passed it.
    steady_clock::time_point deadline = steady_clock::time_point::max();
    std::atomic<bool> expired{false};

    void complete(RpcOutcome value) {
        {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(value));
        }
        wake.notify();
    }
    // As complete(), but a request waiting on the strand running this handler goes on
    // here and now.
    void complete_here(RpcOutcome value) {
        {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(value));
        }
        wake.notify_here();
    }
};

struct Outbound {
    enum class Kind { Text, Close };
    Kind kind = Kind::Text;
    std::string text;
    std::optional<std::uint16_t> code;
    std::shared_ptr<Waiter> waiter;  // a request's
};

std::optional<RpcReply> default_read_reply(const json& message) {
    if (!message.is_object() || message.contains("method")) return std::nullopt;
    auto reply = json_rpc::classify_reply(message);
    if (reply.id == nullptr) return std::nullopt;
    switch (reply.kind) {
        case json_rpc::Reply::Kind::Result:
            return RpcReply{*reply.id, *reply.result};
        case json_rpc::Reply::Kind::Error: {
            RpcFailure error = failure(RpcFailure::Kind::RpcError, reply.error.message.value_or(""));
            error.code = reply.error.code.value_or(0);
            auto object = message.find("error");
            if (object != message.end() && object->is_object()) {
                auto data = object->find("data");
                if (data != object->end()) error.data = *data;
            }
            return RpcReply{*reply.id, unexpected(std::move(error))};
        }
        case json_rpc::Reply::Kind::Neither:
            break;
    }
    return RpcReply{*reply.id, unexpected(failure(RpcFailure::Kind::Neither))};
}

// As read_frame, but a frame refused for a duplicate key is still read, as the plain
// bounded reader reads it, and duplicate says so: one pass serves the reply check and
// whoever looks at the frame next.
std::optional<json> read_frame_once(std::string_view text, bool reject_duplicates, bool& too_deep,
                                    bool& duplicate);

std::string id_text(const RpcId& id) {
    if (const auto* n = std::get_if<std::int64_t>(&id)) return std::to_string(*n);
    return std::get<std::string>(id);
}

json id_json(const RpcId& id) {
    if (const auto* n = std::get_if<std::int64_t>(&id)) return json(*n);
    return json(std::get<std::string>(id));
}

}  // namespace

struct RpcConnection::State : std::enable_shared_from_this<RpcConnection::State> {
    State(asio::any_io_executor ex, ClientSocket s, RpcOptions o)
        : strand(std::move(ex)),
          socket(std::move(s)),
          options(std::move(o)),
          log(zorvan::log::get(options.log_target)) {
        auto [tx, rx] = make_channel<Outbound>(options.outbound_capacity);
        outbound_tx.emplace(std::move(tx));
        outbound_rx.emplace(std::move(rx));
        auto [ntx, nrx] = make_channel<RpcNotification>(options.notification_capacity);
        notify_tx.emplace(std::move(ntx));
        notify_rx.emplace(std::move(nrx));
        if (!options.read_reply) options.read_reply = default_read_reply;
    }

    asio::any_io_executor strand;
    ClientSocket socket;
    RpcOptions options;
    std::shared_ptr<spdlog::logger> log;

    // Never replaced, so any thread may send on it without a lock; finish() closes the
    // receiving end, which refuses every later send.
    std::optional<Sender<Outbound>> outbound_tx;

    std::mutex notify_mutex;
    std::optional<Receiver<RpcNotification>> notify_rx;

    mutable std::mutex table_mutex;
    bool table_closed = false;
    std::unordered_map<std::string, std::shared_ptr<Waiter>> table;

    std::atomic<std::int64_t> next_id{1};
    std::uint64_t next_order = 0;  // under table_mutex
    // One timer for every request's time limit, set for the earliest deadline waiting
    // (under table_mutex; max when none), so a request costs no timer of its own.
    steady_clock::time_point deadline_due = steady_clock::time_point::max();
    asio::steady_timer deadline_timer{strand};  // strand only
    std::atomic<std::size_t> unmatched{0};

    mutable std::mutex end_mutex;
    bool ended = false;
    bool ending_told = false;  // on_ending has run and the requests have been failed
    std::string why;
    std::vector<Notifier> end_waiters;

    // Strand only.
    std::optional<Receiver<Outbound>> outbound_rx;
    std::optional<Sender<RpcNotification>> notify_tx;
    Wake writer_wake;
    bool ping_due = false;
    steady_clock::time_point ping_due_at;  // the scheduled time of the ping asked for
    std::optional<steady_clock::time_point> unanswered_since;
    StopSignal ping_stop;
    StopSignal grace_stop;
    bool finished = false;
    // Taking turns: the reader awaits a delivery, or waits for the writer to catch up.
    bool reader_delivering = false;
    bool reader_yielding = false;
    Wake reader_wake;
    // The writer has a frame on the socket; a request is being written by its own task;
    // a write has failed and nothing more is written.
    bool writer_busy = false;
    bool inline_writing = false;
    bool writer_stopped = false;

    // A request from a task on this strand may be written by that task itself: nothing
    // is queued or being written before it, so the order stays, and the writer sits
    // idle until it is done. The strand is checked first: the flags are the strand's
    // alone, and a call from elsewhere must not read them.
    bool can_write_here() const {
        if (options.take_turns || !running_here(strand)) return false;
        return !finished && !writer_busy && !inline_writing && !writer_stopped && !ping_due &&
               outbound_rx->size() == 0;
    }

    // On the strand: writes a request as the writer would, without its hand-off.
    void write_here(std::string text);

    // Takes the request out of the table; nothing when it is no longer there.
    std::shared_ptr<Waiter> take(const std::string& key) {
        std::lock_guard lock(table_mutex);
        auto it = table.find(key);
        if (it == table.end()) return nullptr;
        auto waiter = std::move(it->second);
        table.erase(it);
        return waiter;
    }

    // Starts the request's time limit; the waiter learns of its end through `expired`.
    void start_deadline(Waiter& waiter, std::chrono::nanoseconds limit) {
        const auto now = steady_clock::now();
        const auto room = steady_clock::time_point::max() - now;
        const auto step = std::chrono::duration_cast<steady_clock::duration>(
            std::min<std::chrono::nanoseconds>(limit, std::chrono::duration_cast<std::chrono::nanoseconds>(room)));
        bool rearm = false;
        {
            std::lock_guard lock(table_mutex);
            waiter.deadline = now + step;
            if (waiter.deadline < deadline_due) {
                deadline_due = waiter.deadline;
                rearm = true;
            }
        }
        if (!rearm) return;
        asio::post(strand, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->arm_deadline_timer();
        });
    }

    // On the strand: the timer set for the earliest deadline waiting.
    void arm_deadline_timer() {
        steady_clock::time_point due;
        {
            std::lock_guard lock(table_mutex);
            due = deadline_due;
        }
        if (due == steady_clock::time_point::max() || deadline_timer.expiry() == due) return;
        deadline_timer.expires_at(due);
        deadline_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->expire_deadlines();
        });
    }

    // On the strand: the requests whose time is up learn it; the timer moves on to the
    // next deadline.
    void expire_deadlines() {
        std::vector<std::shared_ptr<Waiter>> due;
        {
            std::lock_guard lock(table_mutex);
            const auto now = steady_clock::now();
            auto next = steady_clock::time_point::max();
            for (const auto& [key, waiter] : table) {
                if (waiter->expired.load()) continue;
                if (waiter->deadline <= now) {
                    waiter->expired.store(true);
                    due.push_back(waiter);
                } else {
                    next = std::min(next, waiter->deadline);
                }
            }
            deadline_due = next;
        }
        for (const auto& waiter : due) waiter->wake.notify();
        arm_deadline_timer();
    }

    // Queues a frame for the writer, waiting for room; false once the connection ended.
    asio::awaitable<bool> enqueue(Outbound frame) {
        SendStatus status = co_await async_send(*outbound_tx, std::move(frame));
        if (status != SendStatus::Sent) co_return false;
        writer_wake.notify();
        co_return true;
    }

    // On the strand: ends the connection once; every waiting request fails now.
    void finish(RpcEnd end) {
        if (finished) return;
        finished = true;
        const std::string reason = end.reason;
        {
            // Before the table closes, so a request it fails sees the connection ended
            // and one it refuses can say why.
            std::lock_guard lock(end_mutex);
            ended = true;
            why = reason;
        }
        log->info("JSON-RPC connection ended: {}", reason);
        outbound_rx->close();
        std::unordered_map<std::string, std::shared_ptr<Waiter>> waiting;
        {
            std::lock_guard lock(table_mutex);
            table_closed = true;
            if (options.fail_waiting_on_end) waiting.swap(table);
        }
        // Oldest first.
        std::vector<std::shared_ptr<Waiter>> failing;
        failing.reserve(waiting.size());
        for (auto& entry : waiting) failing.push_back(std::move(entry.second));
        std::sort(failing.begin(), failing.end(),
                  [](const auto& a, const auto& b) { return a->order < b->order; });
        if (options.on_ending) {
            for (const auto& waiter : failing) {
                (waiter->written.load() ? end.written : end.unwritten).push_back(waiter->id);
            }
            options.on_ending(end);
        }
        for (auto& waiter : failing) {
            waiter->complete(unexpected(failure(RpcFailure::Kind::ConnectionLost, reason)));
        }
        notify_tx.reset();
        ping_stop.stop();
        grace_stop.stop();
        writer_wake.notify();
        reader_wake.notify();
        socket.on_control({});
        socket.drop();
        std::vector<Notifier> wake;
        {
            std::lock_guard lock(end_mutex);
            ending_told = true;
            wake.swap(end_waiters);
        }
        for (const auto& w : wake) w.notify();
        if (options.on_end) options.on_end(reason);
    }

    // Fails every request still in the table.
    void fail_all(const std::string& reason) {
        std::unordered_map<std::string, std::shared_ptr<Waiter>> waiting;
        {
            std::lock_guard lock(table_mutex);
            table_closed = true;
            waiting.swap(table);
        }
        for (auto& [key, waiter] : waiting) {
            waiter->complete(unexpected(failure(RpcFailure::Kind::ConnectionLost, reason)));
        }
    }

    asio::awaitable<void> deliver(RpcNotification notification) {
        if (!notify_tx) co_return;
        if (options.notification_overflow == RpcOptions::Overflow::Wait) {
            // A copy: finish() may reset the member while this waits.
            Sender<RpcNotification> tx = *notify_tx;
            co_await async_send(tx, std::move(notification));
            co_return;
        }
        auto sent = notify_tx->try_send(std::move(notification));
        if (!sent && sent.error() == TrySendError::Full) {
            log->warn("Notification channel full; dropped a notification");
        }
    }

    asio::awaitable<void> handle_text(const std::string& text) {
        bool too_deep = false;
        bool duplicate = false;
        auto parsed = read_frame_once(text, options.reject_duplicate_keys, too_deep, duplicate);
        if (too_deep) {
            co_await refuse_too_deep(text);
            co_return;
        }
        // A frame naming a member twice is neither a reply nor a notification.
        if (parsed && !duplicate) {
            auto reply = options.read_reply(*parsed);
            if (reply) {
                co_await route(std::move(*reply));
                co_return;
            }
            auto call = options.notifications ? json_rpc::as_call(*parsed) : std::nullopt;
            if (call) {
                RpcNotification notification{*call->method,
                                             call->params ? *call->params : json(), json()};
                notification.message = std::move(*parsed);
                co_await deliver(std::move(notification));
                co_return;
            }
        }
        log->debug("Ignored a frame that is neither a reply nor a notification ({} bytes)",
                   text.size());
        if (options.on_unrecognized_value) {
            options.on_unrecognized_value(text, parsed ? &*parsed : nullptr);
        } else if (options.on_unrecognized) {
            options.on_unrecognized(text);
        }
    }

    // A frame past the nesting bound is never built: a reply among them fails its
    // request, anything else is dropped.
    asio::awaitable<void> refuse_too_deep(std::string_view text) {
        auto id = json_rpc::deep_reply_id(text);
        if (!id) {
            log->warn("Dropped a frame nested deeper than {} levels ({} bytes)", kMaxJsonNesting,
                      text.size());
            co_return;
        }
        log->warn("The reply to {} nests deeper than {} levels; its request fails", id->dump(),
                  kMaxJsonNesting);
        RpcFailure error = failure(RpcFailure::Kind::RpcError, kTooDeepReply);
        error.code = json_rpc::kParseError;
        // Named: GCC 12 destroys an aggregate temporary inside a co_await twice.
        RpcReply reply{std::move(*id), unexpected(std::move(error))};
        co_await route(std::move(reply));
    }

    asio::awaitable<void> route(RpcReply reply) {
        auto waiter = take(id_key(reply.id));
        if (!waiter) {
            unmatched.fetch_add(1, std::memory_order_relaxed);
            log->debug("Dropped a reply to {} that no request waits for", reply.id.dump());
            if (options.on_unmatched) options.on_unmatched(reply.id);
            co_return;
        }
        if (options.on_reply) options.on_reply(reply.id, reply.outcome);
        if (waiter->on_reply) waiter->on_reply(reply.outcome);
        if (options.await_reply) {
            reader_delivering = options.take_turns;
            co_await options.await_reply(reply.id, reply.outcome);
            reader_delivering = false;
            if (options.take_turns && !finished) {
                // What was queued meanwhile goes out before the next read.
                reader_yielding = true;
                writer_wake.notify();
                while (reader_yielding && !finished) co_await reader_wake.wait();
            }
        }
        waiter->complete_here(std::move(reply.outcome));
    }
};

namespace {

using State = RpcConnection::State;

RpcEnd end_of(RpcEnd::Kind kind, std::string text, std::string reason) {
    return RpcEnd{kind, std::move(text), std::move(reason), {}, {}};
}

// After a failed write the reader may be about to report why the socket failed; its
// account wins if it comes within the grace.
RpcEnd closed_by_peer(const std::string& code) {
    return end_of(RpcEnd::Kind::PeerClosed, code,
                  code.empty() ? "closed by the peer" : "closed by the peer with code " + code);
}

// A write that fails once the peer's close has been read fails because of it: the close
// ends the connection, at once, however long the reader takes to report it.
asio::awaitable<void> end_after_write_failure(std::shared_ptr<State> state, RpcEnd end) {
    auto ended_by_close = [&state] {
        auto code = state->socket.peer_close();
        if (code) state->finish(closed_by_peer(*code));
        return code.has_value();
    };
    if (ended_by_close()) co_return;
    if (state->options.write_failure_grace) {
        auto deadline = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                                  *state->options.write_failure_grace);
        (void)co_await sleep_until(deadline, state->grace_stop);
    }
    if (!ended_by_close()) state->finish(std::move(end));
}

asio::awaitable<void> reader(std::shared_ptr<State> state) {
    try {
        for (;;) {
            ClientIncoming in = co_await state->socket.read();
            if (state->finished) break;
            if (in.kind == ClientIncoming::Kind::Text) {
                if (state->options.on_text) state->options.on_text(in.data);
                co_await state->handle_text(in.data);
                if (state->finished) break;
                continue;
            }
            if (in.kind == ClientIncoming::Kind::Binary) {
                state->log->debug("Ignored a binary frame ({} bytes)", in.data.size());
                if (state->options.on_binary) state->options.on_binary(in.data);
                continue;
            }
            if (in.kind == ClientIncoming::Kind::Closed) {
                state->finish(closed_by_peer(in.data));
            } else if (in.kind == ClientIncoming::Kind::Ended) {
                state->finish(end_of(RpcEnd::Kind::StreamEnded, {}, "the stream ended"));
            } else {
                state->finish(end_of(RpcEnd::Kind::ReadFailed, in.data, in.data));
            }
            break;
        }
    } catch (const std::exception& e) {
        state->finish(end_of(RpcEnd::Kind::Failed, e.what(), std::string("reader failed: ") + e.what()));
    }
}

asio::awaitable<void> writer(std::shared_ptr<State> state) {
    try {
        while (!state->finished) {
            if (state->writer_stopped) break;
            if (state->inline_writing) {
                // A request's own task is writing it; it wakes the writer when done.
                co_await state->writer_wake.wait();
                continue;
            }
            if (state->ping_due) {
                state->ping_due = false;
                // Set before the ping leaves: its pong may be read before the write
                // completes. A pong answers every ping before it.
                if (!state->unanswered_since) state->unanswered_since = state->ping_due_at;
                state->writer_busy = true;
                auto pinged = co_await state->socket.ping();
                state->writer_busy = false;
                if (state->finished) break;
                if (!pinged) {
                    state->writer_stopped = true;
                    std::string reason = "ping failed: " + pinged.error();
                    co_await end_after_write_failure(
                        state, end_of(RpcEnd::Kind::PingFailed, pinged.error(), std::move(reason)));
                    break;
                }
                if (state->options.on_written) state->options.on_written(RpcWritten::Ping);
                continue;
            }
            if (state->reader_delivering) {
                co_await state->writer_wake.wait();
                continue;
            }
            std::optional<Outbound> frame;
            auto status = state->outbound_rx->pop_or_wait(frame, nullptr);
            if (status == PopStatus::Empty) {
                if (state->reader_yielding) {
                    state->reader_yielding = false;
                    state->reader_wake.notify();
                }
                co_await state->writer_wake.wait();
                continue;
            }
            if (frame->waiter) frame->waiter->written.store(true);
            if (status == PopStatus::Disconnected) break;  // not while the state holds the sender
            if (frame->kind == Outbound::Kind::Close) {
                state->writer_busy = true;
                auto closed = co_await state->socket.close(frame->code);
                state->writer_busy = false;
                if (state->finished) break;
                state->finish(closed ? end_of(RpcEnd::Kind::Closed, {}, "closed")
                                     : end_of(RpcEnd::Kind::Closed, closed.error(),
                                              "close failed: " + closed.error()));
                break;
            }
            state->writer_busy = true;
            auto written = co_await state->socket.send_text(std::move(frame->text));
            state->writer_busy = false;
            if (state->finished) break;
            if (!written) {
                state->writer_stopped = true;
                std::string reason = "send failed: " + written.error();
                co_await end_after_write_failure(
                    state, end_of(RpcEnd::Kind::SendFailed, written.error(), std::move(reason)));
                break;
            }
            if (state->options.on_written) state->options.on_written(RpcWritten::Text);
        }
    } catch (const std::exception& e) {
        state->finish(end_of(RpcEnd::Kind::Failed, e.what(), std::string("writer failed: ") + e.what()));
    }
}

asio::awaitable<void> pinger(std::shared_ptr<State> state, std::chrono::nanoseconds period) {
    // Scheduled times, not wake-up times, so that an unanswered ping is seen exactly one
    // period after it was due however late either wake-up comes.
    auto next = steady_clock::now();
    for (;;) {
        bool slept = co_await sleep_until(next, state->ping_stop);
        if (!slept || state->finished) break;
        // The peer's close has been read and its handshake is under way: pings can be
        // neither sent nor answered any more, and the close is what ends the connection.
        if (auto code = state->socket.peer_close()) {
            state->finish(closed_by_peer(*code));
            break;
        }
        // Checked here rather than by the writer, which a peer that stops reading can
        // hold in a write for good.
        if (state->unanswered_since && next - *state->unanswered_since >= period) {
            state->finish(end_of(RpcEnd::Kind::NoPong, {}, "no pong within " + format_duration(period)));
            break;
        }
        state->ping_due_at = next;
        state->ping_due = true;
        state->writer_wake.notify();
        next += std::chrono::duration_cast<steady_clock::duration>(period);
    }
}

// Waits for the outcome; nothing when the request's time ran out first.
asio::awaitable<std::optional<RpcOutcome>> wait_outcome(std::shared_ptr<Waiter> waiter,
                                                        bool timed) {
    for (;;) {
        {
            std::lock_guard lock(waiter->mutex);
            if (waiter->outcome) co_return std::move(waiter->outcome);
        }
        if (timed && waiter->expired.load()) co_return std::nullopt;
        co_await waiter->wake.wait();
    }
}

}  // namespace

void RpcConnection::State::write_here(std::string text) {
    inline_writing = true;
    socket.start_send_text(std::move(text), [self = shared_from_this()](
                                                Result<void, std::string> written) {
        self->inline_writing = false;
        if (self->finished) return;
        if (!written) {
            self->writer_stopped = true;
            std::string reason = "send failed: " + written.error();
            asio::co_spawn(self->strand,
                           end_after_write_failure(self, end_of(RpcEnd::Kind::SendFailed,
                                                                written.error(),
                                                                std::move(reason))),
                           asio::detached);
            self->writer_wake.notify();
            return;
        }
        if (self->options.on_written) self->options.on_written(RpcWritten::Text);
        // What came meanwhile is the writer's again.
        if (self->ping_due || self->outbound_rx->size() != 0) self->writer_wake.notify();
    });
}

asio::awaitable<Result<std::shared_ptr<RpcConnection>, ClientConnectError>> RpcConnection::connect(
    std::string url, ClientOptions socket_options, RpcOptions options) {
    auto caller = co_await asio::this_coro::executor;
    if (is_strand(caller)) {
        // A strand of its own inside the caller's would run only where the caller's
        // runs anyway; on the caller's, a call from there needs no hand-off.
        auto opened = co_await ClientSocket::connect(std::move(url), std::move(socket_options));
        if (!opened) co_return unexpected(std::move(opened).error());
        co_return start(caller, std::move(*opened), std::move(options));
    }
    asio::any_io_executor strand = asio::make_strand(caller);
    auto opened = co_await asio::co_spawn(
        strand, ClientSocket::connect(std::move(url), std::move(socket_options)),
        asio::use_awaitable);
    if (!opened) co_return unexpected(std::move(opened).error());
    co_return start(strand, std::move(*opened), std::move(options));
}

std::shared_ptr<RpcConnection> RpcConnection::start(asio::any_io_executor executor,
                                                    ClientSocket socket, RpcOptions options) {
    auto state = std::make_shared<State>(executor, std::move(socket), std::move(options));
    // The socket reports control frames only during a read, which the reader's own
    // reference keeps the state alive for.
    State* raw = state.get();
    state->socket.on_control([raw](ClientControl kind) {
        if (kind == ClientControl::Pong) raw->unanswered_since.reset();
        if (raw->options.on_control) raw->options.on_control(kind);
    });
    asio::co_spawn(executor, reader(state), asio::detached);
    asio::co_spawn(executor, writer(state), asio::detached);
    if (state->options.ping_interval) {
        asio::co_spawn(executor, pinger(state, *state->options.ping_interval), asio::detached);
    }
    return std::make_shared<RpcConnection>(std::move(state));
}

RpcConnection::~RpcConnection() {
    drop();
    if (state_->options.fail_waiting_on_end) return;
    // Requests kept waiting past the end have nobody left to end them otherwise.
    auto state = state_;
    asio::post(state->strand, [state] {
        std::string why;
        {
            std::lock_guard lock(state->end_mutex);
            why = state->why;
        }
        state->fail_all(why);
    });
}

asio::awaitable<RpcOutcome> RpcConnection::call(std::string method,
                                                nlohmann::ordered_json params) {
    RpcCallOptions defaults;
    co_return co_await call(std::move(method), std::move(params), std::move(defaults));
}

asio::awaitable<RpcOutcome> RpcConnection::call(std::string method, nlohmann::ordered_json params,
                                                RpcCallOptions call_options) {
    auto state = state_;
    RpcId id;
    if (call_options.id) {
        id = std::move(*call_options.id);
    } else if (state->options.writer == RpcOptions::Writer::IntegerSorted) {
        id = state->next_id.fetch_add(1, std::memory_order_relaxed);
    } else {
        id = new_uuid_v4();
    }
    auto text = write_rpc_request(state->options.writer, id, method, params);
    if (!text) co_return unexpected(failure(RpcFailure::Kind::BadRequest, std::move(text).error()));

    const std::string key = id_key(id_json(id));
    auto waiter = std::make_shared<Waiter>();
    waiter->on_reply = std::move(call_options.on_reply);
    waiter->id = id_json(id);
    {
        std::lock_guard lock(state->table_mutex);
        if (state->table_closed) {
            std::lock_guard end(state->end_mutex);
            co_return unexpected(failure(RpcFailure::Kind::ConnectionLost, state->why));
        }
        waiter->order = state->next_order++;
        state->table[key] = waiter;
    }
    if (call_options.on_waiting) call_options.on_waiting();
    if (state->can_write_here()) {
        waiter->written.store(true);
        state->write_here(std::move(*text));
    } else {
        Outbound frame;
        frame.text = std::move(*text);
        frame.waiter = waiter;
        bool queued = co_await state->enqueue(std::move(frame));
        if (!queued) {
            // The connection ended meanwhile. When it took the request out of the table
            // it fails it, and that is the outcome.
            if (!state->take(key)) co_return std::move(*co_await wait_outcome(waiter, false));
            co_return unexpected(failure(RpcFailure::Kind::SendFailed, "the connection has ended"));
        }
    }

    auto timeout = call_options.timeout ? call_options.timeout : state->options.request_timeout;
    if (timeout) state->start_deadline(*waiter, *timeout);
    auto outcome = co_await wait_outcome(waiter, timeout.has_value());
    if (outcome) co_return std::move(*outcome);
    // Out of the table first: a reply from now on is late and dropped. A reply or the
    // end that took it out first gives the outcome.
    if (!state->take(key)) co_return std::move(*co_await wait_outcome(waiter, false));
    state->log->debug("Request {} ({}) timed out after {}", id_text(id), method,
                      format_duration(*timeout));
    co_return unexpected(failure(RpcFailure::Kind::Timeout));
}

asio::awaitable<bool> RpcConnection::notify(std::string method, nlohmann::ordered_json params) {
    auto state = state_;
    std::string text;
    try {
        if (state->options.writer == RpcOptions::Writer::UuidAsGiven) {
            nlohmann::ordered_json message = nlohmann::ordered_json::object();
            message["jsonrpc"] = "2.0";
            message["method"] = method;
            message["params"] = std::move(params);
            text = message.dump();
        } else {
            json message = json::object();
            message["jsonrpc"] = "2.0";
            message["method"] = method;
            message["params"] = json(params);
            text = json_rpc::serialize(message);
        }
    } catch (const json::exception& e) {
        state->log->warn("Cannot write notification {}: {}", method, e.what());
        co_return false;
    }
    Outbound frame;
    frame.text = std::move(text);
    co_return co_await state->enqueue(std::move(frame));
}

asio::awaitable<bool> RpcConnection::send_text(std::string text) {
    auto state = state_;
    Outbound frame;
    frame.text = std::move(text);
    co_return co_await state->enqueue(std::move(frame));
}

std::optional<Receiver<RpcNotification>> RpcConnection::take_notifications() {
    std::lock_guard lock(state_->notify_mutex);
    return std::exchange(state_->notify_rx, std::nullopt);
}

void RpcConnection::close(std::optional<std::uint16_t> code) {
    Outbound frame;
    frame.kind = Outbound::Kind::Close;
    frame.code = code;
    auto sent = state_->outbound_tx->try_send(std::move(frame));
    if (sent) state_->writer_wake.notify();
    if (sent || sent.error() == TrySendError::Closed) return;
    // A full queue: the close cannot wait its turn, so the connection goes at once.
    drop();
}

void RpcConnection::drop() {
    auto state = state_;
    if (!state) return;
    asio::post(state->strand,
               [state] { state->finish(end_of(RpcEnd::Kind::Dropped, {}, "dropped")); });
}

bool RpcConnection::ended() const {
    std::lock_guard lock(state_->end_mutex);
    return state_->ended;
}

std::string RpcConnection::end_reason() const {
    std::lock_guard lock(state_->end_mutex);
    return state_->why;
}

asio::awaitable<void> RpcConnection::wait_ended() {
    auto state = state_;
    Notifier waiter;
    {
        std::lock_guard lock(state->end_mutex);
        if (state->ending_told) co_return;
        state->end_waiters.push_back(waiter);
    }
    co_await async_wait(waiter);
}

std::size_t RpcConnection::pending_requests() const {
    std::lock_guard lock(state_->table_mutex);
    return state_->table.size();
}

std::vector<json> RpcConnection::pending_ids() const {
    std::vector<json> ids;
    std::lock_guard lock(state_->table_mutex);
    ids.reserve(state_->table.size());
    for (const auto& [key, waiter] : state_->table) ids.push_back(waiter->id);
    return ids;
}

std::size_t RpcConnection::unmatched_replies() const {
    return state_->unmatched.load(std::memory_order_relaxed);
}

std::string RpcConnection::id_key(const json& id) {
    if (id.is_string()) return "s" + id.get<std::string>();
    if (id.is_number_unsigned()) return "n" + std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer()) return "n" + std::to_string(id.get<std::int64_t>());
    return "j" + id.dump();
}

namespace {

// The plain DOM parser with json_rpc::parse_rejecting_duplicates's check beside it: a
// top object naming a member twice, or its error object naming one twice, is refused.
class DuplicateCheck {
  public:
    explicit DuplicateCheck(json& result) : dom_(result, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return dom_.number_float(value, text);
    }
    bool string(json::string_t& value) { return dom_.string(value); }
    bool binary(json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) {
        if (!enter()) return false;
        if (open_ == 0) top_is_object_ = true;
        if (open_ == 1 && top_is_object_ && top_key_ == "error") {
            in_error_ = true;
            error_keys_.clear();
        }
        ++open_;
        return dom_.start_object(size);
    }
    bool key(json::string_t& name) {
        if (open_ == 1 && top_is_object_) {
            top_key_ = name;
            if (seen(top_keys_, name) && !found_duplicate()) return false;
        } else if (open_ == 2 && in_error_) {
            if (seen(error_keys_, name) && !found_duplicate()) return false;
        }
        return dom_.key(name);
    }
    bool end_object() {
        --open_;
        if (open_ == 1) in_error_ = false;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) {
        if (!enter()) return false;
        ++open_;
        return dom_.start_array(size);
    }
    bool end_array() {
        --open_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

    bool too_deep() const { return too_deep_; }
    bool duplicate() const { return duplicate_; }
    // Reads on past a duplicate, as the plain bounded reader would, instead of stopping.
    void read_past_duplicates() { read_past_ = true; }

  private:
    // The bounded reader's limit, checked in the same pass. Past a duplicate the text is
    // read as the plain bounded reader reads it, whose refusal for depth is a failed read.
    bool enter() {
        if (open_ < kMaxJsonNesting) return true;
        if (!duplicate_) too_deep_ = true;
        return false;
    }

    // True when the read goes on.
    bool found_duplicate() {
        duplicate_ = true;
        return read_past_;
    }

    static bool seen(std::vector<std::string>& keys, const std::string& name) {
        if (std::find(keys.begin(), keys.end(), name) != keys.end()) return true;
        keys.push_back(name);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::size_t open_ = 0;  // containers open around the next event
    bool top_is_object_ = false;
    bool in_error_ = false;
    bool too_deep_ = false;
    bool duplicate_ = false;
    bool read_past_ = false;
    std::string top_key_;
    std::vector<std::string> top_keys_;
    std::vector<std::string> error_keys_;
};

// A string as json_rpc::serialize writes it: printable ASCII without quote or backslash
// goes as it is, anything else through the serializer (escapes, invalid UTF-8 replaced).
void append_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out.append(text);
        out += '"';
        return;
    }
    out += json_rpc::serialize(json(std::string(text)));
}

// The text json_rpc::serialize(json(value)) gives, without building that json: members
// sorted by name, every value written as that json would be.
void append_sorted(std::string& out, const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        std::vector<const std::pair<const std::string, nlohmann::ordered_json>*> members;
        members.reserve(value.size());
        for (const auto& member : value.get_ref<const nlohmann::ordered_json::object_t&>()) {
            members.push_back(&member);
        }
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        out += '{';
        bool first = true;
        for (const auto* member : members) {
            if (!first) out += ',';
            first = false;
            append_string(out, member->first);
            out += ':';
            append_sorted(out, member->second);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            append_sorted(out, element);
        }
        out += ']';
    } else if (value.is_string()) {
        append_string(out, value.get_ref<const std::string&>());
    } else {
        out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace

std::optional<json> read_rejecting_duplicates(std::string_view text) {
    bool too_deep = false;
    return read_frame(text, true, too_deep);
}

std::optional<json> read_frame(std::string_view text, bool reject_duplicates, bool& too_deep) {
    too_deep = false;
    if (!reject_duplicates) {
        auto value = parse_json_bounded(text);
        if (value) return std::move(*value);
        too_deep = value.error().kind == JsonParseFailure::Kind::TooDeep;
        return std::nullopt;
    }
    json value;
    DuplicateCheck check(value);
    const bool read = json::sax_parse(text.begin(), text.end(), &check);
    too_deep = check.too_deep();
    if (!read) return std::nullopt;
    return value;
}

namespace {

std::optional<json> read_frame_once(std::string_view text, bool reject_duplicates, bool& too_deep,
                                    bool& duplicate) {
    duplicate = false;
    if (!reject_duplicates) return read_frame(text, false, too_deep);
    json value;
    DuplicateCheck check(value);
    check.read_past_duplicates();
    const bool read = json::sax_parse(text.begin(), text.end(), &check);
    too_deep = check.too_deep();
    duplicate = check.duplicate();
    if (!read) return std::nullopt;
    return value;
}

}  // namespace

Result<std::string, std::string> write_rpc_request(RpcOptions::Writer writer, const RpcId& id,
                                                   std::string_view method,
                                                   const nlohmann::ordered_json& params) {
    try {
        const auto* number = std::get_if<std::int64_t>(&id);
        switch (writer) {
            case RpcOptions::Writer::IntegerSorted: {
                if (number) {
                    // As json_rpc::write_request writes it: the envelope's members are in
                    // name order already.
                    std::string text = R"({"id":)";
                    text.reserve(64 + method.size());
                    text += std::to_string(*number);
                    text += R"(,"jsonrpc":"2.0","method":)";
                    append_string(text, method);
                    text += R"(,"params":)";
                    append_sorted(text, params);
                    text += '}';
                    return text;
                }
                json request = json_rpc::make_request(std::int64_t{0}, method, json(params));
                request["id"] = std::get<std::string>(id);
                return json_rpc::serialize(request);
            }
            case RpcOptions::Writer::UuidAsGiven: {
                if (!number) return json_rpc::write_request(std::get<std::string>(id), method, params);
                nlohmann::ordered_json request = nlohmann::ordered_json::object();
                request["jsonrpc"] = "2.0";
                request["method"] = std::string(method);
                request["params"] = params;
                request["id"] = *number;
                return request.dump();
            }
            case RpcOptions::Writer::UuidSortedParams: {
                if (!number) {
                    return json_rpc::write_request(std::get<std::string>(id), method, json(params));
                }
                return R"({"jsonrpc":"2.0","method":)" + json(std::string(method)).dump() +
                       R"(,"params":)" + json(params).dump() + R"(,"id":)" +
                       std::to_string(*number) + "}";
            }
        }
    } catch (const json::exception& e) {
        return unexpected(std::string(e.what()));
    }
    return unexpected(std::string("unknown request writer"));
}

std::string new_uuid_v4() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::uint64_t hi = engine();
    std::uint64_t lo = engine();
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    char out[37];
    std::snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx",
                  static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xFFFF),
                  static_cast<unsigned>(hi & 0xFFFF), static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return out;
}

}  // namespace zorvan::net
