#pragma once
// The guest framework's client for the local AI completion service (an MCP tool
// service over WebSocket). complete() returns a request id at once; the outcome
// arrives later as an AiResult in the result channel, which the frame loop drains
// with try_recv. One connection task per client keeps the connection, reconnecting
// with a growing delay.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvan/common/result.hpp"
#include "zorvan/net/channel.hpp"

namespace zorvan::net {
class Runtime;
}

namespace zorvan::framework::ai {

inline constexpr std::string_view kDefaultAiEndpoint = "ws://127.0.0.1:8121/mcp";
inline constexpr std::size_t kResultChannelCapacity = 64;
inline constexpr std::size_t kRequestQueueCapacity = 32;
inline constexpr float kDefaultTemperature = 0.7f;
inline constexpr std::uint32_t kDefaultMaxTokens = 2048;

enum class AiRole { System = 0, User = 1, Assistant = 2 };

// "system", "user" or "assistant".
std::string_view role_name(AiRole role);

struct AiMessage {
    AiRole role;
    std::string content;
};

struct AiOptions {
    std::optional<float> temperature;         // absent: 0.7
    std::optional<std::uint32_t> max_tokens;  // absent: 2048
};

struct AiError {
    enum Kind { NotConnected, ConnectionFailed, Timeout, ServerError };

    Kind kind;
    std::string text;  // what ConnectionFailed and ServerError carry

    static AiError not_connected() { return {NotConnected, {}}; }
    static AiError connection_failed(std::string text) {
        return {ConnectionFailed, std::move(text)};
    }
    static AiError timeout() { return {Timeout, {}}; }
    static AiError server_error(std::string text) { return {ServerError, std::move(text)}; }

    // The display form: "AI service not connected", "Connection failed: ...",
    // "Request timed out", "Server error: ...".
    std::string to_string() const;

    bool operator==(const AiError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AiError& error);

struct AiResult {
    std::uint64_t id;
    Result<std::string, AiError> result;  // the reply text, or why there is none
};

// Waits of the connection task; tests shorten them.
struct AiClientConfig {
    std::chrono::milliseconds initial_backoff{1000};
    std::chrono::milliseconds max_backoff{30000};
    // Bounds one connection attempt (TCP connect and opening handshake); a service
    // that accepts and never answers counts as a failed attempt.
    std::chrono::milliseconds connect_timeout{10000};
};

// The wait after `current`: doubled, at most config.max_backoff.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                       const AiClientConfig& config);

// A delay's short form as the reconnect line shows it: "1s", "30s", "250ms", "1.5s".
std::string format_delay(std::chrono::milliseconds delay);

class AiClient {
  public:
    using ResultReceiver = net::Receiver<AiResult>;

    // Starts the connection task on the runtime and returns at once. The runtime
    // must outlive every use of the client.
    static std::pair<AiClient, ResultReceiver> with_endpoint(net::Runtime& runtime,
                                                             std::string endpoint,
                                                             AiClientConfig config = {});
    // The same with the local service's endpoint, ws://127.0.0.1:8121/mcp.
    static std::pair<AiClient, ResultReceiver> with_default_endpoint(net::Runtime& runtime,
                                                                     AiClientConfig config = {});

    // Takes the next request id, hands the request to a task and returns the id; never
    // waits and never fails. Exactly one AiResult with this id follows, unless the
    // connection stays up and the service never answers.
    std::uint64_t complete(std::vector<AiMessage> messages, AiOptions options = {}) const;

    const std::string& endpoint() const;

    // True while a connection is established and taking requests.
    bool connected() const;

    struct Inner;

  private:
    explicit AiClient(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<Inner> inner_;
};

}  // namespace zorvan::framework::ai
