// fake-event-bus [--port N] [--auth-token T] [--capability C]: the stand-in event bus on
// 127.0.0.1, port 8105 unless told otherwise, until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "zorvan/common/logging.hpp"
#include "zorvan/testing/fake_event_bus.hpp"

int main(int argc, char** argv) {
    zorvan::log::init("info");
    zorvan::testing::FakeEventBus::Options options;
    options.port = zorvan::testing::FakeEventBus::kDefaultPort;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            unsigned long port = std::strtoul(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || port > 65535) {
                std::fprintf(stderr, "fake-event-bus: invalid port %s\n", argv[i]);
                return 2;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--auth-token" && i + 1 < argc) {
            options.auth_token = argv[++i];
        } else if (arg == "--capability" && i + 1 < argc) {
            options.capability_token = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: fake-event-bus [--port N] [--auth-token T] [--capability C]\n");
            return 2;
        }
    }
    // Blocked before the bus's threads start, so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        zorvan::testing::FakeEventBus bus(options);
        std::printf("fake-event-bus listening on %s\n", bus.endpoint().c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-event-bus: %s\n", e.what());
        return 1;
    }
    return 0;
}
