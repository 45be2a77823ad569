/*
 * Turns JSON-RPC methods into answers and runs shell commands for the clients that ask for them. A
 * request is either answered at once or goes through a coroutine that awaits the named tool; both
 * ways look the tool up with the same check, so they give the same errors. A tool's result then
 * becomes one text item with an error flag. The working directory is read under its own mutex, and
 * the table of per-path file locks has another.
 */
#include "shell_server.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "command_runner.hpp"
#include "login_path.hpp"
#include "text.hpp"

namespace shellbridge {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The tool names are written out by hand, not taken from the catalogue, so a change to the tools
// has to be repeated here.
constexpr std::string_view kInstructions =
    "Vantrel MCP Server - Execute terminal commands and manage files. Available tools: "
    "execute_command, get_command_history, get_current_directory, change_directory, "
    "list_directory, read_file, write_file, insert_file_content, delete_file_content, "
    "update_file_content.";

std::string current_directory() {
    std::vector<char> buffer(PATH_MAX);
    // ERANGE means the path does not fit, so the buffer doubles and the call is repeated, with
    // 8192 bytes after 4096 on Linux. Any other failure, such as a deleted directory, falls back
    // to "/".
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "/";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

json tool_result_json(const ToolResult& result) {
    return {{"content", json::array({{{"type", "text"}, {"text", result.text}}})},
            {"isError", result.is_error}};
}

// Two kinds of failure part here: arguments that cannot be read become a JSON-RPC error, while a
// tool that ran and failed is still a normal answer with isError true.
RpcOutcome rpc_outcome(const ToolOutcome& outcome) {
    if (!outcome) {
        return zorvan::unexpected(
            RpcError{kInvalidParams, "failed to deserialize parameters: " + outcome.error()});
    }
    return tool_result_json(*outcome);
}

}  // namespace

// The table holds weak pointers, so a path's mutex lives as long as some caller has it in `keep`.
// `keep` is set under mutex_ and before the wait, so callers queued for one path share one mutex.
std::unique_lock<std::mutex> FileLocks::lock(const std::string& path,
                                             std::shared_ptr<std::mutex>& keep) {
    {
        std::lock_guard guard(mutex_);
        auto& slot = locks_[path];
        keep = slot.lock();
        if (!keep) {
            keep = std::make_shared<std::mutex>();
            slot = keep;
        }
        // Past 256 paths, expired slots are swept on each call. The slot just taken survives
        // because `keep` owns its mutex, and paths in use can hold the table above that size.
        if (locks_.size() > 256) {
            std::erase_if(locks_, [](const auto& item) { return item.second.expired(); });
        }
    }
    // Waits after mutex_ is released, so a long edit of one file does not hold up locks on others.
    return std::unique_lock<std::mutex>(*keep);
}

// working_dir_ is copied from options_, not from the moved-from parameter, which relies on
// options_ being declared first in the class.
ShellServer::ShellServer(ShellServerOptions options)
    : options_(std::move(options)), working_dir_(options_.working_dir), catalogue_(tool_router()) {}

std::unique_ptr<ShellServer> ShellServer::create() {
    ShellServerOptions options;
    options.working_dir = current_directory();
    options.login_path = capture_login_path();
    return std::make_unique<ShellServer>(std::move(options));
}

json ShellServer::get_info() const {
    return {{"protocolVersion", kProtocolVersion},
            {"capabilities", {{"tools", json::object()}}},
            {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
            {"instructions", kInstructions}};
}

std::optional<RpcOutcome> ShellServer::answer_at_once(const std::string& method,
                                                      const json& params) {
    if (method == "initialize") return get_info();
    if (method == "ping") return json::object();
    if (method == "tools/list") {
        json tools = json::array();
        for (const ToolEntry& e : catalogue_.entries()) tools.push_back(e.describe());
        return json{{"tools", std::move(tools)}};
    }
    if (method == "tools/call") {
        auto entry = tool_for(params);
        if (!entry) return zorvan::unexpected(std::move(entry).error());
        if (!(*entry)->answer_now) return std::nullopt;
        return rpc_outcome((*entry)->answer_now(*this, params.value("arguments", json())));
    }
    if (method == "prompts/list") return json{{"prompts", json::array()}};
    if (method == "resources/list") return json{{"resources", json::array()}};
    if (method == "resources/templates/list") return json{{"resourceTemplates", json::array()}};
    if (method == "completion/complete") return json{{"completion", {{"values", json::array()}}}};
    return zorvan::unexpected(RpcError{kMethodNotFound, method});
}

awaitable<RpcOutcome> ShellServer::handle_request(std::string method, json params) {
    if (method == "tools/call") co_return co_await call_tool(std::move(params));
    // A value is present here: answer_at_once returns nothing only for a tools/call, which the
    // line above has taken.
    co_return *answer_at_once(method, params);
}

zorvan::Result<const ToolEntry*, RpcError> ShellServer::tool_for(const json& params) const {
    if (!params.is_object()) {
        return zorvan::unexpected(
            RpcError{kInvalidParams, "invalid tools/call params: expected an object"});
    }
    // An explicit null counts as no task.
    if (auto task = params.find("task"); task != params.end() && !task->is_null()) {
        return zorvan::unexpected(RpcError{kInternalError, "Task processing not implemented"});
    }
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
        return zorvan::unexpected(
            RpcError{kInvalidParams, "invalid tools/call params: missing field `name`"});
    }
    const ToolEntry* entry = catalogue_.find(name->get_ref<const std::string&>());
    if (entry == nullptr) return zorvan::unexpected(RpcError{kInvalidParams, "tool not found"});
    return entry;
}

awaitable<RpcOutcome> ShellServer::call_tool(json params) {
    auto entry = tool_for(params);
    if (!entry) co_return zorvan::unexpected(std::move(entry).error());
    // value() throws unless params is an object, which tool_for has already checked; absent
    // arguments become null.
    json arguments = params.value("arguments", json());
    co_return rpc_outcome(co_await (*entry)->invoke(*this, std::move(arguments)));
}

std::string ShellServer::working_dir() const {
    std::lock_guard lock(working_dir_mutex_);
    return working_dir_;
}

awaitable<ToolResult> ShellServer::execute_command(ExecuteCommandRequest request) {
    // A refused command returns before the history is touched, so it leaves no entry there.
    if (is_blocked_command(request.command)) {
        co_return ToolResult::failure("Error: This command has been blocked for safety reasons.");
    }
    Clock::time_point started = Clock::now();
    CommandJob job;
    job.command = request.command;
    job.working_dir = working_dir();
    job.path_override = options_.login_path;
    job.timeout_seconds = request.timeout;
    job.output_limit = options_.output_limit;
    job.kill_grace = options_.kill_grace;
    CommandOutcome outcome = co_await run_command(std::move(job));

    // Clamped at zero because a negative span would wrap to a huge number in the unsigned cast.
    // Milliseconds are cut, not rounded: 1999.7 ms is recorded as 1999, while the report gets
    // 1.9997 seconds.
    auto elapsed = std::max(Clock::duration::zero(), outcome.finished_at - started);
    auto duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    bool completed = outcome.kind == CommandOutcome::Kind::Completed;
    // An empty optional does not equal 0, so a completed command without an exit code is no
    // success. return_code then stays empty, as it does after a timeout or a failed start.
    bool success = completed && outcome.exit_code == 0;
    std::optional<std::int32_t> return_code;
    if (completed && outcome.exit_code) return_code = *outcome.exit_code;
    // Recorded before answering, so a history request sent after the answer sees it.
    history_.add(CommandHistoryEntry::now(request.command, success, return_code, duration_ms));

    switch (outcome.kind) {
        case CommandOutcome::Kind::StartFailed:
            co_return ToolResult::failure("Failed to execute command: " + outcome.error_text);
        case CommandOutcome::Kind::TimedOut:
            co_return ToolResult::failure("Command timed out after " +
                                          std::to_string(request.timeout) + " seconds");
        case CommandOutcome::Kind::Completed:
            break;
    }
    CommandReport report;
    report.command = request.command;
    report.success = success;
    report.return_code = return_code;
    report.seconds = std::chrono::duration<double>(elapsed).count();
    // Command output can be any bytes, and nlohmann's dump throws by default on invalid UTF-8, so
    // both streams are repaired first.
    report.stdout_text = utf8_lossy(outcome.stdout_bytes);
    report.stderr_text = utf8_lossy(outcome.stderr_bytes);
    report.stdout_truncated = outcome.stdout_truncated;
    report.stderr_truncated = outcome.stderr_truncated;
    report.output_limit = options_.output_limit;
    ToolResult result{format_command_report(report), !success};
    co_return result;
}

ToolResult ShellServer::get_command_history(const GetCommandHistoryRequest& request) {
    return ToolResult::success(history_.report(request.count));
}

}  // namespace shellbridge
