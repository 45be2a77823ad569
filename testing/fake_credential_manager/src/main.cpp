// fake-credential-manager [--port N] [--service-token T] [--without-retrieve-or-generate]:
// the stand-in credential manager on 127.0.0.1, port 8010 unless told otherwise, until
// SIGINT or SIGTERM. Credentials live in memory only.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "zorvan/common/logging.hpp"
#include "zorvan/testing/fake_credential_manager.hpp"

int main(int argc, char** argv) {
    zorvan::log::init("info");
    unsigned long port = zorvan::testing::FakeCredentialManager::kDefaultPort;
    std::string service_token;
    bool combined = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || port > 65535) {
                std::fprintf(stderr, "fake-credential-manager: invalid port %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--service-token" && i + 1 < argc) {
            service_token = argv[++i];
        } else if (arg == "--without-retrieve-or-generate") {
            combined = false;
        } else {
            std::fprintf(stderr,
                         "usage: fake-credential-manager [--port N] [--service-token T] "
                         "[--without-retrieve-or-generate]\n");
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
        zorvan::testing::FakeCredentialManager service(static_cast<std::uint16_t>(port));
        if (!service_token.empty()) service.set_service_token(service_token);
        service.set_supports_retrieve_or_generate(combined);
        std::printf("fake-credential-manager listening on %s\n", service.endpoint().c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-credential-manager: %s\n", e.what());
        return 1;
    }
    return 0;
}
