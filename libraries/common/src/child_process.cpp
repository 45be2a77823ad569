/*
 * Starts a program with posix_spawn and follows it until it is reaped. spawn() prepares
 * environment, descriptors and signal state, then hands the process id to a ChildProcess;
 * try_wait() is the non-blocking check on which wait() and terminate() build. A set status_ means
 * the child is gone, and from then on no signal is sent and no wait call is made for that id.
 */
#include "zorvan/common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

extern char** environ;

namespace zorvan {
namespace {

using Clock = std::chrono::steady_clock;

// O_CLOEXEC keeps this descriptor out of the child, which gets its own copy through dup2; O_NOCTTY
// stops a terminal path from becoming the controlling terminal. A new file is accessible to its
// owner only.
int open_output(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
}

// Polling slice when the kernel gives no process descriptor.
constexpr std::chrono::milliseconds kReapSlice{10};

}  // namespace

std::string ExitStatus::describe() const {
    if (exited) return "exit code " + std::to_string(code);
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
}

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) {
        out.exited = true;
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

// The clamp keeps a negative time-out from meaning "forever" to poll and caps one call at a
// minute, so 90000 ms returns after 60000. A signal can also end the wait early; callers must
// therefore check their condition again and loop.
void wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int ms =
        static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 60000));
    ::poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, ms);
}

// Setting the source's pid_ to -1 makes it not running, so its destructor leaves the moved child
// alone.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::move(other.status_)),
      raw_status_(std::move(other.raw_status_)),
      own_group_(other.own_group_),
      stop_on_destroy_(other.stop_on_destroy_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far must be stopped before its id is overwritten, or nothing could
        // reap it. This can block for the two seconds of grace and longer.
        if (running() && stop_on_destroy_) terminate(std::chrono::milliseconds(2000));
        close_pidfd();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        status_ = std::move(other.status_);
        raw_status_ = std::move(other.raw_status_);
        own_group_ = other.own_group_;
        stop_on_destroy_ = other.stop_on_destroy_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (running() && stop_on_destroy_) terminate(std::chrono::milliseconds(2000));
    close_pidfd();
}

void ChildProcess::close_pidfd() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
}

Result<ChildProcess, std::string> ChildProcess::spawn(const ChildLaunch& launch) {
    if (launch.argv.empty() || launch.argv.front().empty()) {
        return unexpected(std::string("no program given"));
    }
    // Environment: ours, minus every name we set, plus ours on top.
    std::set<std::string, std::less<>> overridden;
    for (const auto& [name, value] : launch.env) {
        // A '=' in the name would move the split: "A=B" with value "C" would reach the child as A
        // set to "B=C". A NUL would cut the entry short, as the environment consists of C strings.
        if (name.empty() || name.find('=') != std::string::npos ||
            name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
            return unexpected("invalid environment variable name: \"" + name + "\"");
        }
        overridden.insert(name);
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // Only the part before the first '=' is compared, so overriding PATH drops "PATH=/bin" but
        // keeps "PATHEXT=x". Entries without '=' are passed on.
        if (eq != std::string_view::npos && overridden.contains(entry.substr(0, eq))) continue;
        env_strings.emplace_back(entry);
    }
    for (const auto& [name, value] : launch.env) env_strings.push_back(name + "=" + value);

    // These arrays borrow their characters from launch.argv and env_strings, which must stay
    // unchanged until the spawn call returns. Both end with the null pointer that exec expects.
    std::vector<char*> argv;
    for (const auto& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
    auto close_outputs = [&] {
        if (in_fd >= 0) ::close(in_fd);
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
    };
    if (launch.stdin_path) {
        in_fd = ::open(launch.stdin_path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (in_fd < 0) {
            return unexpected("cannot open " + *launch.stdin_path + ": " + std::strerror(errno));
        }
    }
    if (launch.stdout_path) {
        out_fd = open_output(*launch.stdout_path);
        if (out_fd < 0) {
            // Saved first, because the closes in close_outputs() may change errno.
            int err = errno;
            close_outputs();
            return unexpected("cannot open " + *launch.stdout_path + ": " + std::strerror(err));
        }
    }
    if (launch.stderr_path) {
        err_fd = open_output(*launch.stderr_path);
        if (err_fd < 0) {
            int err = errno;
            close_outputs();
            return unexpected("cannot open " + *launch.stderr_path + ": " + std::strerror(err));
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    // File actions run in the order added, so this must come after the dup2 calls: it closes the
    // descriptors they copy from.
    if (launch.close_other_fds) posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The child starts with default signal handling and nothing blocked, whatever the
    // parent has set up for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Exec resets caught signals by itself but keeps ignored ones ignored, so a parent ignoring
    // SIGPIPE would otherwise pass that on.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (launch.own_process_group) {
        // Group 0 means a new group whose id equals the child's pid; signal() relies on this when
        // it negates pid_.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    // Both calls return the error number itself, which is why rc and not errno goes into the
    // message.
    int rc = launch.search_path
                 ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                 : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now, so the parent's are closed on success and failure
    // alike.
    close_outputs();
    if (rc != 0) {
        return unexpected("cannot start " + launch.argv.front() + ": " + std::strerror(rc));
    }

    ChildProcess process;
    process.pid_ = pid;
    process.own_group_ = launch.own_process_group;
    process.stop_on_destroy_ = launch.stop_on_destroy;
    // The raw call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++. -1 on old kernels,
    // where reaping falls back to polling.
    process.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process.pidfd_ >= 0) ::fcntl(process.pidfd_, F_SETFD, FD_CLOEXEC);
    return process;
}

bool ChildProcess::signal(int sig) const {
    if (pid_ <= 0 || status_) return false;
    // A negative id addresses the whole process group.
    return ::kill(own_group_ ? -pid_ : pid_, sig) == 0;
}

// The first successful reap is remembered, so later calls return the same status without asking
// the kernel again.
std::optional<ExitStatus> ChildProcess::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
        // The descriptor turns readable at the exit: no wait call while it is not.
        pollfd p{pidfd_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, 0);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) return std::nullopt;
    }
    // waitpid returns 0 while the child still runs; status_ then stays empty and that is what the
    // caller gets. A failed poll also ends up here, leaving the answer to waitpid.
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = ExitStatus::from_wait_status(status);
        raw_status_ = status;
        close_pidfd();
    } else if (r < 0 && errno == ECHILD) {
        // Reaped elsewhere (a SIGCHLD handler set to ignore): the status is lost.
        status_ = ExitStatus{false, 0, 0};
        close_pidfd();
    }
    return status_;
}

// The child is checked before the clock, so a zero time-out still reports a child that has already
// exited. A time-out leaves the child running and the handle usable.
Result<ExitStatus, std::string> ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto status = try_wait()) return *status;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return unexpected("child still running after " + std::to_string(timeout.count()) +
                              " ms");
        }
        // With a process descriptor the exit itself ends the sleep; without one the sleep is just
        // a polling interval. A 25 ms time-out then sleeps about 10, 10 and 5 ms.
        wait_readable(pidfd_, pidfd_ >= 0 ? std::min(left, std::chrono::milliseconds(1000))
                                          : std::min(left, kReapSlice));
    }
}

ExitStatus ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (auto status = try_wait()) return *status;
    // A handle that holds no child yields the default status: not exited, signal 0.
    if (pid_ <= 0) return {};
    signal(SIGTERM);
    if (auto done = wait(grace); done) return *done;
    signal(SIGKILL);
    for (;;) {
        int status = 0;
        // Blocks without a time-out, which is acceptable only after SIGKILL, since a process can
        // neither catch nor ignore it.
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) {
            status_ = ExitStatus::from_wait_status(status);
            raw_status_ = status;
            break;
        }
        if (r < 0 && errno != EINTR) {
            // The real status cannot be had, so SIGKILL is recorded in its place. Something must
            // be stored: running() has to turn false, and the return below dereferences status_.
            status_ = ExitStatus{false, 0, SIGKILL};
            break;
        }
    }
    close_pidfd();
    return *status_;
}

}  // namespace zorvan
