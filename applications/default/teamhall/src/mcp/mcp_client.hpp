#pragma once
// teamhall's client of the local MCP tool service: one WebSocket connection, each tool
// call one JSON-RPC request with an integer id counted from 1, answered by the reply
// with exactly that id. Calls run one at a time. The client never reconnects; its
// owner makes a new one.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/identity_records.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::net {
class RpcConnection;
}

namespace teamhall::mcp {

// An error of the client or of an operation: its message is what is shown; the cause
// (empty when none) is kept for the log only.
struct Failure {
    std::string message;
    std::string cause;

    bool operator==(const Failure&) const = default;
};

template <typename T>
using Outcome = zorvan::Result<T, Failure>;

// The prime directive as stored: its leading front matter exactly as it came (empty when
// it has none), then the body the crew edits.
struct PrimeDirectiveText {
    std::string front_matter;
    std::string body;

    bool operator==(const PrimeDirectiveText&) const = default;
};

// A loopback literal: no name lookup can send the crew elsewhere.
inline constexpr const char* kDefaultEndpoint = "ws://127.0.0.1:8121/mcp";

struct ClientSettings {
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    // A call without its reply by then fails; the late reply is dropped by its id.
    std::chrono::nanoseconds call_timeout = std::chrono::seconds(30);
    // A larger reply frame ends the connection with an error instead of being read.
    std::size_t read_limit = 16 * 1024 * 1024;
};

class McpClient {
  public:
    static boost::asio::awaitable<Outcome<McpClient>> connect(
        std::string endpoint = kDefaultEndpoint, ClientSettings settings = {});

    McpClient(McpClient&&) noexcept;
    McpClient& operator=(McpClient&&) noexcept;
    // Ends the connection.
    ~McpClient();

    // The matching reply's result; needs exclusive use of the client.
    boost::asio::awaitable<Outcome<nlohmann::json>> call_tool(std::string name,
                                                              nlohmann::json arguments);

    // False once the connection is gone: every later call fails.
    bool connected() const;
    // The id of the latest call, 0 before the first.
    std::uint64_t request_id() const { return request_id_; }

    // The identity tools.
    boost::asio::awaitable<Outcome<std::vector<DirectiveTree>>> list_tree();
    boost::asio::awaitable<Outcome<DirectiveDetail>> get_directive(std::string directive_id);
    boost::asio::awaitable<Outcome<void>> create_directive(std::string id, std::string name);
    boost::asio::awaitable<Outcome<void>> update_directive(std::string directive_id,
                                                           std::optional<std::string> name,
                                                           std::optional<std::string> description,
                                                           std::optional<std::string> body);
    boost::asio::awaitable<Outcome<void>> delete_directive(std::string directive_id);
    boost::asio::awaitable<Outcome<RoleDetail>> get_role(std::string directive_id,
                                                         std::string role_id);
    boost::asio::awaitable<Outcome<void>> create_role(std::string directive_id, std::string id,
                                                      std::string name);
    boost::asio::awaitable<Outcome<void>> update_role(std::string directive_id, std::string role_id,
                                                      std::optional<std::string> name,
                                                      std::optional<std::string> description,
                                                      std::optional<std::string> autonomy,
                                                      std::optional<std::vector<std::string>> tools,
                                                      std::optional<std::string> body);
    boost::asio::awaitable<Outcome<void>> delete_role(std::string directive_id,
                                                      std::string role_id);
    boost::asio::awaitable<Outcome<std::string>> get_prime_directive();
    // The same read, with the front matter kept apart for the next save.
    boost::asio::awaitable<Outcome<PrimeDirectiveText>> read_prime_directive();
    boost::asio::awaitable<Outcome<void>> update_prime_directive(std::string body);
    boost::asio::awaitable<Outcome<std::vector<AvailableToolEntry>>> list_available_tools();
    boost::asio::awaitable<Outcome<std::string>> read_tasks(std::string role_path);
    boost::asio::awaitable<Outcome<void>> update_tasks(std::string role_path, std::string content);
    boost::asio::awaitable<Outcome<std::string>> read_learnings(std::string role_path);
    boost::asio::awaitable<Outcome<void>> update_learnings(std::string role_path,
                                                           std::string content);

    struct Shared;

  private:
    McpClient(std::shared_ptr<zorvan::net::RpcConnection> connection,
              std::shared_ptr<Shared> shared, ClientSettings settings);

    // A call whose result must not flag a tool error.
    boost::asio::awaitable<Outcome<nlohmann::json>> call_checked(std::string name,
                                                                 nlohmann::json arguments);
    boost::asio::awaitable<Outcome<void>> write(std::string name, nlohmann::json arguments);

    std::shared_ptr<zorvan::net::RpcConnection> connection_;
    std::shared_ptr<Shared> shared_;
    ClientSettings settings_;
    std::uint64_t request_id_ = 0;
};

// The tool's text: result.content[0].text.
Outcome<std::string> extract_text_result(const nlohmann::json& result);

// The text after a leading front matter block; the text unchanged when it has none.
std::string strip_front_matter(std::string_view text);
// The text split after its leading front matter block: a byte order mark and white
// space may stand before the opening "---", its lines may end in LF, CRLF or CR, and the
// line ends after the closing "---" (blank lines too) belong to it.
PrimeDirectiveText split_front_matter(std::string_view text);

}  // namespace teamhall::mcp
