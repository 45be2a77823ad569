#pragma once
// taskloom's client of the AI and tool service's MCP endpoint: one JSON-RPC connection
// per client, one request at a time, ids 1, 2, ... A reply counts only with an id that is
// a non-negative JSON integer; a frame naming a member twice is not a reply.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "db/error.hpp"
#include "mcp/automation_step.hpp"

namespace zorvan::net {
class RpcConnection;
struct RpcReply;
}

namespace taskloom {

// A loopback literal, like the framework's AI client's.
inline constexpr const char* kDefaultMcpEndpoint = "ws://127.0.0.1:8121/mcp";

// The message of a request that outlasted its time limit.
inline constexpr const char* kMcpRequestTimedOut = "MCP request timed out";

// ZORVAN_AI_ENDPOINT when it is a ws:// endpoint on this machine, else the default.
std::string mcp_endpoint_from_environment(spdlog::logger& log);

struct McpError {
    std::int32_t code = 0;
    std::string message;
};

class McpClient {
  public:
    static boost::asio::awaitable<Outcome<McpClient>> connect(std::string client_id);
    static boost::asio::awaitable<Outcome<McpClient>> connect(std::string client_id,
                                                              std::string endpoint);

    McpClient(McpClient&& other) noexcept = default;
    McpClient& operator=(McpClient&& other) noexcept;
    // Closes the connection (a close message; the reader ends with the peer's answer).
    ~McpClient();

    // The result of the reply with this request's id. (Overloads, not default arguments:
    // GCC 12 destroys an aggregate temporary inside a co_await expression twice.)
    boost::asio::awaitable<Outcome<nlohmann::json>> send_request(std::string method,
                                                                 nlohmann::json params);
    boost::asio::awaitable<Outcome<nlohmann::json>> send_request(
        std::string method, nlohmann::json params, std::optional<std::chrono::nanoseconds> timeout);

    boost::asio::awaitable<Outcome<nlohmann::json>> call_tool(
        std::string name, nlohmann::json arguments,
        std::optional<std::chrono::nanoseconds> timeout);

    boost::asio::awaitable<Outcome<AutomationStepResponse>> execute_automation_step(
        std::string prompt, std::vector<TaskItem> task_list, std::vector<std::string> previous_outputs,
        std::optional<std::string> previous_context);
    boost::asio::awaitable<Outcome<AutomationStepResponse>> execute_automation_step(
        std::string prompt, std::vector<TaskItem> task_list, std::vector<std::string> previous_outputs,
        std::optional<std::string> previous_context, std::optional<std::chrono::nanoseconds> timeout);

    // Sends a close message and waits until the connection has ended.
    boost::asio::awaitable<void> close();

    const std::string& client_id() const { return client_id_; }
    std::uint64_t request_id() const { return request_id_; }

  private:
    McpClient(std::string client_id, std::shared_ptr<zorvan::net::RpcConnection> connection,
              boost::asio::any_io_executor executor);
    void close_in_background();

    std::string client_id_;
    std::shared_ptr<zorvan::net::RpcConnection> connection_;
    boost::asio::any_io_executor executor_;
    std::uint64_t request_id_ = 0;
};

// How a parsed text frame reads as a reply: nothing unless it is an object whose `id`
// is a non-negative integer; a readable `error` wins over `result` (null included).
std::optional<zorvan::net::RpcReply> read_mcp_reply(const nlohmann::json& message);

}  // namespace taskloom
