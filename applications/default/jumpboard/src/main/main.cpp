#include <cstdio>
#include <exception>

#include "main/checkers_app.hpp"
#include "main/panic_log.hpp"
#include "zorvan/common/logging.hpp"

int main() {
    jumpboard::install_panic_hook();
    // Only SPDLOG_LEVEL decides what is logged; without it only errors are written.
    zorvan::log::init("error");
    auto result = jumpboard::run_checkers_app();
    if (!result) {
        std::fprintf(stderr, "Error: \"%s\"\n", result.error().c_str());
        return 1;
    }
    return 0;
}
