#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zorvan/common/child_process.hpp"
#include "zorvan/common/unique_fd.hpp"
#include "zorvan/net/descriptor_limit.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/testing/program_relative.hpp"

// A namespace of its own: the test files compiled together each have helpers of these names.
namespace zorvan::net::descriptor_limit_test {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

enum class Outcome { Served, Refused, NoAnswer };

const char* name_of(Outcome outcome) {
    switch (outcome) {
        case Outcome::Served:
            return "served";
        case Outcome::Refused:
            return "refused";
        case Outcome::NoAnswer:
            return "no answer";
    }
    return "?";
}

// Connects and sends a WebSocket upgrade request; an empty descriptor when either fails.
UniqueFd ask_upgrade(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return UniqueFd();
    return fd;
}

// Served when a 101 comes, refused when the connection ends first. A listener that
// neither serves nor refuses it leaves the client waiting; the wait is bounded only so
// that such a failure ends.
Outcome answer_to(const UniqueFd& fd) {
    if (!fd) return Outcome::Refused;
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
        pollfd ready{fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, 30'000) <= 0) return Outcome::NoAnswer;
        char buffer[512];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return Outcome::Refused;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.rfind("HTTP/1.1 101", 0) == 0 ? Outcome::Served : Outcome::Refused;
}

// A WebSocket upgrade on a connection of its own, kept when served.
Outcome try_upgrade(std::uint16_t port, UniqueFd& kept) {
    UniqueFd fd = ask_upgrade(port);
    const Outcome outcome = answer_to(fd);
    if (outcome == Outcome::Served) kept = std::move(fd);
    return outcome;
}

const std::string kExhausted = "refusing new connections until descriptors are free";

// What a process has spent on the processor so far, all its threads together.
std::chrono::milliseconds cpu_time(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the name, which may itself hold spaces and parentheses; utime and
    // stime are the 12th and 13th of them.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) ticks += std::stoull(field);
    }
    return std::chrono::milliseconds(ticks * 1000 /
                                     static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

std::uint16_t local_port(const UniqueFd& fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// The socket of this machine's end of a loopback connection from one port to another,
// as /proc/net/tcp lists it.
std::optional<std::string> socket_inode(std::uint16_t local, std::uint16_t remote) {
    std::istringstream table(read_all("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        auto port_of = [](const std::string& address) {
            return static_cast<std::uint16_t>(
                std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        if (!to.empty() && port_of(from) == local && port_of(to) == remote && inode != "0")
            return "socket:[" + inode + "]";
    }
    return std::nullopt;
}

// Whether the process has that socket open.
bool holds(pid_t pid, const std::string& socket) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code unread;
        if (std::filesystem::read_symlink(it->path(), unread).string() == socket) return true;
    }
    return false;
}

// The child listener under its low limit, with its output and log in a folder of its
// own.
class LimitedChild {
  public:
    LimitedChild() {
        char folder_template[] = "/tmp/zorvan-descriptors-XXXXXX";
        if (::mkdtemp(folder_template) != nullptr) folder_ = folder_template;
    }
    ~LimitedChild() {
        held.clear();
        if (child_.running()) child_.terminate(10s);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    LimitedChild(const LimitedChild&) = delete;
    LimitedChild& operator=(const LimitedChild&) = delete;

    // Starts it and waits until it listens; false when it does not.
    bool start(const std::vector<std::string>& args = {}) {
        if (folder_.empty()) return false;
        ChildLaunch launch;
        launch.argv = {zorvan::testing::program_relative(ZORVAN_NET_DESCRIPTOR_CHILD)};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.search_path = false;
        launch.stdout_path = (folder_ / "out").string();
        launch.stderr_path = (folder_ / "log").string();
        auto spawned = ChildProcess::spawn(launch);
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        if (!spawned) return false;
        child_ = std::move(spawned).value();
        EXPECT_TRUE(eventually([&] {
            const std::string text = out();
            if (text.find('\n') == std::string::npos || text.rfind("port ", 0) != 0)
                return child_.try_wait().has_value();
            port = static_cast<std::uint16_t>(std::stoi(text.substr(5)));
            return true;
        }));
        EXPECT_NE(port, 0) << log();
        return port != 0;
    }

    // Serves connections until the descriptors run out; true when the first past them
    // was refused, and somewhere between 5 and 99 were served.
    bool fill() {
        Outcome past = Outcome::Served;
        while (held.size() < 100) {
            UniqueFd kept;
            past = try_upgrade(port, kept);
            if (past != Outcome::Served) break;
            held.push_back(std::move(kept));
        }
        EXPECT_GT(held.size(), 4u);
        EXPECT_LT(held.size(), 100u);
        EXPECT_STREQ(name_of(past), name_of(Outcome::Refused));
        return held.size() > 4 && held.size() < 100 && past == Outcome::Refused;
    }

    // Closes the last connection served and waits until the child no longer holds it:
    // then one descriptor is free again.
    bool free_one() {
        const auto gone = socket_inode(port, local_port(held.back()));
        EXPECT_TRUE(gone.has_value());
        if (!gone) return false;
        held.pop_back();
        return eventually([&] { return !holds(child_.pid(), *gone) || !running(); });
    }

    // Sends the signal and waits for the line the child answers with.
    std::optional<std::string> ask(int signal, const std::string& line_start) {
        const std::size_t before = lines_starting(line_start).size();
        child_.signal(signal);
        std::optional<std::string> answer;
        eventually([&] {
            auto lines = lines_starting(line_start);
            if (lines.size() > before) answer = lines.back();
            return answer.has_value() || !running();
        });
        return answer;
    }
    // How often the reserve's accept has been tried so far.
    unsigned long reserve_accepts() {
        const std::string prefix = "reserve accepts ";
        const auto answer = ask(SIGUSR1, prefix);
        EXPECT_TRUE(answer.has_value()) << log();
        return answer ? std::stoul(answer->substr(prefix.size())) : 0;
    }

    bool running() { return !child_.try_wait().has_value(); }
    pid_t pid() const { return child_.pid(); }
    std::string out() const { return read_all(folder_ / "out"); }
    std::string log() const { return read_all(folder_ / "log"); }

    std::uint16_t port = 0;
    std::vector<UniqueFd> held;

  private:
    // Whole lines only: the last may still be being written.
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::vector<std::string> found;
        std::string text = out();
        text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }

    std::filesystem::path folder_;
    ChildProcess child_;
};

// The processor time the child spends over one second of wall time, that second, and
// the reserve's accepts meanwhile.
struct Spent {
    std::chrono::milliseconds cpu;
    std::chrono::milliseconds wall;
    unsigned long reserve_accepts;
};

Spent spent_over_a_second(LimitedChild& child) {
    const auto accepts_before = child.reserve_accepts();
    const auto cpu_before = cpu_time(child.pid());
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const auto cpu_spent = cpu_time(child.pid()) - cpu_before;
    const auto wall_spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - wall_before);
    return {cpu_spent, wall_spent, child.reserve_accepts() - accepts_before};
}

// Under a low limit the listener serves what fits; past it a client is refused at once
// instead of waiting, the log says so once however many are refused, and while the
// descriptors stay exhausted the listener waits for connections instead of trying to
// accept over and over. Once a connection has gone the next one is served again.
TEST(DescriptorLimitTest, PastTheLimitAConnectionIsRefusedAtOnceAndLoggedOnce) {
#ifdef ZORVAN_UBSAN
    GTEST_SKIP() << "UBSan's check of a virtual call needs a free descriptor";
#endif
    LimitedChild child;
    ASSERT_TRUE(child.start());
    ASSERT_TRUE(child.fill());
    for (int i = 0; i < 3; ++i) {
        UniqueFd kept;
        EXPECT_STREQ(name_of(try_upgrade(child.port, kept)), name_of(Outcome::Refused));
    }
    EXPECT_EQ(count_of(child.log(), kExhausted), 1u) << child.log();
    EXPECT_EQ(count_of(child.log(), "Accept failed"), 1u) << child.log();

    // Held exhausted for a second with nothing pending: the listener sleeps. Trying to
    // accept over and over takes a whole processor, or its share of a busy one (a fifth
    // beside four busy loops), where waiting takes next to nothing.
    const Spent spent = spent_over_a_second(child);
    EXPECT_LT(spent.cpu * 20, spent.wall)
        << spent.cpu.count() << " ms of CPU in " << spent.wall.count() << " ms";
    // And a connection that comes meanwhile is still refused at once.
    {
        UniqueFd kept;
        EXPECT_STREQ(name_of(try_upgrade(child.port, kept)), name_of(Outcome::Refused));
    }

    // A connection gone leaves room for one more: the first connection after that is
    // served. Then the next episode is told again.
    ASSERT_TRUE(child.free_one());
    UniqueFd again;
    EXPECT_STREQ(name_of(try_upgrade(child.port, again)), name_of(Outcome::Served)) << child.log();
    UniqueFd past_again;
    EXPECT_STREQ(name_of(try_upgrade(child.port, past_again)), name_of(Outcome::Refused));
    EXPECT_EQ(count_of(child.log(), kExhausted), 2u) << child.log();
    EXPECT_TRUE(child.running()) << child.log();
}

// With descriptors exhausted, the reserve's accept that tells nothing is pending makes
// the listener wait for the next connection; one that fails otherwise, with a connection
// still pending, makes it rest between tries (readiness would not wait), and that
// connection is served once a descriptor is free.
struct ReserveCase {
    const char* name;
    int fails_with;  // 0: the real accept, with nothing pending
};

void PrintTo(const ReserveCase& c, std::ostream* out) {
    *out << c.name;
}

class ReserveAcceptTest : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(ReserveAcceptTest, WaitsWhenNothingIsPendingAndRestsAfterAnyOtherFailure) {
#ifdef ZORVAN_UBSAN
    GTEST_SKIP() << "UBSan's check of a virtual call needs a free descriptor";
#endif
    const ReserveCase& c = GetParam();
    LimitedChild child;
    ASSERT_TRUE(child.start({std::to_string(c.fails_with)}));
    ASSERT_TRUE(child.fill());

    UniqueFd pending;
    if (c.fails_with != 0) {
        ASSERT_TRUE(child.ask(SIGUSR2, "injecting")) << child.log();
        pending = ask_upgrade(child.port);  // completes in the kernel's backlog
        ASSERT_TRUE(pending);
        ASSERT_TRUE(eventually([&] {
            return child.out().find("injected\n") != std::string::npos || !child.running();
        })) << child.log();
    }

    const Spent spent = spent_over_a_second(child);
    EXPECT_LT(spent.cpu * 20, spent.wall)
        << spent.cpu.count() << " ms of CPU in " << spent.wall.count() << " ms";
    EXPECT_EQ(count_of(child.log(), kExhausted), 1u) << child.log();
    if (c.fails_with == 0) {
        // Only a new connection wakes it (the one just refused may still be followed by
        // one try that finds nothing).
        EXPECT_LE(spent.reserve_accepts, 1u);
    } else {
        // One try per rest of 50 ms at most.
        EXPECT_LE(spent.reserve_accepts, static_cast<unsigned long>(spent.wall / 50ms) + 2)
            << spent.reserve_accepts << " tries in " << spent.wall.count() << " ms";
        ASSERT_TRUE(child.free_one());
        EXPECT_STREQ(name_of(answer_to(pending)), name_of(Outcome::Served)) << child.log();
    }
    EXPECT_TRUE(child.running()) << child.log();
}

INSTANTIATE_TEST_SUITE_P(Failures, ReserveAcceptTest,
                         ::testing::Values(ReserveCase{"NothingPending", 0},
                                           ReserveCase{"NoBufferSpace", ENOBUFS},
                                           ReserveCase{"NoMemory", ENOMEM}),
                         [](const ::testing::TestParamInfo<ReserveCase>& tested) {
                             return std::string(tested.param.name);
                         });

TEST(DescriptorLimitTest, RaisingTheLimitReachesTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const std::uint64_t raised = raise_descriptor_limit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(raised, after.rlim_cur == RLIM_INFINITY ? raised : after.rlim_cur);
    EXPECT_GE(after.rlim_cur, before.rlim_cur);
    if (before.rlim_max != RLIM_INFINITY) EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_GT(open_descriptors(), 2u);
    EXPECT_LE(descriptors_left(16) + open_descriptors() + 16, descriptor_limit());
}

}  // namespace
}  // namespace zorvan::net::descriptor_limit_test
