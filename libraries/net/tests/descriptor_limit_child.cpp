// A listener under a low limit on open descriptors, for the listener's tests: it lowers
// its own soft limit to what it has open now and a few more, prints "port <n>" once it
// listens, and serves echoing WebSocket connections until it is ended.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "zorvan/common/logging.hpp"
#include "zorvan/net/descriptor_limit.hpp"
#include "zorvan/net/listener.hpp"

namespace {

// Room left above what is open at start: the runtime and the listener take a few.
constexpr rlim_t kRoom = 32;

boost::asio::awaitable<void> echo_until_gone(zorvan::net::ServerConnection connection) {
    for (;;) {
        auto in = co_await connection.read();
        if (in.kind != zorvan::net::WsIncoming::Kind::Text) co_return;
        if (!(co_await connection.send_text(in.data))) co_return;
    }
}

}  // namespace

int main() {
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
    for (;;) ::pause();
}
