/*
 * Parses a decimal port and waits for a stop signal with sigwait, which needs the signals blocked
 * in every thread: the constructor blocks them, and threads started later inherit that mask.
 */
#include "zorvan/testing/service_program.hpp"

#include <pthread.h>

#include <cstdlib>

namespace zorvan::testing {

bool parse_port(const char* program, const char* text, std::uint16_t& port) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // Trailing text, as in 80x, leaves end short of the terminator.
    if (end == nullptr || *end != '\0' || value > 65535) {
        std::fprintf(stderr, "%s: invalid port %s\n", program, text);
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

StopSignals::StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::wait() {
    int received = 0;
    sigwait(&signals_, &received);
}

}  // namespace zorvan::testing
