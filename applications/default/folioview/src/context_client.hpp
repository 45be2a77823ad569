#pragma once
// The context service's client: one short WebSocket connection per call, speaking
// JSON-RPC in the manner of MCP: initialize, then one tools/call of
// "conversation_get_or_create".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <utility>  // Asio 1.74 uses std::exchange without including it
#include "settings.hpp"
#include "zorvan/common/result.hpp"

#include <boost/asio/awaitable.hpp>

namespace folioview {

struct Conversation {
    std::string id;
    std::string user_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int32_t message_count = 0;
    std::optional<std::string> title;
    bool operator==(const Conversation&) const = default;
};

// An object with the six members by name, or an array of the six values; nothing
// when anything does not fit.
std::optional<Conversation> decode_conversation(const nlohmann::json& value);

inline constexpr const char* kDefaultContextServiceUrl = "ws://127.0.0.1:8140";

struct ContextClientOptions {
    // Without these a stalled service would hold back every later conversation event.
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds reply_timeout{10000};
};

class ContextClient {
  public:
    explicit ContextClient(std::string endpoint, ContextClientOptions options = {});
    // Moved before any call is made (into its owner).
    ContextClient(ContextClient&& other) noexcept
        : endpoint_(std::move(other.endpoint_)),
          options_(other.options_),
          counter_(other.counter_.load()) {}
    // CONTEXT_SERVICE_URL when set (used unchanged, even empty), else the default.
    static std::string endpoint_from(const Environment& env);

    // Any executor; the connection runs on a strand of its own.
    boost::asio::awaitable<zorvan::Result<Conversation, std::string>> get_or_create_conversation(
        std::string conversation_id, std::string user_id);

    const std::string& endpoint() const { return endpoint_; }

    // The two requests of a call with first id n, as sent.
    static std::string initialize_request(std::uint64_t n);
    static std::string tool_call_request(std::uint64_t n, const std::string& conversation_id,
                                         const std::string& user_id);

  private:
    boost::asio::awaitable<zorvan::Result<Conversation, std::string>> call(
        std::uint64_t n, std::string conversation_id, std::string user_id);

    std::string endpoint_;
    ContextClientOptions options_;
    std::atomic<std::uint64_t> counter_{1};
};

}  // namespace folioview
