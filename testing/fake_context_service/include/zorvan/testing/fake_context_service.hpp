#pragma once
// A stand-in for the context service: WebSocket on any path, JSON-RPC "initialize" and
// "tools/call" of the tool "conversation_get_or_create", which keeps a record per
// conversation id and answers {"conversation": record}. A scripted step for a method
// (a reply, an error, silence, a dropped or closed connection) takes precedence. Every
// text frame received is recorded. It runs on a runtime of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvan/testing/scripted_rpc_service.hpp"

namespace zorvan::testing {

using FakeContextStep = ScriptedRpcStep;

class FakeContextService : public ScriptedRpcService {
  public:
    static constexpr std::uint16_t kDefaultPort = 8140;

    // Listens on 127.0.0.1 at an ephemeral port, or at the given one; throws
    // std::runtime_error when it cannot listen.
    FakeContextService();
    explicit FakeContextService(std::uint16_t port);
    ~FakeContextService();
    FakeContextService(const FakeContextService&) = delete;
    FakeContextService& operator=(const FakeContextService&) = delete;

    // The conversation ids asked for, in order (repeats included).
    std::vector<std::string> asked() const;
    // The record kept for an id; null when never asked for.
    nlohmann::json conversation(const std::string& id) const;

    struct State;

  private:
    FakeContextService(std::uint16_t port, std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace zorvan::testing
