#include "zorvan/testing/fake_ai_service.hpp"

#include "zorvan/net/asio.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "zorvan/common/logging.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/ws_server.hpp"

namespace zorvan::testing {

namespace asio = boost::asio;
namespace json_rpc = zorvan::net::json_rpc;
using nlohmann::json;

struct FakeAiService::State {
    mutable std::mutex mutex;
    std::deque<FakeAiStep> script;
    std::string default_reply = "Fake AI reply";
    std::vector<std::string> received;
    std::unique_ptr<net::WsServer> server;
    std::shared_ptr<spdlog::logger> log = zorvan::log::get("fake_ai_service");
};

namespace {

using State = FakeAiService::State;

// A string member, or empty when it is missing or not a string: requests from the
// client under test may be malformed on purpose.
std::string string_member(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json object_member(const json& object, const char* key) {
    if (!object.is_object()) return json::object();
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : json::object();
}

std::string reply_text(const json& id, const std::string& text) {
    json reply = {{"jsonrpc", "2.0"},
                  {"id", id},
                  {"result", {{"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
    return json_rpc::serialize(reply);
}

std::string error_text(const json& id, std::int64_t code, const std::string& message) {
    json reply = {
        {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    return json_rpc::serialize(reply);
}

std::string substitute_id(std::string text, const json& id) {
    const std::string marker = "{id}";
    std::string id_text = json_rpc::serialize(id);
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + id_text.size())) {
        text.replace(at, marker.size(), id_text);
    }
    return text;
}

// What to do with one incoming text: a step to perform, or nothing.
std::optional<FakeAiStep> decide(State& state, const std::string& text, json& id) {
    {
        std::lock_guard lock(state.mutex);
        state.received.push_back(text);
    }
    auto value = json_rpc::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto id_it = value->find("id");
    if (id_it == value->end()) return std::nullopt;  // a notification: no answer
    id = *id_it;
    auto method = string_member(*value, "method");
    if (method != "tools/call") {
        return FakeAiStep::error(-32601, "Method not found: " + method);
    }
    auto name = string_member(object_member(*value, "params"), "name");
    std::lock_guard lock(state.mutex);
    if (!state.script.empty()) {
        FakeAiStep step = std::move(state.script.front());
        state.script.pop_front();
        return step;
    }
    if (name != "context_converse") return FakeAiStep::error(-32602, "Unknown tool: " + name);
    return FakeAiStep::reply(state.default_reply);
}

asio::awaitable<void> serve(std::shared_ptr<State> state, net::WsConnection conn) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto in = co_await conn.read();
        if (in.kind == net::WsIncoming::Kind::Binary) continue;
        if (in.kind != net::WsIncoming::Kind::Text) co_return;
        json id;
        auto step = decide(*state, in.data, id);
        if (!step) continue;
        if (step->delay.count() > 0) {
            timer.expires_after(step->delay);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        Result<void, std::string> sent;
        switch (step->action) {
            case FakeAiStep::Action::Reply:
                sent = co_await conn.send_text(reply_text(id, step->text));
                break;
            case FakeAiStep::Action::Error:
                sent = co_await conn.send_text(error_text(id, step->code, step->text));
                break;
            case FakeAiStep::Action::Raw:
                sent = co_await conn.send_text(substitute_id(step->text, id));
                break;
            case FakeAiStep::Action::Silence:
                break;
            case FakeAiStep::Action::Drop:
                conn.drop();
                co_return;
            case FakeAiStep::Action::Close:
                (void)co_await conn.close();
                co_return;
        }
        if (!sent) co_return;
    }
}

template <typename P>
bool poll_until(P pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

FakeAiService::FakeAiService() : FakeAiService(0) {}

FakeAiService::FakeAiService(std::uint16_t port) : state_(std::make_shared<State>()) {
    net::WsServer::Options options;
    options.port = port;
    options.path = "/mcp";
    auto server = net::WsServer::start(options, [state = state_](net::WsConnection conn) {
        return serve(state, std::move(conn));
    });
    if (!server) throw std::runtime_error("fake AI service: " + server.error());
    state_->server = std::move(server).value();
}

FakeAiService::~FakeAiService() {
    // The server's tasks share the state; stopping it first ends them.
    state_->server.reset();
}

std::uint16_t FakeAiService::port() const {
    return state_->server->port();
}

std::string FakeAiService::endpoint() const {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/mcp";
}

void FakeAiService::script(FakeAiStep step) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(step));
}

void FakeAiService::set_default_reply(std::string text) {
    std::lock_guard lock(state_->mutex);
    state_->default_reply = std::move(text);
}

void FakeAiService::refuse_connections(bool refuse) {
    state_->server->set_refusal(refuse ? net::WsServer::Refusal::Decline
                                       : net::WsServer::Refusal::None);
}

void FakeAiService::reset_new_connections(bool reset) {
    state_->server->set_refusal(reset ? net::WsServer::Refusal::Reset
                                      : net::WsServer::Refusal::None);
}

void FakeAiService::drop_connections() {
    state_->server->drop_connections();
}
void FakeAiService::reset_connections() {
    state_->server->reset_connections();
}
void FakeAiService::close_connections() {
    state_->server->close_connections();
}
std::size_t FakeAiService::live_connections() const {
    return state_->server->live_connections();
}

std::vector<std::string> FakeAiService::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::size_t FakeAiService::connections() const {
    return state_->server->connections();
}
std::size_t FakeAiService::attempts() const {
    return state_->server->attempts();
}

bool FakeAiService::wait_for_received(std::size_t count, std::chrono::milliseconds timeout) const {
    return poll_until([&] { return received().size() >= count; }, timeout);
}

bool FakeAiService::wait_for_connections(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
    return poll_until([&] { return connections() >= count; }, timeout);
}

bool FakeAiService::wait_for_attempts(std::size_t count, std::chrono::milliseconds timeout) const {
    return poll_until([&] { return attempts() >= count; }, timeout);
}

}  // namespace zorvan::testing
