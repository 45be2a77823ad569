/*
 * Answers JSON-RPC over WebSocket: an upgrade passes gate(), an accepted connection runs serve(),
 * and handle_text() records a message and takes the next scripted step, which perform() carries
 * out at once or perform_later() after a delay. What the tests and the connections share sits in
 * State behind one mutex, with a condition variable that wakes the waiting methods. A subscription
 * names its connection by id, and notify() and publish() turn that id back into a peer through the
 * listener. They look peers up under the lock and send after releasing it.
 */
#include "zorvan/testing/fake_event_bus.hpp"

#include "zorvan/net/asio.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "zorvan/common/logging.hpp"
#include "zorvan/common/random.hpp"
#include "zorvan/net/listener.hpp"

namespace zorvan::testing {

namespace asio = boost::asio;
using boost::system::error_code;
using nlohmann::json;

// The bus holds this by shared_ptr, and so does a running serve() or perform_later(). The
// callbacks stored in the listener hold it weakly, because the state owns the listener and strong
// references there would form a cycle.
struct FakeEventBus::State {
    Options options;
    // Made last and reset first: its tasks use everything else here.
    std::unique_ptr<net::Listener> listener;

    // Guards the fields from scripts to next_subscription. The options need no guarding: they are
    // written once, before the listener starts, and only read afterwards.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Steps by method, oldest first. A method with nothing queued gets a default step, which is
    // the normal answer.
    std::map<std::string, std::deque<FakeBusStep>> scripts;
    std::chrono::milliseconds reply_delay{0};
    Refusal refusal = Refusal::None;
    // Holds every text message, even one that is not valid JSON; requests below takes only objects
    // with an id and a string method.
    std::vector<std::string> received;
    std::vector<std::pair<std::string, json>> requests;  // method, whole request
    std::vector<Upgrade> upgrades;
    std::vector<Subscription> subscriptions;
    // Upgrades let through; connection ids run from 0 below it.
    std::size_t connections = 0;
    std::size_t next_subscription = 0;

    std::shared_ptr<spdlog::logger> log = zorvan::log::get("fake_event_bus");

    // Every live connection, called without the lock held.
    template <typename F>
    void with_peers(F f) {
        std::vector<net::ServerConnection> peers;
        {
            std::lock_guard lock(mutex);
            // Ids are handed out from 0 without gaps, so three accepted upgrades mean trying 0, 1
            // and 2. An id that no longer yields a connection is skipped.
            for (std::size_t i = 0; i < connections; ++i) {
                if (auto c = listener->connection(i)) peers.push_back(std::move(*c));
            }
        }
        for (auto& p : peers) f(p);
    }

    // What the listener counts has no signal of its own, so the wait looks again now and then.
    template <typename P>
    bool wait(std::chrono::milliseconds timeout, P pred) const {
        // Fixed once, so that repeated short sleeps cannot stretch the timeout.
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex);
        for (;;) {
            // Checked before the deadline, so a condition that already holds succeeds even with a
            // zero timeout, and one last look follows the final sleep. The predicate runs with the
            // mutex held and must not call anything that locks it again.
            if (pred()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return false;
            // Sleeps for 5 ms or for what is left, whichever is shorter: with 2 ms to go it sleeps
            // 2 ms.
            changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                       until - now, std::chrono::milliseconds(5)));
        }
    }
};

namespace {

using State = FakeEventBus::State;
using Refusal = FakeEventBus::Refusal;
using Upgrade = FakeEventBus::Upgrade;
using Subscription = FakeEventBus::Subscription;
using Peer = net::ServerConnection;

constexpr std::uint16_t kNormalClosure = 1000;

// The id goes back as the JSON value it came as, so a number stays a number and a string stays a
// string.
std::string reply_text(const json& id, json result) {
    return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}.dump();
}

std::string error_text(const json& id, std::int64_t code, const std::string& message) {
    return json{{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}}
        .dump();
}

std::string notification_text(const std::string& server_id, const json& event) {
    return json{{"jsonrpc", "2.0"},
                {"method", "events/event_notification"},
                {"params", {{"event", event}, {"subscription_id", server_id}}}}
        .dump();
}

// For id 7, {"id":{id}} becomes {"id":7}; a string id is inserted with its quotes. The search
// resumes behind the inserted text, so an id that itself contains the marker does not loop
// forever.
std::string substitute_id(std::string text, const json& id) {
    const std::string marker = "{id}";
    const std::string id_text = id.dump();
    for (auto at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + id_text.size())) {
        text.replace(at, marker.size(), id_text);
    }
    return text;
}

// The normal answer of the bus to one request.
std::optional<std::string> normal_answer(State& state, const Peer& peer, const std::string& method,
                                         const json& params, const json& id) {
    // This and the unknown-method error touch no shared state, so they are answered before the
    // lock is taken.
    if (method == "events/health_check") return reply_text(id, {{"status", "healthy"}});
    if (method != "events/subscribe") return error_text(id, -32601, "Method not found: " + method);
    std::lock_guard lock(state.mutex);
    if (state.options.capability_token) {
        auto capability = params.is_object() ? params.find("capability") : params.end();
        // Params that are not an object, a missing capability and a wrong one all get the same
        // error. None of them records a subscription or uses up a number.
        if (!params.is_object() || capability == params.end() ||
            *capability != *state.options.capability_token) {
            return error_text(id, -32001, "Invalid capability token");
        }
    }
    // Incremented before use, so the first id is "sub-1". The subscription is recorded before its
    // reply is sent, so a client that has read the id can already be notified under it.
    std::string server_id = "sub-" + std::to_string(++state.next_subscription);
    state.subscriptions.push_back(
        Subscription{server_id, params, static_cast<std::size_t>(peer.id()), true});
    state.changed.notify_all();
    return reply_text(id, {{"status", "active"}, {"subscription_id", server_id}});
}

// Call without the state's mutex held, since normal_answer() takes it for a subscribe.
void perform(State& state, const Peer& peer, const FakeBusStep& step, const std::string& method,
             const json& params, const json& id) {
    switch (step.action) {
        case FakeBusStep::Action::Reply:
            // Only this action can create a subscription. A scripted Result for "events/subscribe"
            // looks like success to the client, but notify() and publish() know nothing of it.
            if (auto text = normal_answer(state, peer, method, params, id)) peer.push_text(*text);
            return;
        case FakeBusStep::Action::Result:
            peer.push_text(reply_text(id, step.value));
            return;
        case FakeBusStep::Action::Error:
            peer.push_text(error_text(id, step.code, step.text));
            return;
        case FakeBusStep::Action::Raw:
            peer.push_text(substitute_id(step.text, id));
            return;
        case FakeBusStep::Action::Silence:
            return;
        case FakeBusStep::Action::Drop:
            peer.drop();
            return;
        case FakeBusStep::Action::Close:
            peer.close_in_background(kNormalClosure);
            return;
    }
}

// Takes everything by value because handle_text() has returned, and its locals are gone, by the
// time the timer fires.
asio::awaitable<void> perform_later(std::shared_ptr<State> state, Peer peer, FakeBusStep step,
                                    std::string method, json params, json id,
                                    std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    error_code ec;
    // An ended wait reports through ec instead of throwing; the step is performed either way.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    perform(*state, peer, step, method, params, id);
}

void handle_text(const std::shared_ptr<State>& state, const Peer& peer,
                 const asio::any_io_executor& executor, const std::string& text) {
    // With exceptions turned off, bad JSON gives a discarded value that is not an object, so it
    // takes the early return below.
    auto value = json::parse(text, nullptr, false);
    FakeBusStep step;
    std::chrono::milliseconds delay{0};
    std::string method;
    {
        std::lock_guard lock(state->mutex);
        state->received.push_back(text);
        // Such a message is recorded as received but gets no answer and uses up no scripted step.
        if (!value.is_object() || !value.contains("id") || !value.contains("method") ||
            !value["method"].is_string()) {
            state->changed.notify_all();
            return;
        }
        method = value["method"].get<std::string>();
        state->requests.emplace_back(method, value);
        state->changed.notify_all();
        auto& queue = state->scripts[method];
        if (!queue.empty()) {
            // Taken under the same lock that recorded the request, so steps go out in the order of
            // the recorded requests even when several connections send at once.
            step = std::move(queue.front());
            queue.pop_front();
        }
        // With a general delay of 200 ms, a step scripted with 50 ms waits 50, and one scripted
        // with 0 waits the full 200.
        delay = step.delay.count() > 0 ? step.delay : state->reply_delay;
    }
    // Absent params become an empty object, but an explicit null or an array comes through
    // unchanged, which is why later code tests is_object().
    json params = value.value("params", json::object());
    json id = value["id"];
    if (delay.count() > 0) {
        // Spawned rather than awaited so that the connection goes on reading. A later request
        // without a delay can therefore be answered before this one.
        asio::co_spawn(executor,
                       perform_later(state, peer, std::move(step), method, std::move(params),
                                     std::move(id), delay),
                       asio::detached);
        return;
    }
    perform(*state, peer, step, method, params, id);
}

// Records every upgrade; the status to decline it with, or 0.
unsigned gate(State& state, const net::HttpRequest& request) {
    Upgrade upgrade;
    upgrade.target = request.target;
    upgrade.authorization = request.header("authorization");
    std::lock_guard lock(state.mutex);
    unsigned status = 0;
    // Comes before the token check, so a declining bus answers 503 even to a wrong token. In the
    // next branch a missing header compares unequal to the expected text and gives 401, just like
    // a wrong one.
    if (state.refusal == Refusal::Decline) {
        status = 503;
    } else if (state.options.auth_token &&
               upgrade.authorization != "Bearer " + *state.options.auth_token) {
        status = 401;
    }
    upgrade.accepted = status == 0;
    // The listener gives the connection the next id right after this.
    if (upgrade.accepted) ++state.connections;
    // Declined upgrades are recorded too, with accepted left false.
    state.upgrades.push_back(std::move(upgrade));
    state.changed.notify_all();
    return status;
}

asio::awaitable<void> serve(std::shared_ptr<State> state, Peer peer) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto in = co_await peer.read();
        // Binary messages are read and passed over: they are not recorded and do not end the
        // connection.
        if (in.kind == net::WsIncoming::Kind::Binary) continue;
        // Any other kind ends the loop and with it the connection's subscriptions.
        if (in.kind != net::WsIncoming::Kind::Text) break;
        handle_text(state, peer, executor, in.data);
    }
    std::lock_guard lock(state->mutex);
    // Entries are marked, not erased, so subscriptions() still lists them in order while publish()
    // and notify() skip them.
    for (auto& s : state->subscriptions) {
        if (s.connection == peer.id()) s.live = false;
    }
    state->changed.notify_all();
}

}  // namespace

FakeEventBus::FakeEventBus() : FakeEventBus(Options{}) {}

FakeEventBus::FakeEventBus(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    net::Listener::Options listen;
    listen.port = state_->options.port;
    listen.threads = 2;
    listen.handshake_timeout = std::chrono::seconds(30);
    listen.max_message_bytes = 64 * 1024 * 1024;
    auto listener = net::Listener::start(std::move(listen));
    if (!listener) throw std::runtime_error("fake event bus " + listener.error());
    // The listener goes before the state, so its tasks may hold the state plainly.
    std::weak_ptr<State> weak = state_;
    (*listener)->set_gate([weak](const net::HttpRequest& request) -> unsigned {
        auto state = weak.lock();
        // Once the state is gone, a late handshake is turned away with 503.
        return state ? gate(*state, request) : 503;
    });
    (*listener)->route_websocket("*", [weak](Peer peer) -> asio::awaitable<void> {
        auto state = weak.lock();
        if (state) co_await serve(std::move(state), std::move(peer));
    });
    state_->listener = std::move(*listener);
}

FakeEventBus::~FakeEventBus() {
    // Done explicitly because a running task may still hold the state; leaving it to the last
    // shared_ptr could keep the listener open after the bus is gone, or have one of its own tasks
    // destroy it.
    state_->listener.reset();
}

std::uint16_t FakeEventBus::port() const {
    return state_->listener->port();
}

std::string FakeEventBus::endpoint(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port()) + path;
}

void FakeEventBus::script(const std::string& method, FakeBusStep step) {
    std::lock_guard lock(state_->mutex);
    state_->scripts[method].push_back(std::move(step));
}

void FakeEventBus::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    // Read when a request is handled, so answers already waiting keep the delay they started with.
    state_->reply_delay = delay;
}

void FakeEventBus::refuse_connections(Refusal refusal) {
    std::lock_guard lock(state_->mutex);
    state_->refusal = refusal;
    // Declining is the gate's, so that declined upgrades are recorded too.
    switch (refusal) {
        case Refusal::None:
        case Refusal::Decline:
            // Also lifts an earlier Reset or Stall. Without this, switching from Stall to Decline
            // would leave handshakes stuck before they reach the gate.
            state_->listener->set_refusal(net::Listener::Refusal::None);
            break;
        case Refusal::Reset:
            state_->listener->set_refusal(net::Listener::Refusal::Reset);
            break;
        case Refusal::Stall:
            state_->listener->set_refusal(net::Listener::Refusal::Stall);
            break;
    }
}

void FakeEventBus::drop_connections() {
    state_->listener->drop_connections();
}

void FakeEventBus::reset_connections() {
    state_->listener->reset_connections();
}

void FakeEventBus::close_connections() {
    state_->listener->close_connections(kNormalClosure);
}

bool FakeEventBus::notify(const std::string& server_id, const json& event) {
    std::optional<Peer> peer;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& s : state_->subscriptions) {
            if (s.server_id != server_id || !s.live) continue;
            // The connection may already be gone although serve() has not yet marked the
            // subscription; the lookup then yields nothing and the result is false.
            if (auto c = state_->listener->connection(s.connection)) peer = std::move(c);
        }
    }
    if (!peer) return false;
    peer->push_text(notification_text(server_id, event));
    // Means that the message was handed to the connection, not that the client has read it.
    return true;
}

std::size_t FakeEventBus::publish(const json& event) {
    std::vector<std::pair<std::string, Peer>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& s : state_->subscriptions) {
            if (!s.live) continue;
            auto peer = state_->listener->connection(s.connection);
            if (!peer) continue;
            // Reads params.event_filters.event_types; a missing key at either level, or params
            // that are not an object, gives an empty list.
            json types = s.params.is_object() ? s.params.value("event_filters", json::object())
                                                    .value("event_types", json::array())
                                              : json::array();
            // No filter means everything is wanted. With ["a","b"] an event of type "b" is sent
            // and one of type "c" is not; an event without an event_type reaches only unfiltered
            // subscriptions.
            bool wanted = !types.is_array() || types.empty();
            for (const auto& t : types) {
                if (event.is_object() && event.contains("event_type") && t == event["event_type"]) {
                    wanted = true;
                }
            }
            if (wanted) targets.emplace_back(s.server_id, std::move(*peer));
        }
    }
    // Two matching subscriptions on one connection get a message each, under their own ids, and
    // count as 2.
    for (auto& [id, peer] : targets) peer.push_text(notification_text(id, event));
    return targets.size();
}

void FakeEventBus::send_text(const std::string& text) {
    state_->listener->push_text_to_all(text);
}

void FakeEventBus::send_binary(const std::string& data) {
    state_->with_peers([&](const Peer& p) { p.push_binary(data); });
}

void FakeEventBus::ping() {
    state_->with_peers([](const Peer& p) { p.push_ping(); });
}

json FakeEventBus::make_event(const std::string& event_type, const std::string& source_service,
                              json event_data, const std::string& priority) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    // The _r form fills the caller's buffer, where gmtime would use one shared by all threads.
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime stops at whole seconds, so the fraction is worked out separately as the remainder
    // of the microseconds since the epoch.
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    char fraction[16];
    // The zero padding matters: 12345 microseconds must read .012345Z, and without it would read
    // .12345Z, ten times as much.
    std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros));
    return json{{"event_data", std::move(event_data)},
                {"event_type", event_type},
                {"id", zorvan::uuid_v4_text()},
                {"metadata", json::object()},
                {"priority", priority},
                {"source_service", source_service},
                {"timestamp", std::string(stamp) + fraction}};
}

std::vector<std::string> FakeEventBus::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::vector<json> FakeEventBus::requests(const std::string& method) const {
    std::lock_guard lock(state_->mutex);
    std::vector<json> out;
    for (const auto& [m, request] : state_->requests) {
        // Copies the whole request, so a test can look at its id and params as well.
        if (m == method) out.push_back(request);
    }
    return out;
}

std::vector<FakeEventBus::Upgrade> FakeEventBus::upgrades() const {
    std::lock_guard lock(state_->mutex);
    return state_->upgrades;
}

std::vector<FakeEventBus::Subscription> FakeEventBus::subscriptions() const {
    std::lock_guard lock(state_->mutex);
    return state_->subscriptions;
}

std::vector<std::string> FakeEventBus::live_subscription_ids() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    // Ids come in the order the subscriptions were made. The list is a snapshot: a connection may
    // end right after it is taken.
    for (const auto& s : state_->subscriptions) {
        if (s.live) out.push_back(s.server_id);
    }
    return out;
}

std::size_t FakeEventBus::attempts() const {
    return state_->listener->attempts();
}

std::size_t FakeEventBus::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::size_t FakeEventBus::live_connections() const {
    return state_->listener->live_connections();
}

bool FakeEventBus::wait_for_requests(const std::string& method, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    // Counts in place because requests() would lock the mutex that wait() already holds.
    return state_->wait(timeout, [&] {
        std::size_t n = 0;
        for (const auto& [m, r] : state_->requests) n += m == method ? 1U : 0U;
        return n >= count;
    });
}

bool FakeEventBus::wait_for_subscriptions(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
    // Counts every subscription ever made, those of ended connections included, so after a
    // reconnect the expected count must include the earlier ones.
    return state_->wait(timeout, [&] { return state_->subscriptions.size() >= count; });
}

bool FakeEventBus::wait_for_connections(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    // Counts accepted upgrades in total; it does not fall when a connection ends.
    return state_->wait(timeout, [&] { return state_->connections >= count; });
}

bool FakeEventBus::wait_for_live_connections(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
    // An exact match, unlike the other waits, because this count also goes down: waiting for 0
    // after drop_connections() tells when they are gone.
    return state_->wait(timeout,
                       [&] { return state_->listener->live_connections() == count; });
}

bool FakeEventBus::wait_for_attempts(std::size_t count, std::chrono::milliseconds timeout) const {
    return state_->wait(timeout, [&] { return state_->listener->attempts() >= count; });
}

}  // namespace zorvan::testing
