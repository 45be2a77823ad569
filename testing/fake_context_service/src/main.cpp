// fake-context-service [--port N]: the stand-in context service on 127.0.0.1, port 8140
// unless told otherwise, until SIGINT or SIGTERM.

#include <cstdio>
#include <string_view>

#include "zorvan/common/logging.hpp"
#include "zorvan/testing/fake_context_service.hpp"
#include "zorvan/testing/service_program.hpp"

// Takes an optional port from the command line and runs the service through serve_until_stopped(),
// with an empty callback as there is nothing else to set. A bad port or any other argument ends
// the program with status 2.
int main(int argc, char** argv) {
    using zorvan::testing::FakeContextService;
    constexpr const char* kProgram = "fake-context-service";
    zorvan::log::init("info");
    std::uint16_t port = FakeContextService::kDefaultPort;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A final "--port" without a value falls through to the usage message.
        if (arg == "--port" && i + 1 < argc) {
            if (!zorvan::testing::parse_port(kProgram, argv[++i], port)) return 2;
        } else {
            std::fprintf(stderr, "usage: fake-context-service [--port N]\n");
            return 2;
        }
    }
    return zorvan::testing::serve_until_stopped<FakeContextService>(kProgram, port,
                                                                    [](FakeContextService&) {});
}
