/*
 * Launches a server binary as a child process and lets a test exchange JSON messages with it, one
 * per line, over pipes. Requests are written to the child's standard input, and answers are cut
 * out of a byte buffer filled from its standard output. Messages that arrive while another id is
 * awaited are set aside for a later call. Standard error is drained by a background thread that
 * shares its text with the test through a mutex. Shutdown starts with closing the input, then
 * waits for the exit, and falls back to a kill.
 */
#include "line_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace shellbridge::testing {

using Clock = std::chrono::steady_clock;

// SIGPIPE is ignored for the whole process, so writing to a server that has gone gives an error
// that send_raw can throw, instead of ending the test run.
LineClient::LineClient(const std::string& binary, const LaunchOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps the original descriptors out of the child, which gets just the dup2
    // copies below. If the child inherited in[1], it would hold its own input open and never see
    // end of file after close_input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::size_t eq = entry.find('=');
        // Splits at the first '=', so "A=b=c" gives name "A" and value "b=c".
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    // These pointers refer into env_strings, which must stay unchanged until the spawn call has
    // returned.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The directory change happens in the child before the program is executed, so a relative
    // binary path is resolved against the new directory.
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    std::string program = binary;
    char* argv[] = {program.data(), nullptr};
    int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself. The child's pipe ends are already closed here,
    // since a write end kept by this process would stop the readers from ever reaching end of
    // file.
    if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    in_ = in[1];
    out_ = out[0];
    int err_fd = err[0];
    // Draining standard error in parallel keeps the server from blocking on a full pipe while the
    // test waits for standard output. The thread owns err_fd and closes it.
    stderr_reader_ = std::thread([this, err_fd] {
        char buffer[4096];
        while (true) {
            ssize_t n = ::read(err_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // The lock is taken after the blocking read, so stderr_text does not have to wait for
            // a quiet server.
            std::lock_guard lock(stderr_mutex_);
            stderr_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(err_fd);
    });
}

LineClient::~LineClient() {
    close_input();
    if (!wait_exit(std::chrono::seconds(20))) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(20));
    }
    // Already joined if wait_exit saw the process end; joining is needed because destroying a
    // joinable thread terminates the program.
    if (stderr_reader_.joinable()) stderr_reader_.join();
    if (out_ >= 0) ::close(out_);
}

void LineClient::send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A pipe may accept part of the data, so the loop carries on from the first unwritten
        // byte.
        ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("write to shellbridge failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> LineClient::read_line(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (true) {
        // Buffered lines are served before the deadline or the descriptor is looked at, so they
        // can still be read with a zero limit or after close_output.
        std::size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (out_ < 0) return std::nullopt;
        pollfd fd{out_, POLLIN, 0};
        int rc = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        // A chunk may hold part of a line or several lines; the rest stays buffered for the next
        // round or call.
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<nlohmann::json> LineClient::response(const nlohmann::json& id,
                                                   std::chrono::milliseconds limit) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        // A message without an id compares as null, so notifications are kept under that value.
        // The oldest match is taken first.
        if (it->value("id", nlohmann::json()) == id) {
            nlohmann::json found = *it;
            kept_.erase(it);
            return found;
        }
    }
    auto deadline = Clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Each read gets the time that remains, so a stream of unrelated messages cannot extend
        // the overall limit.
        auto line = read_line(left);
        if (!line) return std::nullopt;
        nlohmann::json message = nlohmann::json::parse(*line);
        if (message.value("id", nlohmann::json()) == id) return message;
        kept_.push_back(std::move(message));
    }
}

nlohmann::json LineClient::request(const nlohmann::json& id, const std::string& method,
                                   const nlohmann::json& params) {
    nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // Null params leave the member out altogether instead of sending "params": null.
    if (!params.is_null()) message["params"] = params;
    send(message);
    auto answer = response(id);
    if (!answer) throw std::runtime_error("no answer to " + method);
    // The whole message is returned, so an error answer reaches the caller too; the exception
    // covers just a missing one.
    return *answer;
}

nlohmann::json LineClient::handshake(const std::string& version) {
    nlohmann::json answer =
        request(0, "initialize",
                {{"protocolVersion", version},
                 {"capabilities", nlohmann::json::object()},
                 {"clientInfo", {{"name", "line-client"}, {"version", "1.0"}}}});
    // Sent after the initialize answer has arrived. It carries no id, so no response is awaited.
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return answer;
}

void LineClient::close_input() {
    if (in_ >= 0) ::close(in_);
    // The -1 makes a repeated call harmless, which the destructor relies on; a second close could
    // hit a descriptor number that has since been reused.
    in_ = -1;
}

void LineClient::close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

std::optional<int> LineClient::wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped once, so the status is remembered for later calls.
    if (status_) return status_;
    auto deadline = Clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Exit code 3 gives 3, while death by SIGKILL (9) gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Everything the server wrote to standard error is read once it has gone.
            if (stderr_reader_.joinable()) stderr_reader_.join();
            return status_;
        }
        // Checked after waitpid, so a zero limit still makes one attempt.
        if (Clock::now() >= deadline) return std::nullopt;
        ::usleep(10000);
    }
}

std::string LineClient::stderr_text() {
    // Returns a copy under the lock. The text is complete once wait_exit has returned a status;
    // before that it is what has arrived so far.
    std::lock_guard lock(stderr_mutex_);
    return stderr_;
}

}  // namespace shellbridge::testing
