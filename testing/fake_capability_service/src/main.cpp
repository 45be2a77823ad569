// fake-capability-service [--port N] [--admin-token T] [--deny-unknown]: the stand-in
// capability service on 127.0.0.1, port 8002 unless told otherwise, path /ws, until
// SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "zorvan/common/logging.hpp"
#include "zorvan/testing/fake_capability_service.hpp"

int main(int argc, char** argv) {
    zorvan::log::init("info");
    unsigned long port = zorvan::testing::FakeCapabilityService::kDefaultPort;
    std::string admin_token;
    bool deny_unknown = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || port > 65535) {
                std::fprintf(stderr, "fake-capability-service: invalid port %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--admin-token" && i + 1 < argc) {
            admin_token = argv[++i];
        } else if (arg == "--deny-unknown") {
            deny_unknown = true;
        } else {
            std::fprintf(
                stderr,
                "usage: fake-capability-service [--port N] [--admin-token T] [--deny-unknown]\n");
            return 2;
        }
    }
    // Blocked before the service's threads start, so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        zorvan::testing::FakeCapabilityService service(static_cast<std::uint16_t>(port));
        if (!admin_token.empty()) service.set_admin_token(admin_token);
        if (deny_unknown) service.set_default_verdict(false);
        std::printf("fake-capability-service listening on %s\n", service.endpoint().c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-capability-service: %s\n", e.what());
        return 1;
    }
    return 0;
}
