#pragma once
// The server's shared state (working directory, command history, login PATH, tool
// catalogue), the request handling behind the MCP layer, and the ten tool handlers.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_history.hpp"
#include "parameter_records.hpp"
#include "rpc_error.hpp"
#include "tool_catalogue.hpp"
#include "tool_result.hpp"
#include "zorvan/common/result.hpp"

namespace shellbridge {

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kServerName = "shellbridge";
inline constexpr std::string_view kServerVersion = "0.1.0";
inline constexpr std::size_t kReadFileLimit = 10485760;

struct ShellServerOptions {
    std::string working_dir = "/";
    std::optional<std::string> login_path;
    std::size_t output_limit = 10 * 1024 * 1024;  // per output stream of a command
    std::chrono::milliseconds kill_grace{2000};
};

using RpcOutcome = zorvan::Result<nlohmann::json, RpcError>;

// Serialises whole-file rewrites of one path, so overlapping edits do not lose each other.
class FileLocks {
  public:
    std::unique_lock<std::mutex> lock(const std::string& path, std::shared_ptr<std::mutex>& keep);

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks_;
};

class ShellServer {
  public:
    explicit ShellServer(ShellServerOptions options);

    // The state of the running process: its current directory (or "/") and the PATH
    // of the login shell.
    static std::unique_ptr<ShellServer> create();

    // The result of initialize.
    nlohmann::json get_info() const;

    // One request after the handshake; `params` is null when the request had none.
    boost::asio::awaitable<RpcOutcome> handle_request(std::string method, nlohmann::json params);
    boost::asio::awaitable<RpcOutcome> call_tool(nlohmann::json params);

    // The answer handle_request gives, for a request whose answer touches neither the file
    // system nor a child process and waits for nothing; nothing for any other request.
    std::optional<RpcOutcome> answer_at_once(const std::string& method,
                                             const nlohmann::json& params);

    // A path beginning with "/" unchanged, any other appended to the working directory.
    std::string resolve_path(const std::string& path) const;
    std::string working_dir() const;
    const std::optional<std::string>& login_path() const { return options_.login_path; }
    const ToolCatalogue& catalogue() const { return catalogue_; }

    boost::asio::awaitable<ToolResult> execute_command(ExecuteCommandRequest request);
    ToolResult get_command_history(const GetCommandHistoryRequest& request);
    ToolResult get_current_directory();
    ToolResult change_directory(const ChangeDirectoryRequest& request);
    ToolResult list_directory(const ListDirectoryRequest& request);
    ToolResult read_file(const ReadFileRequest& request);
    ToolResult write_file(const WriteFileRequest& request);
    ToolResult insert_file_content(const InsertFileContentRequest& request);
    ToolResult delete_file_content(const DeleteFileContentRequest& request);
    ToolResult update_file_content(const UpdateFileContentRequest& request);

  private:
    // The entry a tools/call names, or the error it is answered with.
    zorvan::Result<const ToolEntry*, RpcError> tool_for(const nlohmann::json& params) const;

    ShellServerOptions options_;
    mutable std::mutex working_dir_mutex_;
    std::string working_dir_;
    CommandHistory history_;
    ToolCatalogue catalogue_;
    FileLocks file_locks_;
};

}  // namespace shellbridge
