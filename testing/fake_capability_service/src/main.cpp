// fake-capability-service [--port N] [--admin-token T] [--deny-unknown]: the stand-in
// capability service on 127.0.0.1, port 8002 unless told otherwise, path /ws, until
// SIGINT or SIGTERM.

#include <cstdio>
#include <string>
#include <string_view>

#include "zorvan/common/logging.hpp"
#include "zorvan/testing/fake_capability_service.hpp"
#include "zorvan/testing/service_program.hpp"

// Reads the command line into a port, an admin token and a flag, then hands over to
// serve_until_stopped(), whose callback applies the last two to the service. A bad port or an
// unknown argument ends the program with status 2 before anything is served.
int main(int argc, char** argv) {
    using zorvan::testing::FakeCapabilityService;
    constexpr const char* kProgram = "fake-capability-service";
    zorvan::log::init("info");
    std::uint16_t port = FakeCapabilityService::kDefaultPort;
    std::string admin_token;
    bool deny_unknown = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // An option given last, without its value, fails this test and ends in the usage message.
        if (arg == "--port" && i + 1 < argc) {
            if (!zorvan::testing::parse_port(kProgram, argv[++i], port)) return 2;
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
    return zorvan::testing::serve_until_stopped<FakeCapabilityService>(
        kProgram, port, [&](FakeCapabilityService& service) {
            // Without the option no token is set, and create_capability then takes any non-empty
            // admin capability.
            if (!admin_token.empty()) service.set_admin_token(admin_token);
            if (deny_unknown) service.set_default_verdict(false);
        });
}
