/*
 * Runs a command in bash and supervises it until it completes or its time is up. run_command
 * spawns the child, records its process group and gives the pipes and a pidfd to a Run, whose
 * supervise coroutine waits on a strand. The handlers for output, exit and the timer record what
 * happened and cancel the wake timer, after which supervise tests its condition again. A mutex
 * guards the set of recorded groups, because signal_running_commands may be called from outside
 * the strand.
 */
#include "command_runner.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child_process.hpp"
#include "text.hpp"

namespace shellbridge {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

constexpr std::array<std::string_view, 4> kBlockedPatterns = {"rm -rf /", "rm -rf /*", "mkfs",
                                                              ":(){:|:&};:"};
constexpr std::chrono::seconds kKillWait{5};

// Process groups of the commands that have not been reaped yet.
std::mutex running_mutex;
std::unordered_set<pid_t> running_groups;

// An id goes in after the spawn and comes out before waitpid. Until it is reaped, an ended child
// keeps its pid, so an id in the set cannot belong to an unrelated process.
void track(pid_t pid, bool running) {
    std::lock_guard lock(running_mutex);
    if (running) {
        running_groups.insert(pid);
    } else {
        running_groups.erase(pid);
    }
}

// A pidfd becomes readable when the process ends, even before it is reaped, which lets Asio wait
// for the exit. On failure the result is -1 and errno is set.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

// Drops an incomplete UTF-8 sequence that the output limit cut in two.
void trim_cut_sequence(std::string& bytes) {
    // Steps back over at most three continuation bytes to reach the lead byte of the last
    // character.
    std::size_t back = 0;
    while (back < 3 && back < bytes.size() &&
           (static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) & 0xC0) == 0x80) {
        ++back;
    }
    if (back >= bytes.size()) return;
    unsigned char lead = static_cast<unsigned char>(bytes[bytes.size() - 1 - back]);
    // For a text ending in E2 82, back is 1 and the lead E2 expects 3 bytes; 3 > 2, so both go.
    // With E2 82 AC back is 2, the sequence is complete, and it stays.
    std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0xC0 && expected > back + 1) bytes.resize(bytes.size() - 1 - back);
}

// One running child; every member is touched on the strand only.
struct Run : std::enable_shared_from_this<Run> {
    struct Stream {
        explicit Stream(const Strand& strand) : descriptor(strand) {}
        asio::posix::stream_descriptor descriptor;
        std::array<char, 65536> chunk{};
        std::string bytes;
        bool truncated = false;
    };

    Run(const Strand& s, pid_t child, std::size_t output_limit)
        : strand(s),
          out(s),
          err(s),
          exit_watch(s),
          wake(s),
          timer(s),
          pid(child),
          limit(output_limit) {}

    Strand strand;
    Stream out;
    Stream err;
    asio::posix::stream_descriptor exit_watch;
    asio::steady_timer wake;   // cancelled whenever something changed
    asio::steady_timer timer;  // deadline, then grace periods
    pid_t pid;
    std::size_t limit;
    int open_streams = 2;
    bool exited = false;
    bool timer_fired = false;

    void notify() { wake.cancel(); }

    // The timer never expires by itself, so cancelling it is the normal way to wake and the error
    // is ignored. A cancel reaches only a wait already begun; no wakeup is lost because the flags
    // are tested and the wait started without leaving the strand.
    asio::awaitable<void> changed() {
        wake.expires_at(Clock::time_point::max());
        boost::system::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // One timer serves the deadline and the later waits in turn, so the flag is cleared first;
    // otherwise the grace wait would end at once. The captured pointer keeps the Run alive while
    // the wait is pending.
    void start_timer(Clock::duration after) {
        timer_fired = false;
        timer.expires_after(after);
        timer.async_wait(
            asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec) {
                if (ec) return;
                self->timer_fired = true;
                self->notify();
            }));
    }

    void read(Stream& s) {
        s.descriptor.async_read_some(
            asio::buffer(s.chunk),
            asio::bind_executor(strand, [self = shared_from_this(), &s](
                                            boost::system::error_code ec, std::size_t n) {
                // With a limit of 10, 8 bytes stored and 5 just read, room is 2: two bytes are
                // kept and the stream counts as truncated. Reading goes on past the limit, so the
                // child does not block on a full pipe.
                std::size_t room = self->limit - std::min(self->limit, s.bytes.size());
                s.bytes.append(s.chunk.data(), std::min(n, room));
                if (n > room) s.truncated = true;
                // End of file arrives as an error too, so either way the stream is counted out
                // once and not read again.
                if (ec) {
                    --self->open_streams;
                    self->notify();
                    return;
                }
                self->read(s);
            }));
    }

    void watch_exit() {
        exit_watch.async_wait(
            asio::posix::stream_descriptor::wait_read,
            asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec) {
                // Closing or cancelling the descriptor ends the wait this way, which says nothing
                // about the child.
                if (ec == asio::error::operation_aborted) return;
                self->exited = true;
                self->notify();
            }));
    }

    // A negative pid addresses the whole group, which spawn_child named after the child.
    void signal_group(int sig) const { ::kill(-pid, sig); }

    // The exit status of the child, which has ended or been killed.
    std::optional<int> reap(bool wait_in_background) const {
        // Taken out before waitpid releases the pid, so signal_running_commands cannot hit a
        // process that reuses it.
        track(pid, false);
        int status = 0;
        if (wait_in_background) {
            // Not even SIGKILL ended it in time; collect it whenever it goes.
            std::thread([child = pid] {
                // The thread holds only a copy of the pid and does not depend on the Run.
                int ignored = 0;
                while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return std::nullopt;
        }
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return std::nullopt;
        }
        return status;
    }

    static asio::awaitable<CommandOutcome> supervise(std::shared_ptr<Run> self,
                                                     std::uint64_t timeout_seconds,
                                                     std::chrono::milliseconds grace) {
        CommandOutcome outcome;
        self->read(self->out);
        self->read(self->err);
        self->watch_exit();

        // A limit too far ahead for the clock is held at 30 years.
        constexpr std::uint64_t kMaxSeconds = 30ULL * 365 * 24 * 3600;
        self->start_timer(std::chrono::seconds(std::min(timeout_seconds, kMaxSeconds)));
        // Both conditions matter: output can remain in the pipes after the exit, and a background
        // process can hold them open. "sleep 100 &" lets bash exit at once, yet the run lasts
        // until the sleep ends or the deadline passes.
        while (!(self->exited && self->open_streams == 0) && !self->timer_fired) {
            co_await self->changed();
        }
        outcome.finished_at = Clock::now();

        // Tested again so that a completion seen together with the deadline counts as completed.
        if (self->exited && self->open_streams == 0) {
            self->timer.cancel();
            self->exit_watch.close();
            std::optional<int> status = self->reap(false);
            outcome.kind = CommandOutcome::Kind::Completed;
            if (!status) {
                // The status could not be collected; errno is still the one waitpid set.
                outcome.kind = CommandOutcome::Kind::StartFailed;
                outcome.error_text = os_error_text(errno);
            } else if (WIFEXITED(*status)) {
                outcome.exit_code = WEXITSTATUS(*status);
            } else if (WIFSIGNALED(*status)) {
                outcome.signal = WTERMSIG(*status);
            }
            outcome.stdout_bytes = std::move(self->out.bytes);
            outcome.stderr_bytes = std::move(self->err.bytes);
            outcome.stdout_truncated = self->out.truncated;
            outcome.stderr_truncated = self->err.truncated;
            if (outcome.stdout_truncated) trim_cut_sequence(outcome.stdout_bytes);
            if (outcome.stderr_truncated) trim_cut_sequence(outcome.stderr_bytes);
            co_return outcome;
        }

        // Past the limit: end the whole group, politely first. The leader is not reaped
        // before the last signal, so its id cannot be reused in between.
        outcome.kind = CommandOutcome::Kind::TimedOut;
        self->signal_group(SIGTERM);
        self->start_timer(grace);
        while (!self->exited && !self->timer_fired) co_await self->changed();
        // Sent even when the leader has exited, since other members of the group may have outlived
        // SIGTERM.
        self->signal_group(SIGKILL);
        if (!self->exited) {
            self->start_timer(kKillWait);
            while (!self->exited && !self->timer_fired) co_await self->changed();
        }
        self->timer.cancel();
        self->exit_watch.close();
        // Closing the pipes cancels reads still pending, whose handlers would otherwise keep the
        // Run alive for as long as a descendant holds a write end.
        self->out.descriptor.close();
        self->err.descriptor.close();
        // A leader that is still running is left to the background thread, so this coroutine does
        // not block.
        self->reap(!self->exited);
        co_return outcome;
    }
};

}  // namespace

// Holding the lock throughout keeps track from removing a group, and so reap from releasing its
// id, between lookup and kill.
void signal_running_commands(int sig) {
    std::lock_guard lock(running_mutex);
    for (pid_t group : running_groups) ::kill(-group, sig);
}

// A pattern matches anywhere in the text: "sudo RM -rf /" is lowered first and then contains "rm
// -rf /".
bool is_blocked_command(const std::string& command) {
    std::string lowered = to_lower_unicode(command);
    for (std::string_view pattern : kBlockedPatterns) {
        if (lowered.find(pattern) != std::string::npos) return true;
    }
    return false;
}

asio::awaitable<CommandOutcome> run_command(CommandJob job) {
    CommandOutcome outcome;
    // Arguments are C strings, so bash would see the command only up to the nul. The outcome
    // starts as StartFailed, so early returns set just the text and the time.
    if (job.command.find('\0') != std::string::npos) {
        outcome.error_text = "nul byte found in provided data";
        outcome.finished_at = Clock::now();
        co_return outcome;
    }
    SpawnRequest request;
    request.program = "/bin/bash";
    request.argv = {"/bin/bash", "-c", job.command};
    request.cwd = job.working_dir;
    request.path_override = job.path_override;
    auto child = spawn_child(request);
    if (!child) {
        outcome.error_text = os_error_text(child.error());
        outcome.finished_at = Clock::now();
        co_return outcome;
    }

    track(child->pid, true);
    auto executor = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(executor);
    auto run = std::make_shared<Run>(strand, child->pid, job.output_limit);
    // The descriptors take over the pipe ends and close them with the Run.
    run->out.descriptor.assign(child->stdout_fd);
    run->err.descriptor.assign(child->stderr_fd);
    int pidfd = open_pidfd(child->pid);
    if (pidfd < 0) {
        // Saved first, because the kill and the wait below can overwrite errno.
        int error_number = errno;
        // Without a way to wait for it the child cannot be supervised: end it now.
        run->signal_group(SIGKILL);
        run->reap(false);
        outcome.error_text = os_error_text(error_number);
        outcome.finished_at = Clock::now();
        co_return outcome;
    }
    run->exit_watch.assign(pidfd);
    // Spawning on the strand keeps supervise and the handlers from running at the same time, even
    // if several threads serve the executor.
    co_return co_await asio::co_spawn(
        strand, Run::supervise(run, job.timeout_seconds, job.kill_grace), asio::use_awaitable);
}

}  // namespace shellbridge
