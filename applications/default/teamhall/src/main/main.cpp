// teamhall: the crew of directives and roles, kept in the local MCP tool service and
// edited in a window of the host.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "main/crew_app.hpp"
#include "zorvan/net/runtime.hpp"

int main() {
    std::unique_ptr<zorvan::net::Runtime> runtime;
    try {
        runtime = std::make_unique<zorvan::net::Runtime>(std::thread::hardware_concurrency());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }
    auto result = teamhall::run_crew_app(*runtime);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
