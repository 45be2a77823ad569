#pragma once
// Runs one command line through /bin/bash as a child process, with a time limit and
// bounded output capture.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

namespace shellbridge {

struct CommandJob {
    std::string command;
    std::string working_dir;
    std::optional<std::string> path_override;  // the PATH of the child, when set
    std::uint64_t timeout_seconds = 30;
    std::size_t output_limit = 10 * 1024 * 1024;  // per stream
    std::chrono::milliseconds kill_grace{2000};   // between SIGTERM and SIGKILL
};

struct CommandOutcome {
    enum class Kind { Completed, StartFailed, TimedOut };
    Kind kind = Kind::StartFailed;
    std::optional<int> exit_code;  // a normal exit
    std::optional<int> signal;     // ended by this signal
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    std::string error_text;  // StartFailed
    // When the outcome was known: completion, start failure or the deadline.
    std::chrono::steady_clock::time_point finished_at;
};

// Runs on the calling coroutine's executor. A run past its limit has its whole
// process group sent SIGTERM and, after the grace period, SIGKILL.
boost::asio::awaitable<CommandOutcome> run_command(CommandJob job);

// Sends `sig` to the process group of every command still running; used when the
// server itself is being ended, since commands run in groups of their own.
void signal_running_commands(int sig);

// The blocked patterns, tested against the lower-cased command.
bool is_blocked_command(const std::string& command);

}  // namespace shellbridge
