#pragma once
// A program as a child process: started with its own environment, waited for with a
// time-out, and never left running behind its parent.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan/common/result.hpp"

namespace zorvan {

struct ExitStatus {
    bool exited = false;  // false: ended by a signal
    int code = 0;         // exit code when exited
    int signal = 0;       // signal number otherwise

    bool success() const { return exited && code == 0; }
    // "exit code 0", "signal 9 (Killed)"
    std::string describe() const;
    static ExitStatus from_wait_status(int status);
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct ChildLaunch {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
    // Set in the child's environment on top of the parent's own (replacing same names).
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> stdin_path;   // read from this file
    std::optional<std::string> stdout_path;  // redirect to this file (created, truncated)
    std::optional<std::string> stderr_path;
    // false: argv[0] is the program's path as given, never looked up in PATH.
    bool search_path = true;
    // The child leads a process group of its own, so that a signal reaches what it started.
    bool own_process_group = false;
    // Descriptors above 2 are closed in the child even when they lack close-on-exec.
    bool close_other_fds = false;
    // false: dropping the handle leaves a running child alone.
    bool stop_on_destroy = true;
};

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    // A child still running is terminated (SIGTERM, then SIGKILL) and reaped.
    ~ChildProcess();

    static Result<ChildProcess, std::string> spawn(const ChildLaunch& launch);

    pid_t pid() const { return pid_; }
    // Readable once the child has exited; -1 when the kernel has no process descriptors.
    int pidfd() const { return pidfd_; }
    bool running() const { return pid_ > 0 && !status_; }
    const std::optional<ExitStatus>& status() const { return status_; }
    // The wait status as the kernel gave it, once reaped.
    const std::optional<int>& raw_status() const { return raw_status_; }
    bool leads_group() const { return own_group_; }

    // Sends a signal to the child, and to its whole group when it leads one, as long as
    // it is unreaped (its id cannot have been reused). False when nothing was sent.
    bool signal(int sig) const;

    // Reaps the child when it has exited; never blocks.
    std::optional<ExitStatus> try_wait();
    // Waits for the exit; an error when the time-out passes first.
    Result<ExitStatus, std::string> wait(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL when it is still running after `grace`; reaps it.
    ExitStatus terminate(std::chrono::milliseconds grace);

  private:
    void close_pidfd();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<ExitStatus> status_;
    std::optional<int> raw_status_;
    bool own_group_ = false;
    bool stop_on_destroy_ = true;
};

// Blocks until `fd` is readable or the time-out passes (-1 fd: just the time-out).
void wait_readable(int fd, std::chrono::milliseconds timeout);

}  // namespace zorvan
