#include "zorvan/testing/fake_credential_manager.hpp"

#include "zorvan/net/asio.hpp"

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

struct FakeCredentialManager::State {
    mutable std::mutex mutex;
    std::map<std::string, std::deque<FakeCredentialStep>> script;
    bool retrieve_or_generate = true;
    bool missing_as_unsuccessful = false;
    std::optional<std::string> service_token;
    std::map<std::string, std::string> credentials;
    std::vector<std::string> received;
    std::vector<std::pair<std::string, json>> requests;
    std::mt19937_64 random{std::random_device{}()};
    std::unique_ptr<net::WsServer> server;
};

namespace {

using State = FakeCredentialManager::State;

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

std::string text_member(const json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string random_hex(State& state, std::uint64_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::uniform_int_distribution<unsigned> nibble(0, 15);
    std::string out;
    for (std::uint64_t i = 0; i < bytes * 2; ++i) out.push_back(kDigits[nibble(state.random)]);
    return out;
}

// The normal answer to one request, taken under the state's lock.
FakeCredentialStep answer(State& state, const std::string& method, const json& params) {
    bool known = method == "credentials.retrieve_or_generate" || method == "credentials.retrieve" ||
                 method == "credentials.store";
    if (!known || (method == "credentials.retrieve_or_generate" && !state.retrieve_or_generate)) {
        return FakeCredentialStep::error(-32601, "Method not found");
    }
    if (state.service_token && text_member(params, "capability") != *state.service_token) {
        return FakeCredentialStep::error(FakeCredentialManager::kAccessDeniedCode, "Access denied");
    }
    if (method == "credentials.store") {
        const json credential =
            params.is_object() ? params.value("credential", json::object()) : json::object();
        std::string id = text_member(credential, "credential_id");
        const json data =
            credential.is_object() ? credential.value("credential_data", json::object()) : json();
        const json custom = data.is_object() ? data.value("custom_data", json::object()) : json();
        if (id.empty() || !custom.is_object() || !custom.contains("value")) {
            return FakeCredentialStep::error(-32602, "Invalid params");
        }
        state.credentials[id] = text_member(custom, "value");
        return FakeCredentialStep::reply({{"credential_id", id}, {"success", true}});
    }
    std::string id = text_member(params, "credential_id");
    auto existing = state.credentials.find(id);
    if (method == "credentials.retrieve") {
        if (existing == state.credentials.end()) {
            if (state.missing_as_unsuccessful) {
                return FakeCredentialStep::reply(
                    {{"credential_id", id},
                     {"success", false},
                     {"credential_data", {{"custom_data", json::object()}}}});
            }
            return FakeCredentialStep::error(FakeCredentialManager::kNotFoundCode,
                                             "Credential not found");
        }
        return FakeCredentialStep::reply(
            {{"credential_id", id},
             {"success", true},
             {"credential_data", {{"custom_data", {{"value", existing->second}}}}}});
    }
    if (existing != state.credentials.end()) {
        return FakeCredentialStep::reply(
            {{"credential_id", id}, {"value", existing->second}, {"generated", false}});
    }
    std::uint64_t bits = params.is_object() ? params.value("bits", std::uint64_t{256}) : 256;
    std::string value = random_hex(state, bits / 8);
    state.credentials[id] = value;
    return FakeCredentialStep::reply(
        {{"credential_id", id}, {"value", value}, {"generated", true}});
}

// What to do with one incoming text: a step to perform, or nothing.
std::optional<FakeCredentialStep> decide(State& state, const std::string& text, json& id) {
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
        FakeCredentialStep step = std::move(it->second.front());
        it->second.pop_front();
        return step;
    }
    try {
        return answer(state, method, params);
    } catch (const json::exception&) {
        // A member of an unexpected type.
        return FakeCredentialStep::error(-32602, "Invalid params");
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
            case FakeCredentialStep::Action::Result:
                sent = co_await conn.send_text(reply_text(id, std::move(step->result)));
                break;
            case FakeCredentialStep::Action::Error:
                sent = co_await conn.send_text(error_text(id, step->code, step->text));
                break;
            case FakeCredentialStep::Action::Raw:
                sent = co_await conn.send_text(substitute_id(step->text, id));
                break;
            case FakeCredentialStep::Action::Silence:
                break;
            case FakeCredentialStep::Action::Drop:
                conn.drop();
                co_return;
            case FakeCredentialStep::Action::Close:
                (void)co_await conn.close();
                co_return;
            case FakeCredentialStep::Action::Stall:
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

FakeCredentialManager::FakeCredentialManager() : FakeCredentialManager(0) {}

FakeCredentialManager::FakeCredentialManager(std::uint16_t port)
    : state_(std::make_shared<State>()) {
    net::WsServer::Options options;
    options.port = port;
    auto server = net::WsServer::start(options, [state = state_](net::WsConnection conn) {
        return serve(state, std::move(conn));
    });
    if (!server) throw std::runtime_error("fake credential manager: " + server.error());
    state_->server = std::move(server).value();
}

FakeCredentialManager::~FakeCredentialManager() {
    // The server's tasks share the state; stopping it first ends them.
    state_->server.reset();
}

std::uint16_t FakeCredentialManager::port() const {
    return state_->server->port();
}

std::string FakeCredentialManager::endpoint() const {
    return "ws://127.0.0.1:" + std::to_string(port());
}

void FakeCredentialManager::script(const std::string& method, FakeCredentialStep step) {
    std::lock_guard lock(state_->mutex);
    state_->script[method].push_back(std::move(step));
}

void FakeCredentialManager::set_supports_retrieve_or_generate(bool supported) {
    std::lock_guard lock(state_->mutex);
    state_->retrieve_or_generate = supported;
}

void FakeCredentialManager::set_missing_as_unsuccessful(bool unsuccessful) {
    std::lock_guard lock(state_->mutex);
    state_->missing_as_unsuccessful = unsuccessful;
}

void FakeCredentialManager::set_service_token(std::string token) {
    std::lock_guard lock(state_->mutex);
    state_->service_token = std::move(token);
}

void FakeCredentialManager::put_credential(const std::string& id, const std::string& value) {
    std::lock_guard lock(state_->mutex);
    state_->credentials[id] = value;
}

std::optional<std::string> FakeCredentialManager::credential(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->credentials.find(id);
    if (it == state_->credentials.end()) return std::nullopt;
    return it->second;
}

void FakeCredentialManager::refuse_connections(bool refuse) {
    state_->server->set_refusal(refuse ? net::WsServer::Refusal::Decline
                                       : net::WsServer::Refusal::None);
}

void FakeCredentialManager::drop_connections() {
    state_->server->drop_connections();
}
void FakeCredentialManager::close_connections() {
    state_->server->close_connections();
}
std::size_t FakeCredentialManager::live_connections() const {
    return state_->server->live_connections();
}

std::vector<std::string> FakeCredentialManager::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::vector<nlohmann::json> FakeCredentialManager::params_of(const std::string& method) const {
    std::lock_guard lock(state_->mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [name, params] : state_->requests) {
        if (name == method) out.push_back(params);
    }
    return out;
}

std::size_t FakeCredentialManager::requests(const std::string& method) const {
    return params_of(method).size();
}

std::size_t FakeCredentialManager::connections() const {
    return state_->server->connections();
}
std::size_t FakeCredentialManager::attempts() const {
    return state_->server->attempts();
}

bool FakeCredentialManager::wait_for_received(std::size_t count,
                                              std::chrono::milliseconds timeout) const {
    return poll_until([&] { return received().size() >= count; }, timeout);
}

bool FakeCredentialManager::wait_for_connections(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
    return poll_until([&] { return connections() >= count; }, timeout);
}

bool FakeCredentialManager::wait_for_live_connections(std::size_t count,
                                                      std::chrono::milliseconds timeout) const {
    return poll_until([&] { return live_connections() == count; }, timeout);
}

}  // namespace zorvan::testing
