// plugbay: the integrations manager, a guest of the host.

#include <cstdio>

#include "main/program.hpp"

int main() {
    auto result = plugbay::run_integrations_app();
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
