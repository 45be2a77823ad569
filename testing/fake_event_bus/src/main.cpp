// fake-event-bus [--port N] [--auth-token T] [--capability C]: the stand-in event bus on
// 127.0.0.1, port 8105 unless told otherwise, until SIGINT or SIGTERM.

#include <cstdio>
#include <string_view>

#include "zorvan/common/logging.hpp"
#include "zorvan/testing/fake_event_bus.hpp"
#include "zorvan/testing/service_program.hpp"

// Options are filled from the whole command line before anything is served, so a bad flag or port
// returns 2 with no listener started. Otherwise the exit status is whatever serve_until_stopped
// returns.
int main(int argc, char** argv) {
    using zorvan::testing::FakeEventBus;
    constexpr const char* kProgram = "fake-event-bus";
    zorvan::log::init("info");
    FakeEventBus::Options options;
    options.port = FakeEventBus::kDefaultPort;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // The i + 1 < argc test sends a flag with no value after it, such as a lone --port, to the
        // usage branch. ++i then consumes the value, so the loop does not read it as a flag.
        if (arg == "--port" && i + 1 < argc) {
            if (!zorvan::testing::parse_port(kProgram, argv[++i], options.port)) return 2;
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
    return zorvan::testing::serve_until_stopped<FakeEventBus>(kProgram, options,
                                                              [](FakeEventBus&) {});
}
