// fake-credential-manager [--port N] [--service-token T] [--without-retrieve-or-generate]:
// the stand-in credential manager on 127.0.0.1, port 8010 unless told otherwise, until
// SIGINT or SIGTERM. Credentials live in memory only.

#include <cstdio>
#include <string>
#include <string_view>

#include "zorvan/common/logging.hpp"
#include "zorvan/testing/fake_credential_manager.hpp"
#include "zorvan/testing/service_program.hpp"

// Exits with 2 for a bad command line, otherwise with whatever serve_until_stopped returns.
int main(int argc, char** argv) {
    using zorvan::testing::FakeCredentialManager;
    constexpr const char* kProgram = "fake-credential-manager";
    zorvan::log::init("info");
    std::uint16_t port = FakeCredentialManager::kDefaultPort;
    std::string service_token;
    bool combined = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Testing i + 1 < argc first sends a trailing --port without a value to the usage branch
        // instead of reading past the arguments. The ++i consumes the value, so the loop does not
        // take it for an option of its own.
        if (arg == "--port" && i + 1 < argc) {
            if (!zorvan::testing::parse_port(kProgram, argv[++i], port)) return 2;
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
    // main never builds the service itself: the callback applies the parsed settings to the
    // instance it is handed.
    return zorvan::testing::serve_until_stopped<FakeCredentialManager>(
        kProgram, port, [&](FakeCredentialManager& service) {
            // Giving an empty token is the same as leaving the option out: the service keeps its
            // own setting.
            if (!service_token.empty()) service.set_service_token(service_token);
            service.set_supports_retrieve_or_generate(combined);
        });
}
