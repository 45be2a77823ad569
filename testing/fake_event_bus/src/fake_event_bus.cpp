#include "zorvan/testing/fake_event_bus.hpp"

#include "zorvan/net/asio.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include "zorvan/common/logging.hpp"
#include "zorvan/net/async.hpp"
#include "zorvan/net/channel.hpp"
#include "zorvan/net/runtime.hpp"

namespace zorvan::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

struct Out {
    enum class Kind { Text, Binary, Close, Ping, Stop };
    Kind kind;
    std::string data;
};

struct Peer {
    Peer(std::size_t i, beast::tcp_stream stream, net::Sender<Out> sender)
        : index(i), ws(std::move(stream)), tx(std::move(sender)) {}
    std::size_t index;
    websocket::stream<beast::tcp_stream> ws;
    net::Sender<Out> tx;

    void send(Out::Kind kind, std::string data = {}) {
        (void)tx.try_send(Out{kind, std::move(data)});
    }
};

}  // namespace

struct FakeEventBus::State {
    Options options;
    std::unique_ptr<net::Runtime> runtime;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::string, std::deque<FakeBusStep>> scripts;
    std::chrono::milliseconds reply_delay{0};
    Refusal refusal = Refusal::None;
    std::vector<std::string> received;
    std::vector<std::pair<std::string, json>> requests;  // method, whole request
    std::vector<Upgrade> upgrades;
    std::vector<Subscription> subscriptions;
    std::map<std::size_t, std::shared_ptr<Peer>> live;
    std::vector<std::shared_ptr<tcp::socket>> stalled;
    std::size_t attempts = 0;
    std::size_t connections = 0;
    std::size_t next_subscription = 0;

    std::shared_ptr<spdlog::logger> log = zorvan::log::get("fake_event_bus");

    template <typename F>
    void with_peers(F f) {
        std::vector<std::shared_ptr<Peer>> peers;
        {
            std::lock_guard lock(mutex);
            for (auto& [i, p] : live) peers.push_back(p);
        }
        for (auto& p : peers) f(p);
    }

    template <typename P>
    bool wait(std::chrono::milliseconds timeout, P pred) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return pred(); });
    }
};

namespace {

using State = FakeEventBus::State;
using Refusal = FakeEventBus::Refusal;
using Upgrade = FakeEventBus::Upgrade;
using Subscription = FakeEventBus::Subscription;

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

std::string substitute_id(std::string text, const json& id) {
    const std::string marker = "{id}";
    const std::string id_text = id.dump();
    for (auto at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + id_text.size())) {
        text.replace(at, marker.size(), id_text);
    }
    return text;
}

void abort_peer(const std::shared_ptr<Peer>& peer, bool reset) {
    asio::post(peer->ws.get_executor(), [peer, reset] {
        auto& socket = beast::get_lowest_layer(peer->ws).socket();
        error_code ec;
        if (reset) socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
    });
}

// The normal answer of the bus to one request.
std::optional<std::string> normal_answer(State& state, Peer& peer, const std::string& method,
                                         const json& params, const json& id) {
    if (method == "events/health_check") return reply_text(id, {{"status", "healthy"}});
    if (method != "events/subscribe") return error_text(id, -32601, "Method not found: " + method);
    std::lock_guard lock(state.mutex);
    if (state.options.capability_token) {
        auto capability = params.is_object() ? params.find("capability") : params.end();
        if (!params.is_object() || capability == params.end() ||
            *capability != *state.options.capability_token) {
            return error_text(id, -32001, "Invalid capability token");
        }
    }
    std::string server_id = "sub-" + std::to_string(++state.next_subscription);
    state.subscriptions.push_back(Subscription{server_id, params, peer.index, true});
    state.changed.notify_all();
    return reply_text(id, {{"status", "active"}, {"subscription_id", server_id}});
}

void perform(State& state, const std::shared_ptr<Peer>& peer, const FakeBusStep& step,
             const std::string& method, const json& params, const json& id) {
    switch (step.action) {
        case FakeBusStep::Action::Reply:
            if (auto text = normal_answer(state, *peer, method, params, id)) {
                peer->send(Out::Kind::Text, *text);
            }
            return;
        case FakeBusStep::Action::Result:
            peer->send(Out::Kind::Text, reply_text(id, step.value));
            return;
        case FakeBusStep::Action::Error:
            peer->send(Out::Kind::Text, error_text(id, step.code, step.text));
            return;
        case FakeBusStep::Action::Raw:
            peer->send(Out::Kind::Text, substitute_id(step.text, id));
            return;
        case FakeBusStep::Action::Silence:
            return;
        case FakeBusStep::Action::Drop:
            abort_peer(peer, false);
            return;
        case FakeBusStep::Action::Close:
            peer->send(Out::Kind::Close);
            return;
    }
}

asio::awaitable<void> perform_later(std::shared_ptr<State> state, std::shared_ptr<Peer> peer,
                                    FakeBusStep step, std::string method, json params, json id,
                                    std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    perform(*state, peer, step, method, params, id);
}

void handle_text(const std::shared_ptr<State>& state, const std::shared_ptr<Peer>& peer,
                 const std::string& text) {
    auto value = json::parse(text, nullptr, false);
    FakeBusStep step;
    std::chrono::milliseconds delay{0};
    std::string method;
    {
        std::lock_guard lock(state->mutex);
        state->received.push_back(text);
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
            step = std::move(queue.front());
            queue.pop_front();
        }
        delay = step.delay.count() > 0 ? step.delay : state->reply_delay;
    }
    json params = value.value("params", json::object());
    json id = value["id"];
    if (delay.count() > 0) {
        asio::co_spawn(peer->ws.get_executor(),
                       perform_later(state, peer, std::move(step), method, std::move(params),
                                     std::move(id), delay),
                       asio::detached);
        return;
    }
    perform(*state, peer, step, method, params, id);
}

asio::awaitable<void> write_loop(std::shared_ptr<Peer> peer, net::Receiver<Out> rx) {
    for (;;) {
        auto out = co_await net::async_recv(rx);
        if (!out || out->kind == Out::Kind::Stop) co_return;
        error_code ec;
        switch (out->kind) {
            case Out::Kind::Text:
                peer->ws.text(true);
                co_await peer->ws.async_write(asio::buffer(out->data),
                                              asio::redirect_error(asio::use_awaitable, ec));
                break;
            case Out::Kind::Binary:
                peer->ws.binary(true);
                co_await peer->ws.async_write(asio::buffer(out->data),
                                              asio::redirect_error(asio::use_awaitable, ec));
                break;
            case Out::Kind::Ping: {
                const websocket::ping_data empty;
                co_await peer->ws.async_ping(empty, asio::redirect_error(asio::use_awaitable, ec));
            } break;
            case Out::Kind::Close:
                co_await peer->ws.async_close(websocket::close_code::normal,
                                              asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            case Out::Kind::Stop:
                co_return;
        }
        if (ec) co_return;
    }
}

bool decline(const std::shared_ptr<State>& state, const http::request<http::string_body>& request,
             unsigned& status) {
    Upgrade upgrade;
    upgrade.target = std::string(request.target());
    if (auto it = request.find(http::field::authorization); it != request.end()) {
        upgrade.authorization = std::string(it->value());
    }
    std::lock_guard lock(state->mutex);
    status = 0;
    if (state->refusal == FakeEventBus::Refusal::Decline) {
        status = 503;
    } else if (state->options.auth_token &&
               upgrade.authorization != "Bearer " + *state->options.auth_token) {
        status = 401;
    } else if (!websocket::is_upgrade(request)) {
        status = 400;
    }
    upgrade.accepted = status == 0;
    state->upgrades.push_back(std::move(upgrade));
    state->changed.notify_all();
    return status != 0;
}

asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket, std::size_t index) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    error_code ec;
    stream.expires_after(std::chrono::seconds(30));
    co_await http::async_read(stream, buffer, request,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    unsigned status = 0;
    if (decline(state, request, status)) {
        http::response<http::string_body> response{static_cast<http::status>(status),
                                                   request.version()};
        response.set(http::field::content_type, "text/plain");
        response.body() = std::string(http::obsolete_reason(static_cast<http::status>(status)));
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }
    stream.expires_never();

    auto [tx, rx] = net::make_channel<Out>(std::numeric_limits<std::size_t>::max());
    auto peer = std::make_shared<Peer>(index, std::move(stream), std::move(tx));
    websocket::stream_base::timeout options{};
    options.handshake_timeout = std::chrono::seconds(30);
    options.idle_timeout = websocket::stream_base::none();
    options.keep_alive_pings = false;
    peer->ws.set_option(options);
    peer->ws.read_message_max(64 * 1024 * 1024);
    // Counted and reachable before the handshake is answered, so that a client that
    // has connected always finds itself among the live connections; what is sent to
    // it meanwhile waits in its queue.
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping) co_return;
        ++state->connections;
        state->live.emplace(index, peer);
        state->changed.notify_all();
    }
    co_await peer->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        std::lock_guard lock(state->mutex);
        state->live.erase(index);
        state->changed.notify_all();
        co_return;
    }
    asio::co_spawn(peer->ws.get_executor(), write_loop(peer, std::move(rx)), asio::detached);
    for (;;) {
        beast::flat_buffer message;
        co_await peer->ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (!peer->ws.got_text()) continue;
        handle_text(state, peer, beast::buffers_to_string(message.data()));
    }
    peer->send(Out::Kind::Stop);
    {
        std::lock_guard lock(state->mutex);
        for (auto& s : state->subscriptions) {
            if (s.connection == index) s.live = false;
        }
        state->live.erase(index);
        state->changed.notify_all();
    }
    error_code ignored;
    beast::get_lowest_layer(peer->ws).socket().close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state, asio::io_context& io,
                                  tcp::acceptor acceptor) {
    for (std::size_t index = 0;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(
            asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            asio::steady_timer pause(io, std::chrono::milliseconds(20));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        Refusal refusal;
        {
            std::lock_guard lock(state->mutex);
            ++state->attempts;
            refusal = state->refusal;
            state->changed.notify_all();
            if (refusal == Refusal::Stall) {
                state->stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
                continue;
            }
        }
        if (refusal == Refusal::Reset) {
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            socket.close(ec);
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(state, std::move(socket), index++), asio::detached);
    }
}

}  // namespace

FakeEventBus::FakeEventBus() : FakeEventBus(Options{}) {}

FakeEventBus::FakeEventBus(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->runtime = std::make_unique<net::Runtime>(2);
    auto& io = state_->runtime->io_context();
    tcp::acceptor acceptor(io);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), state_->options.port);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("fake event bus cannot listen on 127.0.0.1:" +
                                 std::to_string(state_->options.port) + ": " + ec.message());
    }
    state_->port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(state_, io, std::move(acceptor)), asio::detached);
}

FakeEventBus::~FakeEventBus() {
    // Sockets must go with their tasks, before the io_context does.
    std::map<std::size_t, std::shared_ptr<Peer>> live;
    std::vector<std::shared_ptr<tcp::socket>> stalled;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        live.swap(state_->live);
        stalled.swap(state_->stalled);
    }
    live.clear();
    stalled.clear();
    state_->runtime.reset();
}

std::uint16_t FakeEventBus::port() const {
    return state_->port;
}

std::string FakeEventBus::endpoint(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(state_->port) + path;
}

void FakeEventBus::script(const std::string& method, FakeBusStep step) {
    std::lock_guard lock(state_->mutex);
    state_->scripts[method].push_back(std::move(step));
}

void FakeEventBus::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->reply_delay = delay;
}

void FakeEventBus::refuse_connections(Refusal refusal) {
    std::lock_guard lock(state_->mutex);
    state_->refusal = refusal;
    if (refusal != Refusal::Stall) {
        for (auto& s : state_->stalled) {
            asio::post(s->get_executor(), [s] {
                error_code ec;
                s->close(ec);
            });
        }
        state_->stalled.clear();
    }
}

void FakeEventBus::drop_connections() {
    state_->with_peers([](const auto& p) { abort_peer(p, false); });
}

void FakeEventBus::reset_connections() {
    state_->with_peers([](const auto& p) { abort_peer(p, true); });
}

void FakeEventBus::close_connections() {
    state_->with_peers([](const auto& p) { p->send(Out::Kind::Close); });
}

bool FakeEventBus::notify(const std::string& server_id, const json& event) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& s : state_->subscriptions) {
            if (s.server_id != server_id || !s.live) continue;
            auto it = state_->live.find(s.connection);
            if (it != state_->live.end()) peer = it->second;
        }
    }
    if (!peer) return false;
    peer->send(Out::Kind::Text, notification_text(server_id, event));
    return true;
}

std::size_t FakeEventBus::publish(const json& event) {
    std::vector<std::pair<std::string, std::shared_ptr<Peer>>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& s : state_->subscriptions) {
            if (!s.live) continue;
            auto it = state_->live.find(s.connection);
            if (it == state_->live.end()) continue;
            json types = s.params.is_object() ? s.params.value("event_filters", json::object())
                                                    .value("event_types", json::array())
                                              : json::array();
            bool wanted = !types.is_array() || types.empty();
            for (const auto& t : types) {
                if (event.is_object() && event.contains("event_type") && t == event["event_type"]) {
                    wanted = true;
                }
            }
            if (wanted) targets.emplace_back(s.server_id, it->second);
        }
    }
    for (auto& [id, peer] : targets) peer->send(Out::Kind::Text, notification_text(id, event));
    return targets.size();
}

void FakeEventBus::send_text(const std::string& text) {
    state_->with_peers([&](const auto& p) { p->send(Out::Kind::Text, text); });
}

void FakeEventBus::send_binary(const std::string& data) {
    state_->with_peers([&](const auto& p) { p->send(Out::Kind::Binary, data); });
}

void FakeEventBus::ping() {
    state_->with_peers([](const auto& p) { p->send(Out::Kind::Ping); });
}

json FakeEventBus::make_event(const std::string& event_type, const std::string& source_service,
                              json event_data, const std::string& priority) {
    thread_local boost::uuids::random_generator generator;
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros));
    return json{{"event_data", std::move(event_data)},
                {"event_type", event_type},
                {"id", boost::uuids::to_string(generator())},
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
    for (const auto& s : state_->subscriptions) {
        if (s.live) out.push_back(s.server_id);
    }
    return out;
}

std::size_t FakeEventBus::attempts() const {
    std::lock_guard lock(state_->mutex);
    return state_->attempts;
}

std::size_t FakeEventBus::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::size_t FakeEventBus::live_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->live.size();
}

bool FakeEventBus::wait_for_requests(const std::string& method, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    return state_->wait(timeout, [&] {
        std::size_t n = 0;
        for (const auto& [m, r] : state_->requests) n += m == method ? 1U : 0U;
        return n >= count;
    });
}

bool FakeEventBus::wait_for_subscriptions(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
    return state_->wait(timeout, [&] { return state_->subscriptions.size() >= count; });
}

bool FakeEventBus::wait_for_connections(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    return state_->wait(timeout, [&] { return state_->connections >= count; });
}

bool FakeEventBus::wait_for_live_connections(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
    return state_->wait(timeout, [&] { return state_->live.size() == count; });
}

bool FakeEventBus::wait_for_attempts(std::size_t count, std::chrono::milliseconds timeout) const {
    return state_->wait(timeout, [&] { return state_->attempts >= count; });
}

}  // namespace zorvan::testing
