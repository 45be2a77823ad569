// The credential proxy stand-in as a program: every store and delete succeeds.
// Usage: fake-credential-proxy [port]   (default 8080, on 127.0.0.1)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zorvan/testing/fake_credential_proxy.hpp"

// Exits with 1 when the proxy cannot start and with 0 after a signal; returning destroys the
// proxy.
int main(int argc, char** argv) {
    zorvan::testing::FakeCredentialProxy::Options options;
    options.port = 8080;
    if (argc > 1) options.port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before start(): threads inherit the mask of their creator, and a signal delivered
    // to an unmasked one would end the process instead of reaching sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    auto proxy = zorvan::testing::FakeCredentialProxy::start(options);
    if (!proxy) {
        std::fprintf(stderr, "Error: %s\n", proxy.error().c_str());
        return 1;
    }
    std::printf("fake credential proxy on %s\n", (*proxy)->url().c_str());
    // Output to a pipe is buffered, so without the flush a parent process waiting for this line
    // would not see it while main sits in sigwait.
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
