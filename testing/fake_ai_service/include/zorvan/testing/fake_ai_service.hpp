#pragma once
// A stand-in for the local AI completion and tool service: WebSocket on path /mcp,
// JSON-RPC tools/call of context_converse (an automation request is answered with a
// step response naming its current task). Each tools/call takes the next scripted
// step (or the default reply when none is left); every text message received is
// recorded. It runs on a runtime of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zorvan/testing/identity_store.hpp"
#include "zorvan/testing/scripted_rpc_service.hpp"

namespace zorvan::testing {

struct FakeAiStep {
    enum class Action {
        Reply,    // result.content[0].text = text
        Error,    // error {code, message = text}
        Raw,      // text sent as it is, "{id}" replaced by the request's id as JSON
        Silence,  // no answer
        Drop,     // the connection is dropped (no close message)
        Close,    // a close message is sent
    };
    Action action = Action::Reply;
    std::string text;
    std::int64_t code = 0;
    std::chrono::milliseconds delay{0};  // waited before acting; later requests wait too
    std::vector<ScriptedRpcFrame> before{};  // text, binary or ping messages sent first

    static FakeAiStep reply(std::string text) { return {Action::Reply, std::move(text), 0, {}}; }
    static FakeAiStep error(std::int64_t code, std::string message) {
        return {Action::Error, std::move(message), code, {}};
    }
    static FakeAiStep raw(std::string text) { return {Action::Raw, std::move(text), 0, {}}; }
    static FakeAiStep silence() { return {Action::Silence, {}, 0, {}}; }
    static FakeAiStep drop() { return {Action::Drop, {}, 0, {}}; }
    static FakeAiStep close() { return {Action::Close, {}, 0, {}}; }
    FakeAiStep after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
    FakeAiStep preceded_by(std::vector<ScriptedRpcFrame> frames) && {
        before = std::move(frames);
        return std::move(*this);
    }
};

// Its port, endpoint (ws://127.0.0.1:<port>/mcp), connection controls and records of what it
// received are those of ScriptedRpcService.
class FakeAiService : public ScriptedRpcService {
  public:
    static constexpr std::uint16_t kDefaultPort = 8121;

    // Listens on 127.0.0.1 at an ephemeral port, or at the given one; throws
    // std::runtime_error when it cannot listen.
    FakeAiService();
    explicit FakeAiService(std::uint16_t port);
    ~FakeAiService();
    FakeAiService(const FakeAiService&) = delete;
    FakeAiService& operator=(const FakeAiService&) = delete;

    void script(FakeAiStep step);
    void script_reply(std::string text) { script(FakeAiStep::reply(std::move(text))); }
    void script_error(std::int64_t code, std::string message) {
        script(FakeAiStep::error(code, std::move(message)));
    }
    void script_raw(std::string text) { script(FakeAiStep::raw(std::move(text))); }
    void script_silence() { script(FakeAiStep::silence()); }
    void script_drop() { script(FakeAiStep::drop()); }
    void script_close() { script(FakeAiStep::close()); }
    void set_default_reply(std::string text);

    // The identity tools' store and their per-tool steps.
    IdentityStore& identity();

    bool wait_for_attempts(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    struct State;

  private:
    FakeAiService(std::uint16_t port, std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace zorvan::testing
