#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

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

// A WebSocket upgrade on a connection of its own: served when a 101 comes, refused when
// the connection ends first. A listener that neither serves nor refuses it leaves the
// client waiting; the wait is bounded only so that such a failure ends.
Outcome try_upgrade(std::uint16_t port, UniqueFd& kept) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Outcome::Refused;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Outcome::Refused;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return Outcome::Refused;
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
        pollfd ready{fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, 30'000) <= 0) return Outcome::NoAnswer;
        char buffer[512];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return Outcome::Refused;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) return Outcome::Refused;
    kept = std::move(fd);
    return Outcome::Served;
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

// Under a low limit the listener serves what fits; past it a client is refused at once
// instead of waiting, the log says so once however many are refused, and while the
// descriptors stay exhausted the listener waits for connections instead of trying to
// accept over and over. Once a connection has gone the next one is served again.
TEST(DescriptorLimitTest, PastTheLimitAConnectionIsRefusedAtOnceAndLoggedOnce) {
#ifdef ZORVAN_UBSAN
    GTEST_SKIP() << "UBSan's check of a virtual call needs a free descriptor";
#endif
    char folder_template[] = "/tmp/zorvan-descriptors-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    struct Removed {
        std::filesystem::path path;
        ~Removed() { std::filesystem::remove_all(path); }
    } removed{folder};
    ChildLaunch launch;
    launch.argv = {zorvan::testing::program_relative(ZORVAN_NET_DESCRIPTOR_CHILD)};
    launch.search_path = false;
    launch.stdout_path = (folder / "out").string();
    launch.stderr_path = (folder / "log").string();
    auto spawned = ChildProcess::spawn(launch);
    ASSERT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
    ChildProcess child = std::move(spawned).value();

    std::uint16_t port = 0;
    ASSERT_TRUE(eventually([&] {
        const std::string out = read_all(folder / "out");
        if (out.find('\n') == std::string::npos || out.rfind("port ", 0) != 0)
            return child.try_wait().has_value();
        port = static_cast<std::uint16_t>(std::stoi(out.substr(5)));
        return true;
    }));
    ASSERT_NE(port, 0) << read_all(folder / "log");
    // Served until the descriptors run out; it is well under a hundred.
    std::vector<UniqueFd> held;
    Outcome past = Outcome::Served;
    while (held.size() < 100) {
        UniqueFd kept;
        past = try_upgrade(port, kept);
        if (past != Outcome::Served) break;
        held.push_back(std::move(kept));
    }
    ASSERT_GT(held.size(), 4u);
    ASSERT_LT(held.size(), 100u);
    ASSERT_STREQ(name_of(past), name_of(Outcome::Refused));
    for (int i = 0; i < 3; ++i) {
        UniqueFd kept;
        EXPECT_STREQ(name_of(try_upgrade(port, kept)), name_of(Outcome::Refused));
    }
    EXPECT_EQ(count_of(read_all(folder / "log"), kExhausted), 1u) << read_all(folder / "log");
    EXPECT_EQ(count_of(read_all(folder / "log"), "Accept failed"), 1u) << read_all(folder / "log");

    // Held exhausted for a second with nothing pending: the listener sleeps. Trying to
    // accept over and over takes a whole processor, or its share of a busy one (a fifth
    // beside four busy loops), where waiting takes next to nothing.
    const auto cpu_before = cpu_time(child.pid());
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const auto cpu_spent = cpu_time(child.pid()) - cpu_before;
    const auto wall_spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - wall_before);
    EXPECT_LT(cpu_spent * 20, wall_spent)
        << cpu_spent.count() << " ms of CPU in " << wall_spent.count() << " ms";
    // And a connection that comes meanwhile is still refused at once.
    {
        UniqueFd kept;
        EXPECT_STREQ(name_of(try_upgrade(port, kept)), name_of(Outcome::Refused));
    }

    // A connection gone leaves room for one more: the first connection after that is
    // served. Then the next episode is told again.
    const auto gone = socket_inode(port, local_port(held.back()));
    ASSERT_TRUE(gone.has_value());
    held.pop_back();
    ASSERT_TRUE(
        eventually([&] { return !holds(child.pid(), *gone) || child.try_wait().has_value(); }));
    UniqueFd again;
    EXPECT_STREQ(name_of(try_upgrade(port, again)), name_of(Outcome::Served))
        << read_all(folder / "log");
    UniqueFd past_again;
    EXPECT_STREQ(name_of(try_upgrade(port, past_again)), name_of(Outcome::Refused));
    EXPECT_EQ(count_of(read_all(folder / "log"), kExhausted), 2u) << read_all(folder / "log");

    EXPECT_FALSE(child.try_wait().has_value()) << read_all(folder / "log");
    child.terminate(10s);
}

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
