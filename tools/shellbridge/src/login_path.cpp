/*
 * Asks the user's login shell for its PATH by running it as a child process and reading what it
 * prints. capture_login_path() starts the shell, drain() collects its output up to a deadline, and
 * the exit status then decides whether the text counts. The child must be killed, if it overran,
 * before it is waited for.
 */
#include "login_path.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "child_process.hpp"
#include "logging_setup.hpp"
#include "text.hpp"

namespace shellbridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotCaptured =
    "Could not capture login shell PATH, using inherited environment";

struct Captured {
    std::string stdout_bytes;
    bool timed_out = false;
    bool failed = false;
};

// Reads both pipes to their end, or until the deadline.
Captured drain(int out_fd, int err_fd, Clock::time_point deadline) {
    Captured c;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = 2;
    char buffer[8192];
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            c.timed_out = true;
            break;
        }
        // Each wait is capped at 1000 ms, which keeps the value within int; the loop then works
        // out the remaining time again.
        int rc = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            c.failed = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll() ignores negative descriptors, so a finished pipe no longer wakes the
                // loop. The caller still closes the real descriptor.
                fds[i].fd = -1;
                --open;
                continue;
            }
            // Standard error is read only so that the shell never blocks on it.
            if (i == 0) c.stdout_bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return c;
}

}  // namespace

std::size_t count_path_entries(const std::string& path) {
    // "/bin:/usr/bin" gives 2, and an empty text gives 1.
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), ':')) + 1;
}

std::optional<std::string> capture_login_path(std::chrono::milliseconds limit) {
    auto log = logger();
    std::string shell = "/bin/bash";
    if (const char* value = std::getenv("SHELL"); value != nullptr && is_valid_utf8(value)) {
        shell = value;
    }
    SpawnRequest request;
    request.program = shell;
    request.search_path = true;
    request.argv = {shell, "-l", "-c", "echo $PATH"};
    auto child = spawn_child(request);
    if (!child) return std::nullopt;

    Captured captured = drain(child->stdout_fd, child->stderr_fd, Clock::now() + limit);
    ::close(child->stdout_fd);
    ::close(child->stderr_fd);
    // The negative pid signals the process group of that number, not just one process. This has to
    // precede waitpid(), which would otherwise block for as long as the shell hangs.
    if (captured.timed_out || captured.failed) ::kill(-child->pid, SIGKILL);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (captured.failed) return std::nullopt;
    // The timeout is tested on its own because the shell may have exited with 0 while another
    // process still held a pipe open.
    if (captured.timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        log->info(kNotCaptured);
        return std::nullopt;
    }
    // Trimming removes the line feed that echo adds; blank output then counts as a failed capture.
    std::string path = trim_white_space(utf8_lossy(captured.stdout_bytes));
    if (path.empty()) {
        log->info(kNotCaptured);
        return std::nullopt;
    }
    log->info("Captured login shell PATH ({} entries)", count_path_entries(path));
    return path;
}

}  // namespace shellbridge
