// The accountd program as its clients meet it: started as a child process beside the
// stand-in capability service, driven by an independent WebSocket client (node's ws),
// and stopped with SIGINT.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "zorvan/common/unique_fd.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace accountd {
namespace {

using namespace std::chrono_literals;

// Generous: a slow, loaded machine must never turn a correct run into a failure.
constexpr auto kStartWait = 60s;
constexpr auto kScriptWait = 180s;

// A child process whose standard output and error are collected together.
class Child {
  public:
    Child(std::string program, std::vector<std::string> args, std::map<std::string, std::string> env,
          std::string directory = {}) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        // Built before fork: the child may only call async-signal-safe functions.
        std::vector<std::string> argv_text;
        argv_text.push_back(program);
        for (auto& a : args) argv_text.push_back(a);
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The sanitizers' settings the test runs under (their suppressions among them), and
        // CI's mark that finds processes left running, reach the program too.
        for (const char* name :
             {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "ZORVAN_CI_RUN"}) {
            if (const char* value = std::getenv(name)) env.try_emplace(name, value);
        }
        std::vector<std::string> env_text;
        for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            ::dup2(pipe_fds[1], STDERR_FILENO);
            if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        reader_ = std::thread([this, fd = pipe_fds[0]] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            output_closed_ = true;
            changed_.notify_all();
        });
    }
    ~Child() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait_exit(30s);
        }
        if (reader_.joinable()) reader_.join();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }

    // The groups of the first match of the pattern in the output (the whole match
    // first), waiting for it; nothing when the output ends first or the wait runs out.
    std::optional<std::vector<std::string>> wait_for_output(
        const std::regex& pattern, std::chrono::seconds timeout = kStartWait) {
        std::unique_lock lock(mutex_);
        std::optional<std::vector<std::string>> found;
        changed_.wait_for(lock, timeout, [&] {
            std::smatch match;
            if (std::regex_search(output_, match, pattern)) {
                found.emplace(match.begin(), match.end());
                return true;
            }
            return output_closed_;
        });
        return found;
    }

    void signal(int number) { ::kill(pid_, number); }

    // The raw wait status, or nothing when the child is still running after timeout.
    std::optional<int> wait_exit(std::chrono::seconds timeout) {
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = status;
                if (reader_.joinable()) reader_.join();
                return status_;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

  private:
    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool output_closed_ = false;
    std::optional<int> status_;
};

std::string describe(std::optional<int> status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
    return "wait status " + std::to_string(*status);
}

bool exited_with(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// A loopback listening socket held open for as long as this lives.
class HeldListener {
  public:
    HeldListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~HeldListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldListener(const HeldListener&) = delete;
    HeldListener& operator=(const HeldListener&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A loopback connection to the port; empty when it cannot be made.
zorvan::UniqueFd connect_to(std::uint16_t port) {
    zorvan::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

// What the server sent before it closed, or before `until` arrived; nothing when it sent
// nothing for a long while (it should have answered or closed long before).
std::optional<std::string> received(const zorvan::UniqueFd& fd, const std::string& until) {
    std::string got;
    while (until.empty() || got.find(until) == std::string::npos) {
        pollfd ready{fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, 30'000) <= 0) return std::nullopt;
        char buffer[512];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Upgrades by hand; true when the server switched protocols.
bool upgraded(const zorvan::UniqueFd& fd) {
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!fd || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
    const auto answer = received(fd, "\r\n\r\n");
    return answer && answer->rfind("HTTP/1.1 101", 0) == 0;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// The port the service names in its listening line, once it is there; 0 when it never
// comes.
std::uint16_t listening_port(Child& accountd) {
    const auto found = accountd.wait_for_output(
        std::regex(R"(User Manager WebSocket server listening on 127\.0\.0\.1:([0-9]+)\n)"));
    return found ? static_cast<std::uint16_t>(std::stoul((*found)[1])) : 0;
}

std::string path_variable() {
    const char* path = std::getenv("PATH");
    return path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
}

std::string node_program() {
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    // Otherwise the first on PATH.
    std::string path = path_variable();
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/node";
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// The stand-in capability service on an ephemeral port.
class FakeCapability {
  public:
    FakeCapability()
        : child_(zorvan::testing::program_relative(FAKE_CAPABILITY_BINARY), {"--port", "0"},
                 {{"PATH", path_variable()}}) {
        auto match = child_.wait_for_output(
            std::regex(R"(fake-capability-service listening on (ws://127\.0\.0\.1:[0-9]+/ws))"));
        EXPECT_TRUE(match) << child_.output();
        if (match) endpoint_ = (*match)[1];
    }
    ~FakeCapability() {
        child_.signal(SIGTERM);
        child_.wait_exit(30s);
    }
    const std::string& endpoint() const { return endpoint_; }

  private:
    Child child_;
    std::string endpoint_;
};

std::map<std::string, std::string> accountd_env(const testing::TempDir& dir, std::uint16_t port,
                                                const std::string& capability_url) {
    return {
        {"PATH", path_variable()},
        {"NO_COLOR", "1"},
        {"USER_MANAGER_HOST", "127.0.0.1"},
        {"USER_MANAGER_PORT", std::to_string(port)},
        {"USER_MANAGER_DB_PATH", dir.file("users.db")},
        {"CAPABILITY_SERVICE_URL", capability_url},
    };
}

TEST(AccountdProcess, ServesAWholeAccountLifeAndStopsOnSigint) {
    const std::string node = node_program();
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    FakeCapability capability;
    ASSERT_FALSE(capability.endpoint().empty());

    testing::TempDir dir;  // also the working directory: no configuration file is found
    // Port 0: the line names the port the system chose, and the client finds it there.
    Child accountd(zorvan::testing::program_relative(ACCOUNTD_BINARY), {},
                   accountd_env(dir, 0, capability.endpoint()), dir.path());
    const std::uint16_t port = listening_port(accountd);
    ASSERT_NE(port, 0) << accountd.output();

    const std::string url = "ws://127.0.0.1:" + std::to_string(port);
    Child script(
        node, {zorvan::testing::program_relative(ACCOUNTD_SCRIPTS_DIR) + "/account_life.mjs", url},
        {{"PATH", path_variable()},
         {"NODE_PATH", zorvan::testing::program_relative(ACCOUNTD_NODE_MODULES)},
         {"ACCOUNTD_NODE_MODULES", zorvan::testing::program_relative(ACCOUNTD_NODE_MODULES)}});
    const auto script_status = script.wait_exit(kScriptWait);
    EXPECT_TRUE(exited_with(script_status, 0))
        << describe(script_status) << "\n--- script ---\n"
        << script.output() << "\n--- accountd ---\n"
        << accountd.output();
    EXPECT_NE(script.output().find("account_life: all checks passed"), std::string::npos);

    // The service saw the life it was put through. Its line for the oversized request
    // may follow the close the script has already seen.
    EXPECT_TRUE(accountd.wait_for_output(std::regex("WebSocket error: "))) << accountd.output();
    const std::string log = accountd.output();
    EXPECT_NE(log.find("User registered: alice ("), std::string::npos);
    EXPECT_NE(log.find("User logged in: alice ("), std::string::npos);
    EXPECT_NE(log.find("User deleted: "), std::string::npos);
    EXPECT_NE(log.find("WebSocket error: "), std::string::npos);  // the oversized request
    // No secret of the run reaches the log.
    for (const char* secret : {"correct horse battery", "staple battery horse"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    accountd.signal(SIGINT);
    const auto status = accountd.wait_exit(kStartWait);
    EXPECT_TRUE(exited_with(status, 0)) << describe(status) << "\n" << accountd.output();
    EXPECT_NE(accountd.output().find("Shutting down accountd"), std::string::npos)
        << accountd.output();
}

TEST(AccountdProcess, PortInUseEndsTheProcess) {
    FakeCapability capability;
    ASSERT_FALSE(capability.endpoint().empty());
    HeldListener taken;
    testing::TempDir dir;
    Child accountd(zorvan::testing::program_relative(ACCOUNTD_BINARY), {},
                   accountd_env(dir, taken.port(), capability.endpoint()), dir.path());
    const auto status = accountd.wait_exit(kStartWait);
    const std::string output = accountd.output();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0)
        << describe(status) << "\n" << output;
    EXPECT_NE(output.find("Failed to bind to 127.0.0.1:" + std::to_string(taken.port()) + ": "),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("User Manager WebSocket server listening on"), std::string::npos);
}

// A client pool past the connection limit: however many connections are closed for it,
// the log tells the limit once and, once the held connections have gone, tells it clear
// with their number; a closed connection gets no line of its own.
TEST(AccountdProcess, AFloodPastTheConnectionLimitIsToldOnceAndCountedWhenItClears) {
    FakeCapability capability;
    ASSERT_FALSE(capability.endpoint().empty());
    testing::TempDir dir;
    { std::ofstream(dir.file("accountd.toml")) << "[server]\nmax_connections = 4\n"; }
    Child accountd(zorvan::testing::program_relative(ACCOUNTD_BINARY), {},
                   accountd_env(dir, 0, capability.endpoint()), dir.path());
    const std::uint16_t port = listening_port(accountd);
    ASSERT_NE(port, 0) << accountd.output();

    std::vector<zorvan::UniqueFd> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(connect_to(port));
        ASSERT_TRUE(upgraded(held.back())) << accountd.output();
    }
    constexpr int kRefused = 200;
    for (int i = 0; i < kRefused; ++i) {
        const auto fd = connect_to(port);
        ASSERT_TRUE(fd);
        EXPECT_EQ(received(fd, {}), std::optional<std::string>("")) << i;
    }
    const std::string reached = "Connection limit of 4 reached; closing connection from 127.0.0.1:";
    EXPECT_EQ(count_of(accountd.output(), reached), 1u) << accountd.output();

    held.clear();
    const std::string cleared = "Connection limit of 4 cleared; " + std::to_string(kRefused) +
                                " connections refused while it was reached";
    EXPECT_TRUE(accountd.wait_for_output(std::regex(cleared))) << accountd.output();
    // Served again.
    const auto after = connect_to(port);
    EXPECT_TRUE(upgraded(after)) << accountd.output();

    accountd.signal(SIGINT);
    const auto status = accountd.wait_exit(kStartWait);
    EXPECT_TRUE(exited_with(status, 0)) << describe(status) << "\n" << accountd.output();
    const std::string log = accountd.output();
    EXPECT_EQ(count_of(log, reached), 1u) << log;
    EXPECT_EQ(count_of(log, "Connection limit of 4 cleared; "), 1u) << log;
    EXPECT_EQ(count_of(log, "New connection from "), 5u) << log;
}

}  // namespace
}  // namespace accountd
