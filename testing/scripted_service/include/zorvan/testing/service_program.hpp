#pragma once
// What the stand-in service programs share: reading --port and serving until SIGINT
// or SIGTERM.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>

namespace zorvan::testing {

// Reads a port number into port; false (after saying so on stderr) when it is not one.
bool parse_port(const char* program, const char* text, std::uint16_t& port);

// SIGINT and SIGTERM, blocked from construction on, so that only wait() sees them:
// construct it before any thread starts.
class StopSignals {
  public:
    StopSignals();
    void wait();

  private:
    sigset_t signals_;
};

// Runs Service(config), set up by setup(service), until SIGINT or SIGTERM: 0, or 1
// (said on stderr) when it cannot start.
template <typename Service, typename Config, typename Setup>
int serve_until_stopped(const char* program, const Config& config, Setup&& setup) {
    StopSignals signals;
    try {
        Service service(config);
        setup(service);
        std::printf("%s listening on %s\n", program, service.endpoint().c_str());
        std::fflush(stdout);
        signals.wait();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
    return 0;
}

}  // namespace zorvan::testing
