#include "zorvan/testing/fake_capability_service.hpp"

#include "zorvan/net/asio.hpp"

#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "zorvan/common/logging.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/ws_server.hpp"

namespace zorvan::testing {

namespace asio = boost::asio;
namespace json_rpc = zorvan::net::json_rpc;
using nlohmann::json;

struct FakeCapabilityService::State {
    mutable std::mutex mutex;
    std::map<std::string, std::deque<FakeCapabilityStep>> script;
    std::map<std::string, bool> verdicts;
    bool default_verdict = true;
    std::map<std::string, json> capabilities;
    std::optional<std::string> admin_token;
    std::vector<std::string> minted;
    std::vector<std::string> received;
    std::vector<std::pair<std::string, json>> requests;
    std::mt19937_64 random{std::random_device{}()};
    std::unique_ptr<net::WsServer> server;
};

namespace {

using State = FakeCapabilityService::State;

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string reply_text(const json& id, json result) {
    return json_rpc::serialize(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string error_text(const json& id, std::int64_t code, const std::string& message) {
    return json_rpc::serialize(
        json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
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

// A right as (kind, pattern); a malformed one reads as an empty kind.
std::pair<std::string, std::string> right_of(const json& right) {
    if (right.is_string()) return {right.get<std::string>(), {}};
    if (right.is_object() && right.size() == 1) {
        auto it = right.begin();
        return {it.key(), it.value().is_string() ? it.value().get<std::string>() : std::string()};
    }
    return {};
}

bool covers(const json& granted, const json& required) {
    auto [gkind, gpattern] = right_of(granted);
    auto [rkind, rpattern] = right_of(required);
    if (gkind.empty() || gkind != rkind) return false;
    if (gpattern == rpattern) return true;
    if (!gpattern.empty() && gpattern.back() == '*') {
        return rpattern.compare(0, gpattern.size() - 1, gpattern, 0, gpattern.size() - 1) == 0;
    }
    return false;
}

std::string new_token(State& state) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string token = "cap_";
    for (int i = 0; i < 21; ++i) token.push_back(kAlphabet[pick(state.random)]);
    return token;
}

// The normal answer to one request, taken under the state's lock.
FakeCapabilityStep answer(State& state, const std::string& method, const json& params) {
    if (method == "validate_capability") {
        std::string token =
            params.is_object() ? params.value("capability", std::string()) : std::string();
        if (auto it = state.verdicts.find(token); it != state.verdicts.end()) {
            return FakeCapabilityStep::reply(
                {{"is_valid", it->second},
                 {"reason", it->second ? json(nullptr) : json("Denied")},
                 {"remaining_uses", nullptr},
                 {"granted_rights", json::array()},
                 {"warnings", json::array()}});
        }
        auto cap = state.capabilities.find(token);
        if (cap == state.capabilities.end()) {
            bool valid = state.default_verdict;
            return FakeCapabilityStep::reply(
                {{"is_valid", valid},
                 {"reason", valid ? json(nullptr) : json("Unknown capability")},
                 {"remaining_uses", nullptr},
                 {"expires_in_seconds", 3600},
                 {"granted_rights", json::array()},
                 {"warnings", json::array()}});
        }
        const json& info = cap->second;
        std::int64_t left = info.value("expires_at", std::int64_t{0}) - now_seconds();
        bool valid = info.value("is_active", false) && left >= 0;
        const json rights = info.value("rights", json::array());
        if (valid && params.contains("required_rights") && params["required_rights"].is_array()) {
            for (const auto& need : params["required_rights"]) {
                bool held = false;
                for (const auto& have : rights) held = held || covers(have, need);
                valid = valid && held;
            }
        }
        return FakeCapabilityStep::reply(
            {{"is_valid", valid},
             {"reason", valid ? json(nullptr) : json("Capability does not grant the operation")},
             {"remaining_uses", nullptr},
             {"expires_in_seconds", left > 0 ? left : 0},
             {"granted_rights", rights},
             {"warnings", json::array()}});
    }
    if (method == "get_capability_info") {
        std::string token = params.is_string() ? params.get<std::string>() : std::string();
        auto cap = state.capabilities.find(token);
        if (cap == state.capabilities.end()) {
            return FakeCapabilityStep::error(FakeCapabilityService::kNotFoundCode,
                                             "Capability not found");
        }
        return FakeCapabilityStep::reply(cap->second);
    }
    if (method == "create_capability") {
        if (!params.is_object()) return FakeCapabilityStep::error(-32602, "Invalid params");
        std::string admin = params.value("admin_capability", std::string());
        if (admin.empty() || (state.admin_token && admin != *state.admin_token)) {
            return FakeCapabilityStep::error(FakeCapabilityService::kUnauthorizedCode,
                                             "Invalid admin capability");
        }
        std::string token = new_token(state);
        json rights = params.value("rights", json::array());
        std::int64_t expires_at = params.value("expires_at", now_seconds() + 3600);
        json scope = params.value("scope", json::object());
        std::uint64_t depth =
            scope.is_object() ? scope.value("max_delegation_depth", std::uint64_t{0}) : 0;
        state.capabilities[token] =
            json{{"token_id", "tok-" + std::to_string(state.minted.size() + 1)},
                 {"rights", rights},
                 {"expires_at", expires_at},
                 {"is_active", true},
                 {"issued_by", "fake-capability-service"},
                 {"issued_to", params.value("issued_to", std::string())},
                 {"delegation_depth", 0},
                 {"resource_pattern", params.value("resource_pattern", std::string())},
                 {"usage_count", 0},
                 {"usage_limit", nullptr}};
        state.minted.push_back(token);
        return FakeCapabilityStep::reply({{"token", token},
                                          {"expires_at", expires_at},
                                          {"rights", rights},
                                          {"delegation_allowed", depth > 0},
                                          {"usage_info",
                                           {{"usage_count", 0},
                                            {"remaining_uses", nullptr},
                                            {"last_used", nullptr},
                                            {"bandwidth_consumed", 0}}}});
    }
    return FakeCapabilityStep::error(-32601, "Method not found");
}

// What to do with one incoming text: a step to perform, or nothing.
std::optional<FakeCapabilityStep> decide(State& state, const std::string& text, json& id) {
    auto value = json_rpc::parse(text);
    std::lock_guard lock(state.mutex);
    state.received.push_back(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto id_it = value->find("id");
    if (id_it == value->end()) return std::nullopt;  // a notification: no answer
    id = *id_it;
    auto method_it = value->find("method");
    std::string method =
        method_it != value->end() && method_it->is_string() ? method_it->get<std::string>() : "";
    json params = value->value("params", json());
    state.requests.emplace_back(method, params);
    if (auto it = state.script.find(method); it != state.script.end() && !it->second.empty()) {
        FakeCapabilityStep step = std::move(it->second.front());
        it->second.pop_front();
        return step;
    }
    try {
        return answer(state, method, params);
    } catch (const json::exception&) {
        // A member of an unexpected type.
        return FakeCapabilityStep::error(-32602, "Invalid params");
    }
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
        boost::system::error_code ec;
        if (step->delay.count() > 0) {
            timer.expires_after(step->delay);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        Result<void, std::string> sent;
        switch (step->action) {
            case FakeCapabilityStep::Action::Result:
                sent = co_await conn.send_text(reply_text(id, std::move(step->result)));
                break;
            case FakeCapabilityStep::Action::Error:
                sent = co_await conn.send_text(error_text(id, step->code, step->text));
                break;
            case FakeCapabilityStep::Action::Raw:
                sent = co_await conn.send_text(substitute_id(step->text, id));
                break;
            case FakeCapabilityStep::Action::Silence:
                break;
            case FakeCapabilityStep::Action::Drop:
                conn.drop();
                co_return;
            case FakeCapabilityStep::Action::Close:
                (void)co_await conn.close();
                co_return;
            case FakeCapabilityStep::Action::Stall:
                // Without a read pending nothing answers the peer's pings either.
                timer.expires_at(asio::steady_timer::time_point::max());
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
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

FakeCapabilityService::FakeCapabilityService() : FakeCapabilityService(0) {}

FakeCapabilityService::FakeCapabilityService(std::uint16_t port)
    : state_(std::make_shared<State>()) {
    net::WsServer::Options options;
    options.port = port;
    options.path = "/ws";
    auto server = net::WsServer::start(options, [state = state_](net::WsConnection conn) {
        return serve(state, std::move(conn));
    });
    if (!server) throw std::runtime_error("fake capability service: " + server.error());
    state_->server = std::move(server).value();
}

FakeCapabilityService::~FakeCapabilityService() {
    // The server's tasks share the state; stopping it first ends them.
    state_->server.reset();
}

std::uint16_t FakeCapabilityService::port() const {
    return state_->server->port();
}

std::string FakeCapabilityService::endpoint() const {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/ws";
}

void FakeCapabilityService::script(const std::string& method, FakeCapabilityStep step) {
    std::lock_guard lock(state_->mutex);
    state_->script[method].push_back(std::move(step));
}

void FakeCapabilityService::set_verdict(const std::string& token, bool valid) {
    std::lock_guard lock(state_->mutex);
    state_->verdicts[token] = valid;
}

void FakeCapabilityService::set_default_verdict(bool valid) {
    std::lock_guard lock(state_->mutex);
    state_->default_verdict = valid;
}

void FakeCapabilityService::add_capability(const std::string& token, nlohmann::json info) {
    std::lock_guard lock(state_->mutex);
    state_->capabilities[token] = std::move(info);
}

void FakeCapabilityService::revoke(const std::string& token) {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->capabilities.find(token); it != state_->capabilities.end()) {
        it->second["is_active"] = false;
    }
}

void FakeCapabilityService::set_admin_token(std::string token) {
    std::lock_guard lock(state_->mutex);
    state_->admin_token = std::move(token);
}

std::vector<std::string> FakeCapabilityService::minted_tokens() const {
    std::lock_guard lock(state_->mutex);
    return state_->minted;
}

void FakeCapabilityService::refuse_connections(bool refuse) {
    state_->server->set_refusal(refuse ? net::WsServer::Refusal::Decline
                                       : net::WsServer::Refusal::None);
}

void FakeCapabilityService::reset_new_connections(bool reset) {
    state_->server->set_refusal(reset ? net::WsServer::Refusal::Reset
                                      : net::WsServer::Refusal::None);
}

void FakeCapabilityService::drop_connections() {
    state_->server->drop_connections();
}
void FakeCapabilityService::reset_connections() {
    state_->server->reset_connections();
}
void FakeCapabilityService::close_connections() {
    state_->server->close_connections();
}
std::size_t FakeCapabilityService::live_connections() const {
    return state_->server->live_connections();
}

std::vector<std::string> FakeCapabilityService::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::vector<nlohmann::json> FakeCapabilityService::params_of(const std::string& method) const {
    std::lock_guard lock(state_->mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [name, params] : state_->requests) {
        if (name == method) out.push_back(params);
    }
    return out;
}

std::size_t FakeCapabilityService::requests(const std::string& method) const {
    return params_of(method).size();
}

std::size_t FakeCapabilityService::connections() const {
    return state_->server->connections();
}
std::size_t FakeCapabilityService::attempts() const {
    return state_->server->attempts();
}

bool FakeCapabilityService::wait_for_received(std::size_t count,
                                              std::chrono::milliseconds timeout) const {
    return poll_until([&] { return received().size() >= count; }, timeout);
}

bool FakeCapabilityService::wait_for_connections(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
    return poll_until([&] { return connections() >= count; }, timeout);
}

bool FakeCapabilityService::wait_for_live_connections(std::size_t count,
                                                      std::chrono::milliseconds timeout) const {
    return poll_until([&] { return live_connections() == count; }, timeout);
}

}  // namespace zorvan::testing
