// A listener under a low limit on open descriptors, for the listener's tests: it lowers
// its own soft limit to what it has open now and a few more, prints "port <n>" once it
// listens, and serves echoing WebSocket connections until it is ended.
//
// With an error number as its argument, the accept that refuses a connection once
// descriptors have run out fails with that error from SIGUSR2 on ("injecting" once told,
// "injected" at the first such failure). SIGUSR1 prints "reserve accepts <n>": how often
// that accept has been tried.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zorvan/common/logging.hpp"
#include "zorvan/net/descriptor_limit.hpp"
#include "zorvan/net/listener.hpp"
#include "zorvan/testing/sanitizer_symbols.hpp"

namespace {

// Room left above what is open at start: the runtime and the listener take a few.
constexpr rlim_t kRoom = 32;

std::atomic<unsigned long> reserve_accepts{0};
std::atomic<bool> injecting{false};
std::atomic<bool> told_injected{false};
int injected_error = 0;

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int reserve_accept(int listening) {
    reserve_accepts.fetch_add(1);
    if (!injecting.load()) return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!told_injected.exchange(true)) say("injected");
    errno = injected_error;
    return -1;
}

boost::asio::awaitable<void> echo_until_gone(zorvan::net::ServerConnection connection) {
    for (;;) {
        auto in = co_await connection.read();
        if (in.kind != zorvan::net::WsIncoming::Kind::Text) co_return;
        if (!(co_await connection.send_text(in.data))) co_return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) injected_error = std::atoi(argv[1]);
    // Taken by this thread alone: the listener's threads start with them blocked.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGUSR1);
    sigaddset(&controls, SIGUSR2);
    if (::pthread_sigmask(SIG_BLOCK, &controls, nullptr) != 0) return 2;

    zorvan::testing::read_sanitizer_symbols();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    limit.rlim_cur = static_cast<rlim_t>(zorvan::net::open_descriptors()) + kRoom;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;

    zorvan::log::init_fixed("info");
    zorvan::net::Listener::Options options;
    options.threads = 2;
    options.on_accept_failure = [](const std::string& reason) {
        zorvan::log::get("descriptor_limit_child")->error("Accept failed: {}", reason);
    };
    options.reserve_accept = reserve_accept;
    auto started = zorvan::net::Listener::start(options);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    auto listener = std::move(started).value();
    listener->route_websocket("*", echo_until_gone);
    // Logged before the descriptors run out: a sanitizer's first check of a type needs
    // descriptors of its own.
    zorvan::log::get("descriptor_limit_child")->info("Listening on port {}", listener->port());
    std::printf("port %u\n", static_cast<unsigned>(listener->port()));
    std::fflush(stdout);
    for (;;) {
        int signal = 0;
        if (::sigwait(&controls, &signal) != 0) continue;
        if (signal == SIGUSR2 && injected_error != 0) {
            injecting.store(true);
            say("injecting");
        } else if (signal == SIGUSR1) {
            std::printf("reserve accepts %lu\n", reserve_accepts.load());
            std::fflush(stdout);
        }
    }
}
