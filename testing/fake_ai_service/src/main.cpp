// fake-ai-service [--port N] [--reply TEXT] [--identity-seed FILE]: the stand-in AI
// service on 127.0.0.1, port 8121 unless told otherwise, until SIGINT or SIGTERM.

#include <cstdio>
#include <string>
#include <string_view>

#include "zorvan/common/logging.hpp"
#include "zorvan/testing/fake_ai_service.hpp"
#include "zorvan/testing/service_program.hpp"

int main(int argc, char** argv) {
    using zorvan::testing::FakeAiService;
    constexpr const char* kProgram = "fake-ai-service";
    zorvan::log::init("info");
    std::uint16_t port = FakeAiService::kDefaultPort;
    std::string reply;
    std::string identity_seed;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // An option given last, without a value, fails this test and falls through to the usage
        // message and exit code 2. With "--port 9000", i moves from 1 to 2 to read the value, and
        // the loop goes on at 3.
        if (arg == "--port" && i + 1 < argc) {
            if (!zorvan::testing::parse_port(kProgram, argv[++i], port)) return 2;
        } else if (arg == "--reply" && i + 1 < argc) {
            reply = argv[++i];
        } else if (arg == "--identity-seed" && i + 1 < argc) {
            identity_seed = argv[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: fake-ai-service [--port N] [--reply TEXT] [--identity-seed FILE]\n");
            return 2;
        }
    }
    return zorvan::testing::serve_until_stopped<FakeAiService>(
        kProgram, port, [&](FakeAiService& service) {
            // An empty --reply counts as not given, so the service keeps its built-in reply.
            if (!reply.empty()) service.set_default_reply(reply);
            // The file replaces the built-in crew entirely and is not added to it. seed_file()
            // throws if the file cannot be read or parsed.
            if (!identity_seed.empty()) service.identity().seed_file(identity_seed);
        });
}
