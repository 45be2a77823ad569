/*
 * Runs a WebSocket server whose JSON-RPC answers a test can script. The constructor starts a
 * listener that runs serve() for each connection; serve() reads one text at a time, lets decide()
 * record it and choose a step, then performs that step. The test's threads and the connection
 * tasks meet in State, whose mutex guards the script and the recorded traffic. Refusing, dropping
 * and counting connections is passed straight to the listener.
 */
#include "zorvan/testing/scripted_rpc_service.hpp"

#include "zorvan/net/asio.hpp"

#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/listener.hpp"

namespace zorvan::testing {

namespace asio = boost::asio;
namespace json_rpc = zorvan::net::json_rpc;
using nlohmann::json;

struct ScriptedRpcService::State {
    mutable std::mutex mutex;
    Answer answer;
    std::string path;
    bool secure = false;
    // One first-in, first-out queue per method, shared by all connections: whichever connection
    // asks next takes the front step.
    std::map<std::string, std::deque<ScriptedRpcStep>> script;
    std::vector<std::string> received;
    std::vector<std::pair<std::string, json>> requests;
    // The route handler given to this listener holds the State in turn, so the destructor has to
    // reset it explicitly to break the cycle.
    std::unique_ptr<net::Listener> server;
};

std::string substitute_id(std::string text, const json& id) {
    const std::string marker = "{id}";
    std::string id_text = json_rpc::serialize(id);
    // The search resumes behind the inserted id, so an id that itself contains the marker cannot
    // cause an endless loop. With id 7, {"id":{id}} becomes {"id":7}; a string id is inserted with
    // its quotes.
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + id_text.size())) {
        text.replace(at, marker.size(), id_text);
    }
    return text;
}

// The predicate is tested before the deadline, so even a zero timeout checks it once, and a
// condition that comes true during the last sleep still counts.
bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {

using State = ScriptedRpcService::State;

std::string reply_text(const json& id, json result) {
    return json_rpc::serialize(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string error_text(const json& id, std::int64_t code, const std::string& message) {
    return json_rpc::serialize(
        json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// What to do with one incoming text: a step to perform, or nothing.
std::optional<ScriptedRpcStep> decide(State& state, const std::string& text, json& id) {
    auto value = json_rpc::parse(text);
    std::lock_guard lock(state.mutex);
    // Recorded before any check, so received() also holds malformed texts and notifications, while
    // requests holds only objects with an id.
    state.received.push_back(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto id_it = value->find("id");
    if (id_it == value->end()) return std::nullopt;  // a notification: no answer
    id = *id_it;
    auto method_it = value->find("method");
    std::string method =
        method_it != value->end() && method_it->is_string() ? method_it->get<std::string>() : "";
    // Missing params are recorded as null, so params_of() still has one entry for each request.
    json params = value->value("params", json());
    state.requests.emplace_back(method, params);
    // A used-up queue stays in the map, hence the test for empty before front().
    if (auto it = state.script.find(method); it != state.script.end() && !it->second.empty()) {
        ScriptedRpcStep step = std::move(it->second.front());
        it->second.pop_front();
        return step;
    }
    try {
        // The mutex is held here and is not recursive: an answer that called script(), received()
        // or lock() on the service would deadlock.
        return state.answer(method, params);
    } catch (const json::exception&) {
        // A member of an unexpected type.
        return ScriptedRpcStep::error(-32602, "Invalid params");
    }
}

// The state is taken by value so that the coroutine's frame keeps it alive across suspensions. The
// next read starts only after the current step is done, which keeps the answers on one connection
// in request order.
asio::awaitable<void> serve(std::shared_ptr<State> state, net::ServerConnection conn) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto in = co_await conn.read();
        if (in.kind == net::WsIncoming::Kind::Binary) continue;
        if (in.kind != net::WsIncoming::Kind::Text) co_return;
        json id;
        auto step = decide(*state, in.data, id);
        if (!step) continue;
        boost::system::error_code ec;
        // decide() has released the mutex by now, so a delay holds up this connection only, and
        // the request is already visible to the test while its answer is pending.
        if (step->delay.count() > 0) {
            timer.expires_after(step->delay);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        for (const auto& frame : step->before) {
            switch (frame.kind) {
                case ScriptedRpcFrame::Kind::Text:
                    conn.push_text(frame.data);
                    break;
                case ScriptedRpcFrame::Kind::Binary:
                    conn.push_binary(frame.data);
                    break;
                case ScriptedRpcFrame::Kind::Ping:
                    conn.push_ping();
                    break;
            }
        }
        // Silence leaves this at its default, so the loop goes on to the next read; a failed send
        // ends the connection's task below.
        Result<void, std::string> sent;
        switch (step->action) {
            case ScriptedRpcStep::Action::Result:
                sent = co_await conn.send_text(reply_text(id, std::move(step->result)));
                break;
            case ScriptedRpcStep::Action::Error:
                sent = co_await conn.send_text(error_text(id, step->code, step->text));
                break;
            case ScriptedRpcStep::Action::Raw:
                sent = co_await conn.send_text(substitute_id(step->text, id));
                break;
            case ScriptedRpcStep::Action::Silence:
                break;
            case ScriptedRpcStep::Action::Drop:
                conn.drop();
                co_return;
            case ScriptedRpcStep::Action::Close:
                (void)co_await conn.close();
                co_return;
            case ScriptedRpcStep::Action::Stall:
                // Without a read pending nothing answers the peer's pings either.
                timer.expires_at(asio::steady_timer::time_point::max());
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_return;
        }
        if (!sent) co_return;
    }
}

}  // namespace

ScriptedRpcService::ScriptedRpcService(Options options, Answer answer)
    : state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
    state_->path = options.path;
    state_->secure = options.tls.has_value();
    net::Listener::Options server_options;
    server_options.port = options.port;
    if (options.tls) {
        server_options.tls =
            net::Listener::Tls{options.tls->certificate_pem, options.tls->private_key_pem};
    }
    auto server = net::Listener::start(server_options);
    if (!server) throw std::runtime_error(options.name + ": " + server.error());
    // Without a path every path is served; with one, others get 404.
    (*server)->route_websocket(
        options.path.empty() ? "*" : options.path,
        [state = state_](net::ServerConnection conn) { return serve(state, std::move(conn)); });
    state_->server = std::move(server).value();
}

ScriptedRpcService::~ScriptedRpcService() {
    // The server's tasks share the state; stopping it first ends them.
    state_->server.reset();
}

std::uint16_t ScriptedRpcService::port() const {
    // With port 0 in the options this is the port the system picked.
    return state_->server->port();
}

std::string ScriptedRpcService::endpoint() const {
    return (state_->secure ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port()) +
           state_->path;
}

void ScriptedRpcService::script(const std::string& method, ScriptedRpcStep step) {
    std::lock_guard lock(state_->mutex);
    state_->script[method].push_back(std::move(step));
}

void ScriptedRpcService::refuse_connections(bool refuse) {
    // Shares one setting with reset_new_connections(): the later call wins, and false in either
    // one clears both modes.
    state_->server->set_refusal(refuse ? net::Listener::Refusal::Decline
                                       : net::Listener::Refusal::None);
}

void ScriptedRpcService::reset_new_connections(bool reset) {
    state_->server->set_refusal(reset ? net::Listener::Refusal::Reset
                                      : net::Listener::Refusal::None);
}

void ScriptedRpcService::drop_connections() {
    state_->server->drop_connections();
}
void ScriptedRpcService::reset_connections() {
    state_->server->reset_connections();
}
void ScriptedRpcService::close_connections() {
    state_->server->close_connections();
}
std::size_t ScriptedRpcService::live_connections() const {
    return state_->server->live_connections();
}

std::vector<std::string> ScriptedRpcService::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::vector<json> ScriptedRpcService::params_of(const std::string& method) const {
    std::lock_guard lock(state_->mutex);
    std::vector<json> out;
    for (const auto& [name, params] : state_->requests) {
        if (name == method) out.push_back(params);
    }
    return out;
}

std::size_t ScriptedRpcService::requests(const std::string& method) const {
    // Notifications are not counted, as decide() records only messages with an id.
    return params_of(method).size();
}

std::size_t ScriptedRpcService::connections() const {
    return state_->server->connections();
}
std::size_t ScriptedRpcService::attempts() const {
    return state_->server->attempts();
}

bool ScriptedRpcService::wait_for_received(std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    // Each poll takes the mutex through received(), so a caller holding lock() would deadlock
    // here.
    return poll_until([&] { return received().size() >= count; }, timeout);
}

bool ScriptedRpcService::wait_for_connections(std::size_t count,
                                              std::chrono::milliseconds timeout) const {
    return poll_until([&] { return connections() >= count; }, timeout);
}

bool ScriptedRpcService::wait_for_live_connections(std::size_t count,
                                                   std::chrono::milliseconds timeout) const {
    // Compared for equality, unlike the other waits, because this number can also fall: waiting
    // for 0 means waiting until all have gone.
    return poll_until([&] { return live_connections() == count; }, timeout);
}

std::unique_lock<std::mutex> ScriptedRpcService::lock() const {
    // While the caller holds this, decide() blocks and no request is answered on any connection,
    // so keep it short.
    return std::unique_lock(state_->mutex);
}

}  // namespace zorvan::testing
