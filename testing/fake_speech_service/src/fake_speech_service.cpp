/*
 * Runs one coroutine per WebSocket connection, which reads a message, has it recorded and matched
 * to an answer, and then replies, closes, drops the connection or stays silent. The configured
 * answers and the records live in a State shared by the public object and the coroutines, under
 * one mutex that is never held across a co_await. Answers are looked up per request, so a change
 * also reaches connections already open. The wait methods poll the same records.
 */
#include "zorvan/testing/fake_speech_service.hpp"

#include "zorvan/net/asio.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "zorvan/common/logging.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/listener.hpp"
#include "zorvan/testing/scripted_rpc_service.hpp"

namespace zorvan::testing {

namespace asio = boost::asio;
namespace json_rpc = zorvan::net::json_rpc;
using nlohmann::json;

struct FakeSpeechService::State {
    mutable std::mutex mutex;
    FakeSpeechAnswer register_answer;
    FakeSpeechAnswer synthesize_answer;
    std::function<void(const std::string&, const std::string&)> on_speak;
    std::vector<Received> received;
    std::vector<Close> closes;
    std::size_t next_connection = 0;
    // Connections whose serve() is still running; next_connection counts those that ever started
    // it.
    std::size_t live = 0;
    std::unique_ptr<net::Listener> server;
};

namespace {

using State = FakeSpeechService::State;

// A string member, or empty when it is missing or not a string: requests from the
// client under test may be malformed on purpose.
std::string string_member(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Params that are missing or not an object become an empty object, so string_member then yields
// empty strings for them.
json object_member(const json& object, const char* key) {
    if (!object.is_object()) return json::object();
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : json::object();
}

// All that serve() needs once the mutex is released. The result is used only when the action is
// Reply.
struct Decision {
    FakeSpeechAnswer answer;
    json id;
    json result;
};

// Returns nullopt when there is nothing to answer: text that does not parse, is not an object or
// has no id, as with a JSON-RPC notification. The text has been recorded by then in each case.
std::optional<Decision> decide(State& state, std::size_t connection, const std::string& text) {
    // Copied out under the mutex and called after it is released, so the callback may itself call
    // received() or answer_synthesize(), which lock the same non-recursive mutex.
    std::function<void(const std::string&, const std::string&)> on_speak;
    std::optional<Decision> out;
    std::string spoken;
    std::string language;
    {
        std::lock_guard lock(state.mutex);
        state.received.push_back({connection, text});
        auto value = json_rpc::parse(text);
        if (!value || !value->is_object() || !value->contains("id")) return std::nullopt;
        Decision d;
        d.id = (*value)["id"];
        auto method = string_member(*value, "method");
        auto params = object_member(*value, "params");
        if (method == "auth.register") {
            d.answer = state.register_answer;
            d.result = {{"registered", true}, {"client_id", string_member(params, "client_id")}};
        } else if (method == "external_tts.synthesize") {
            d.answer = state.synthesize_answer;
            d.result = {{"status", "queued"}};
            spoken = string_member(params, "text");
            language = string_member(params, "language");
            on_speak = state.on_speak;
        } else {
            // -32601 is JSON-RPC's code for an unknown method; the configured answers do not
            // affect this case.
            d.answer = FakeSpeechAnswer::error(-32601, "Method not found: " + method);
        }
        out = std::move(d);
    }
    // on_speak is filled only in the synthesis branch, so this test also excludes other methods.
    // The callback runs before the reply is sent and is skipped when the configured action is not
    // Reply.
    if (on_speak && out->answer.action == FakeSpeechAnswer::Action::Reply)
        on_speak(spoken, language);
    return out;
}

// State and connection are taken by value so that the coroutine frame keeps them alive across each
// suspension.
asio::awaitable<void> serve(std::shared_ptr<State> state, net::ServerConnection conn) {
    std::size_t connection;
    {
        std::lock_guard lock(state->mutex);
        connection = state->next_connection++;
        ++state->live;
    }
    // A destructor does the decrement so that live drops on every way out, including an exception
    // or the destruction of a suspended coroutine. wait_for_idle() depends on that.
    struct Done {
        State& state;
        ~Done() {
            std::lock_guard lock(state.mutex);
            --state.live;
        }
    } done{*state};
    for (;;) {
        auto in = co_await conn.read();
        if (in.kind == net::WsIncoming::Kind::Closed) {
            std::lock_guard lock(state->mutex);
            // The only place that fills closes(). The Close and Drop actions return without
            // reading again, so they add no entry.
            state->closes.push_back({connection, in.data});
            co_return;
        }
        // Binary messages are skipped without being recorded, and the connection stays open.
        if (in.kind == net::WsIncoming::Kind::Binary) continue;
        if (in.kind != net::WsIncoming::Kind::Text) co_return;
        auto decision = decide(*state, connection, in.data);
        if (!decision) continue;
        Result<void, std::string> sent;
        switch (decision->answer.action) {
            case FakeSpeechAnswer::Action::Reply: {
                json reply = json::object();
                reply["jsonrpc"] = "2.0";
                // The id goes back exactly as it came, be it a number, a string or null, so the
                // client can match the reply to its request.
                reply["id"] = decision->id;
                reply["result"] = decision->result;
                sent = co_await conn.send_text(json_rpc::serialize(reply));
                break;
            }
            case FakeSpeechAnswer::Action::Error: {
                json reply = json::object();
                reply["jsonrpc"] = "2.0";
                reply["id"] = decision->id;
                reply["error"] = {{"code", decision->answer.code},
                                  {"message", decision->answer.message}};
                sent = co_await conn.send_text(json_rpc::serialize(reply));
                break;
            }
            case FakeSpeechAnswer::Action::Close:
                (void)co_await conn.close();
                co_return;
            case FakeSpeechAnswer::Action::Silence:
                break;
            case FakeSpeechAnswer::Action::Drop:
                conn.drop();
                co_return;
        }
        // A failed send ends the loop for this connection only.
        if (!sent) co_return;
    }
}

}  // namespace

FakeSpeechService::FakeSpeechService() : FakeSpeechService(0) {}

// Port 0 makes the system choose a free port, which port() then reports. A failed start throws
// before State holds a listener.
FakeSpeechService::FakeSpeechService(std::uint16_t port) : state_(std::make_shared<State>()) {
    net::Listener::Options options;
    options.port = port;
    auto server = net::Listener::start(options);
    if (!server) throw std::runtime_error("fake speech service: " + server.error());
    (*server)->route_websocket("*", [state = state_](net::ServerConnection conn) {
        return serve(state, std::move(conn));
    });
    state_->server = std::move(server).value();
}

// The route handler holds a shared pointer to State, which owns the listener, so the two keep each
// other alive. Resetting the listener here breaks that cycle.
FakeSpeechService::~FakeSpeechService() {
    state_->server.reset();
}

std::uint16_t FakeSpeechService::port() const {
    return state_->server->port();
}

std::string FakeSpeechService::endpoint() const {
    return "ws://127.0.0.1:" + std::to_string(port());
}

void FakeSpeechService::answer_register(FakeSpeechAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->register_answer = std::move(answer);
}

void FakeSpeechService::answer_synthesize(FakeSpeechAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->synthesize_answer = std::move(answer);
}

// The refusal is kept in the listener, so the configured answers are untouched and apply again
// once it is lifted.
void FakeSpeechService::refuse_connections(bool refuse) {
    state_->server->set_refusal(refuse ? net::Listener::Refusal::Decline
                                       : net::Listener::Refusal::None);
}

// An empty function turns the callback off, since decide() tests it before calling.
void FakeSpeechService::on_speak(
    std::function<void(const std::string&, const std::string&)> callback) {
    std::lock_guard lock(state_->mutex);
    state_->on_speak = std::move(callback);
}

std::vector<FakeSpeechService::Received> FakeSpeechService::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::vector<FakeSpeechService::Close> FakeSpeechService::closes() const {
    std::lock_guard lock(state_->mutex);
    return state_->closes;
}

std::size_t FakeSpeechService::connections() const {
    return state_->server->connections();
}

// The count is a total since construction, not the number of new messages: after two messages, a
// count of 3 waits for one more.
bool FakeSpeechService::wait_for_received(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
    return poll_until([&] { return received().size() >= count; }, timeout);
}

bool FakeSpeechService::wait_for_closes(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    return poll_until([&] { return closes().size() >= count; }, timeout);
}

// live == 0 alone would also hold for a connection that is accepted but has not reached serve().
// With two accepted and only one served and ended, live is 0 but next_connection is 1 against 2,
// so the wait goes on. With no connections yet, the condition holds at once.
bool FakeSpeechService::wait_for_idle(std::chrono::milliseconds timeout) const {
    return poll_until(
        [&] {
            std::lock_guard lock(state_->mutex);
            return state_->live == 0 && state_->next_connection == state_->server->connections();
        },
        timeout);
}

}  // namespace zorvan::testing
