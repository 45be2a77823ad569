// fake-speech-service [--port N]: the stand-in speech service on 127.0.0.1, port 8131
// unless told otherwise, until SIGINT or SIGTERM. Each utterance is printed.

#include <cstdio>
#include <string>
#include <string_view>

#include "zorvan/common/logging.hpp"
#include "zorvan/testing/fake_speech_service.hpp"
#include "zorvan/testing/service_program.hpp"

int main(int argc, char** argv) {
    using zorvan::testing::FakeSpeechService;
    // Exit codes: 2 for a bad command line, otherwise what serve_until_stopped returns, 0 after a
    // signal or 1 when the service cannot start.
    constexpr const char* kProgram = "fake-speech-service";
    zorvan::log::init("info");
    std::uint16_t port = FakeSpeechService::kDefaultPort;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A trailing --port without a value fails the second test and gets the usage text, so
        // argv[++i] never reads past the last argument.
        if (arg == "--port" && i + 1 < argc) {
            if (!zorvan::testing::parse_port(kProgram, argv[++i], port)) return 2;
        } else {
            std::fprintf(stderr, "usage: fake-speech-service [--port N]\n");
            return 2;
        }
    }
    return zorvan::testing::serve_until_stopped<FakeSpeechService>(
        kProgram, port, [](FakeSpeechService& service) {
            service.on_speak([](const std::string& text, const std::string& language) {
                std::printf("speak [%s]: %s\n", language.c_str(), text.c_str());
                // Stdout is fully buffered when it is a pipe or a file; without the flush a
                // watching process would see utterances late.
                std::fflush(stdout);
            });
        });
}
