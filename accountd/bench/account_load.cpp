// A bounded load on a real accountd over loopback: the program beside the stand-in
// capability service, each in a private folder, and a number of WebSocket clients that
// each repeat register, login, set_preference, get_preference and logout until the time
// is up. It prints the calls and failures of each method, the calls per second and the
// failures' texts. With --kill-after it ends accountd with SIGKILL that many seconds
// into the load, starts it again on the same database and signs in every user whose
// registration was answered; each one that cannot is reported as lost.
//
//   accountd_load --accountd PATH --capability PATH [--connections 32] [--seconds 60]
//                 [--kill-after SECONDS] [--cheap-hashes] [--keep DIR]
//
// Everything listens on 127.0.0.1 only, ports are the kernel's picks, and the run ends by
// itself: a client still waiting for a reply when the time is up is cut off.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvan/common/child_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartWait = 60s;
constexpr auto kReplyGrace = 10s;  // for the calls still in flight when the time is up
// The order of the printed rows, which follows the calls of one round; walking the Tally's maps
// instead would print them alphabetically.
const std::vector<std::string> kMethods = {"user.register", "user.login", "user.set_preference",
                                           "user.get_preference", "user.logout"};

// An unset kill_after means the load runs its full time and accountd is stopped normally. An empty
// keep means a temporary folder that is removed at the end.
struct Options {
    std::string accountd;
    std::string capability;
    int connections = 32;
    int seconds = 60;
    std::optional<int> kill_after;
    bool cheap_hashes = false;
    std::string keep;
};

// Also ends the run when setup fails in main. Status 2 keeps these cases apart from status 1,
// which reports a failed load or an accountd that did not start.
[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "%s\nusage: accountd_load --accountd PATH --capability PATH [--connections N] "
                 "[--seconds N] [--kill-after SECONDS] [--cheap-hashes] [--keep DIR]\n",
                 problem.c_str());
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    // Takes i by reference and moves it onto the value, so the loop's own ++i then reaches the
    // next option and argv[i - 1] is the option's name for the message. atoi turns text without
    // leading digits into 0, which every range used here rejects: "--connections abc" gives 0,
    // below the minimum of 1.
    auto number = [&](int& i, int low, int high) {
        if (i + 1 >= argc) usage(std::string(argv[i]) + " needs a value");
        const int value = std::atoi(argv[++i]);
        if (value < low || value > high) usage(std::string(argv[i - 1]) + " is out of range");
        return value;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The test on i + 1 belongs to the condition, so a path option given last without its
        // value falls through to the unknown argument message.
        if (arg == "--accountd" && i + 1 < argc) {
            o.accountd = argv[++i];
        } else if (arg == "--capability" && i + 1 < argc) {
            o.capability = argv[++i];
        } else if (arg == "--connections") {
            o.connections = number(i, 1, 512);
        } else if (arg == "--seconds") {
            o.seconds = number(i, 1, 600);
        } else if (arg == "--kill-after") {
            o.kill_after = number(i, 1, 600);
        } else if (arg == "--cheap-hashes") {
            o.cheap_hashes = true;
        } else if (arg == "--keep" && i + 1 < argc) {
            o.keep = argv[++i];
        } else {
            usage("unknown argument " + arg);
        }
    }
    if (o.accountd.empty() || o.capability.empty()) usage("--accountd and --capability are needed");
    // Equal values are refused too: with 60 seconds, 59 is the latest kill that is accepted.
    if (o.kill_after && *o.kill_after >= o.seconds) usage("--kill-after must be below --seconds");
    return o;
}

// A file that does not exist yet or cannot be opened reads as an empty string, which lets
// wait_in_file poll before the child has written anything.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first match of the pattern in a file a child writes, waiting for it.
std::optional<std::smatch> wait_in_file(const std::string& path, const std::regex& pattern,
                                        const zorvan::ChildProcess& child, std::string& text) {
    // The caller owns text because the returned smatch holds iterators into it: the string must
    // outlive the match and stay unchanged while the match is used. When nothing matches, text
    // keeps the last output read, which the callers print as the explanation.
    const auto deadline = SteadyClock::now() + kStartWait;
    while (SteadyClock::now() < deadline) {
        // The whole file is read again on each pass, so a line that was half written at one poll
        // can match at the next.
        text = read_all(path);
        std::smatch match;
        if (std::regex_search(text, match, pattern)) return match;
        // Checked after the search, so a match in the text just read counts even if the child has
        // already ended. A dead child ends the wait at once instead of using up the full minute.
        if (!child.running()) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// A port the kernel picked a moment ago on the loopback address.
std::uint16_t free_port() {
    // The port in addr stays 0, which asks the kernel to choose one at bind; getsockname then
    // reads the choice back. The socket is closed before returning so that accountd can bind the
    // port itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct Accountd {
    zorvan::ChildProcess child;
    std::uint16_t port = 0;

    // The service's own way to stop, which closes the database; SIGKILL if it hangs.
    void stop() {
        child.signal(SIGINT);
        if (!child.wait(30s)) child.terminate(1s);
    }
};

// The generation number names the log. A second start thus waits on accountd-2.log and cannot
// mistake the "server listening on" line of the first run for its own. The database path and key
// are the same for each generation, which is what lets the restarted service find the earlier
// users.
std::optional<Accountd> start_accountd(const Options& o, const std::string& dir,
                                       const std::string& capability_url, int generation) {
    Accountd started;
    started.port = free_port();
    zorvan::ChildLaunch launch;
    launch.argv = {o.accountd};
    launch.search_path = false;
    launch.env = {{"NO_COLOR", "1"},
                  {"USER_MANAGER_HOST", "127.0.0.1"},
                  {"USER_MANAGER_PORT", std::to_string(started.port)},
                  {"USER_MANAGER_DB_PATH", dir + "/data/users.db"},
                  {"USER_MANAGER_DB_KEY", "load tool key"},
                  {"CAPABILITY_SERVICE_URL", capability_url}};
    const std::string log = dir + "/accountd-" + std::to_string(generation) + ".log";
    launch.stdout_path = log;
    launch.stderr_path = log;
    auto spawned = zorvan::ChildProcess::spawn(launch);
    if (!spawned) {
        std::fprintf(stderr, "cannot start accountd: %s\n", spawned.error().c_str());
        return std::nullopt;
    }
    started.child = std::move(spawned).value();
    std::string text;
    if (!wait_in_file(log, std::regex("server listening on"), started.child, text)) {
        std::fprintf(stderr, "accountd did not start listening:\n%s\n", text.c_str());
        return std::nullopt;
    }
    return started;
}

// One WebSocket connection that sends a request and waits for its reply.
class Client {
  public:
    bool connect(std::uint16_t port) {
        beast::error_code ec;
        // Connects the TCP socket directly, so the descriptor is known before the WebSocket
        // handshake and cut_off can also end a handshake that waits for an answer.
        ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (ec) return false;
        {
            std::lock_guard lock(fd_mutex_);
            fd_ = ws_.next_layer().native_handle();
        }
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
        return !ec;
    }
    // The reply, or nothing when the connection failed.
    std::optional<json> call(const std::string& method, json params) {
        // A client has one request outstanding at a time, so the next message read is taken as its
        // reply. Ids count up from 1 on each connection.
        json request = {
            {"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        beast::error_code ec;
        ws_.write(asio::buffer(request.dump()), ec);
        if (ec) return std::nullopt;
        // Beast appends to the buffer, so without this the previous reply would stay in front of
        // the new one.
        buffer_.clear();
        ws_.read(buffer_, ec);
        if (ec) return std::nullopt;
        // With exceptions turned off, text that is not JSON gives a discarded value. contains() is
        // false on it, so callers see a reply with neither "result" nor "error".
        return json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
    }
    // From another thread: ends a call that waits, so that the run stays bounded.
    void cut_off() {
        // Works on the bare descriptor because the stream itself must not be used from two
        // threads. The shutdown makes a blocked read fail, call() then returns nothing and
        // client_loop ends. Before a connection exists fd_ is -1 and nothing happens.
        std::lock_guard lock(fd_mutex_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

  private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_{io_};
    beast::flat_buffer buffer_;
    std::int64_t id_ = 0;
    std::mutex fd_mutex_;
    int fd_ = -1;
};

// Shared by the client threads. Code that touches the fields while they run holds the mutex;
// count() takes it itself, so it must not be called with the lock already held.
struct Tally {
    std::mutex mutex;
    std::map<std::string, std::uint64_t> calls;
    std::map<std::string, std::uint64_t> failures;
    std::map<std::string, std::uint64_t> failure_texts;
    std::uint64_t connection_losses = 0;
    std::vector<std::pair<std::string, std::string>> registered;  // answered: name, password

    void count(const std::string& method, const json& reply) {
        std::lock_guard lock(mutex);
        ++calls[method];
        if (reply.contains("error")) {
            ++failures[method];
            // The method is part of the key, so equal messages from one method add up to one line
            // while the same message from another method stays separate.
            ++failure_texts[method + ": " + reply["error"].value("message", "?")];
        }
    }
};

// Runs rounds until stop is set or the connection fails. An error reply to register or login skips
// to the next round, while a missing reply ends the loop, since the connection cannot be used
// again.
void client_loop(int index, std::uint16_t port, Client& client, const std::atomic<bool>& stop,
                 Tally& tally) {
    if (!client.connect(port)) {
        std::lock_guard lock(tally.mutex);
        ++tally.connection_losses;
        return;
    }
    const std::string password = "load-password-" + std::to_string(index);
    for (std::uint64_t round = 0; !stop.load(); ++round) {
        // Client 3 registers load-3-0, then load-3-1 and so on, so no two rounds of a run ask for
        // the same name.
        const std::string name = "load-" + std::to_string(index) + "-" + std::to_string(round);
        auto call = [&](const std::string& method, json params) -> std::optional<json> {
            auto reply = client.call(method, std::move(params));
            if (!reply) {
                std::lock_guard lock(tally.mutex);
                ++tally.connection_losses;
                return std::nullopt;
            }
            tally.count(method, *reply);
            return reply;
        };
        auto registered = call("user.register", {{"username", name}, {"password", password}});
        if (!registered) return;
        // Only a reply with a result reaches the list below. A registration cut off by the kill
        // before its answer arrived is therefore never expected to survive the restart.
        if (!registered->contains("result")) continue;
        {
            std::lock_guard lock(tally.mutex);
            tally.registered.emplace_back(name, password);
        }
        // The flag is read before each further call, so after the stop a client finishes at most
        // the call it is in, not the whole round.
        if (stop.load()) return;
        auto login = call("user.login", {{"username", name}, {"password", password}});
        if (!login) return;
        if (!login->contains("result")) continue;
        // Refers into login, which lives until the end of the round. A token that is absent
        // becomes an empty string and is sent as such.
        const json& auth = (*login)["result"];
        const std::string capability = auth.value("capability_token", "");
        const std::string session = auth.value("session_token", "");
        if (stop.load()) return;
        if (!call("user.set_preference",
                  {{"capability", capability}, {"key", "theme"}, {"value", round}})) {
            return;
        }
        if (stop.load()) return;
        if (!call("user.get_preference", {{"capability", capability}, {"key", "theme"}})) return;
        if (stop.load()) return;
        if (!call("user.logout", {{"session_token", session}})) return;
    }
}

// Signs every answered registration in against the restarted service, on a few
// connections at once; the names of those that fail.
std::vector<std::string> check_registrations(
    std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& registered) {
    constexpr std::size_t kCheckers = 8;
    std::mutex mutex;
    std::vector<std::string> lost;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> checkers;
    for (std::size_t c = 0; c < kCheckers; ++c) {
        checkers.emplace_back([&] {
            Client client;
            const bool connected = client.connect(port);
            // Each thread claims the next index with an atomic increment, so every name is tried
            // exactly once whichever thread is faster. The list is only read here and needs no
            // lock.
            for (std::size_t i = next++; i < registered.size(); i = next++) {
                const auto& [name, password] = registered[i];
                std::optional<json> reply;
                // A checker that could not connect still claims names and reports them as lost, so
                // an unreachable service cannot pass as a clean result.
                if (connected) {
                    reply = client.call("user.login", {{"username", name}, {"password", password}});
                }
                if (!reply || !reply->contains("result")) {
                    std::lock_guard lock(mutex);
                    lost.push_back(name);
                }
            }
        });
    }
    for (auto& t : checkers) t.join();
    return lost;
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments are checked before a folder or process is made. SIGPIPE is then ignored so
    // that writing to a connection accountd has dropped returns an error to call() instead of
    // ending this program.
    const Options o = parse_options(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    std::error_code ec;
    std::string dir = o.keep;
    if (dir.empty()) {
        // mkdtemp replaces the six X characters in this string, so pattern holds the real folder
        // name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "accountd-load-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) usage("cannot make a temporary folder");
        dir = pattern;
    } else {
        std::filesystem::create_directories(dir, ec);
    }
    // Made absolute before chdir below, since a relative program path would no longer resolve from
    // the new directory.
    const std::string accountd = std::filesystem::absolute(o.accountd).string();
    const std::string capability = std::filesystem::absolute(o.capability).string();
    // accountd reads accountd.toml from its working directory, which is this one.
    if (::chdir(dir.c_str()) != 0) usage("cannot enter " + dir);
    // Written after chdir and before accountd starts, because the relative name must land in the
    // directory that accountd inherits.
    if (o.cheap_hashes) {
        std::ofstream("accountd.toml")
            << "[auth]\nargon2_memory_kib = 64\nargon2_passes = 1\nargon2_lanes = 1\n";
    }
    Options run = o;
    run.accountd = accountd;

    zorvan::ChildLaunch fake;
    fake.argv = {capability, "--port", "0"};
    fake.search_path = false;
    fake.stdout_path = dir + "/capability.log";
    fake.stderr_path = dir + "/capability-errors.log";
    auto fake_child = zorvan::ChildProcess::spawn(fake);
    if (!fake_child) usage("cannot start the capability stand-in: " + fake_child.error());
    std::string fake_text;
    auto endpoint = wait_in_file(dir + "/capability.log",
                                 std::regex(R"(listening on (ws://127\.0\.0\.1:[0-9]+/ws))"),
                                 *fake_child, fake_text);
    if (!endpoint) usage("the capability stand-in did not start: " + fake_text);
    const std::string capability_url = (*endpoint)[1];

    auto service = start_accountd(run, dir, capability_url, 1);
    if (!service) return 1;

    Tally tally;
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::thread> threads;
    // All clients exist before the first thread starts, so the vector does not grow while threads
    // index it. They are held by pointer because a Client contains a mutex and cannot be moved.
    for (int i = 0; i < o.connections; ++i) clients.push_back(std::make_unique<Client>());
    const auto began = SteadyClock::now();
    for (int i = 0; i < o.connections; ++i) {
        // The index and port are captured by value: i changes with the next pass of the loop, and
        // the thread may start later than that.
        threads.emplace_back([&, i, port = service->port] {
            client_loop(i, port, *clients[static_cast<std::size_t>(i)], stop, tally);
            ++finished;
        });
    }
    const auto end = began + std::chrono::seconds(o.seconds);
    bool killed = false;
    // A kill also ends the load: with --seconds 60 --kill-after 20 the clients stop at 20 seconds,
    // and the rest of the minute is not used.
    if (o.kill_after) {
        std::this_thread::sleep_until(began + std::chrono::seconds(*o.kill_after));
        service->child.signal(SIGKILL);
        (void)service->child.wait(30s);
        killed = true;
    } else {
        std::this_thread::sleep_until(end);
    }
    stop.store(true);
    // Taken before the grace period, so waiting for the last replies does not lengthen the time
    // that the rate is divided by: 12000 calls in 60 seconds print as 200 calls/s.
    const auto stopped = SteadyClock::now();
    // The calls in flight get a moment to finish; then their connections are cut.
    const auto cut_at = SteadyClock::now() + kReplyGrace;
    while (finished.load() < o.connections && SteadyClock::now() < cut_at) {
        std::this_thread::sleep_for(20ms);
    }
    for (auto& c : clients) c->cut_off();
    // After the joins no thread touches the tally, so the report below reads it without locking.
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(stopped - began).count();

    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
    std::printf("connections %d, %.1f s%s\n", o.connections, elapsed,
                killed ? ", accountd killed with SIGKILL at the end" : "");
    for (const std::string& method : kMethods) {
        // operator[] adds a zero for a method that was never called, so each method gets a row
        // even when the load ended early.
        calls += tally.calls[method];
        failures += tally.failures[method];
        std::printf("  %-22s %8llu calls %6llu failed\n", method.c_str(),
                    static_cast<unsigned long long>(tally.calls[method]),
                    static_cast<unsigned long long>(tally.failures[method]));
    }
    std::printf("  all                    %8llu calls %6llu failed, %.0f calls/s\n",
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(failures),
                static_cast<double>(calls) / elapsed);
    for (const auto& [text, count] : tally.failure_texts) {
        std::printf("  failure x%llu: %s\n", static_cast<unsigned long long>(count), text.c_str());
    }
    // Left out after a kill, where losing the connections is expected.
    if (!killed && tally.connection_losses > 0) {
        std::printf("  connections lost or cut off: %llu\n",
                    static_cast<unsigned long long>(tally.connection_losses));
    }

    int status = failures == 0 ? 0 : 1;
    if (killed) {
        // Takes a fresh port, so the checks must use again->port and not the first service's.
        auto again = start_accountd(run, dir, capability_url, 2);
        if (!again) return 1;
        auto lost = check_registrations(again->port, tally.registered);
        std::printf("after restart: %zu answered registrations, %zu cannot sign in\n",
                    tally.registered.size(), lost.size());
        for (std::size_t i = 0; i < lost.size() && i < 10; ++i) {
            std::printf("  lost: %s\n", lost[i].c_str());
        }
        if (!lost.empty()) status = 1;
        again->stop();
    } else {
        service->stop();
    }
    fake_child->terminate(10s);
    // The working directory is inside the folder to be removed, so the process leaves it first.
    // With --keep, the database and logs stay for inspection.
    if (o.keep.empty()) {
        (void)::chdir("/");
        std::filesystem::remove_all(dir, ec);
    }
    return status;
}
