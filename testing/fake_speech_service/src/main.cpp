// fake-speech-service [--port N]: the stand-in speech service on 127.0.0.1, port 8131
// unless told otherwise, until SIGINT or SIGTERM. Each utterance is printed.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "zorvan/common/logging.hpp"
#include "zorvan/testing/fake_speech_service.hpp"

int main(int argc, char** argv) {
    zorvan::log::init("info");
    unsigned long port = zorvan::testing::FakeSpeechService::kDefaultPort;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || port > 65535) {
                std::fprintf(stderr, "fake-speech-service: invalid port %s\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: fake-speech-service [--port N]\n");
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
        zorvan::testing::FakeSpeechService service(static_cast<std::uint16_t>(port));
        service.on_speak([](const std::string& text, const std::string& language) {
            std::printf("speak [%s]: %s\n", language.c_str(), text.c_str());
            std::fflush(stdout);
        });
        std::printf("fake-speech-service listening on %s\n", service.endpoint().c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-speech-service: %s\n", e.what());
        return 1;
    }
    return 0;
}
