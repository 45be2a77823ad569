// taskloom: workflows of AI automation steps, edited and run in a window of the host.

#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "app/workflows_app.hpp"
#include "zorvan/net/runtime.hpp"

int main() {
    std::unique_ptr<zorvan::net::Runtime> runtime;
    try {
        runtime = std::make_unique<zorvan::net::Runtime>(std::thread::hardware_concurrency());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }
    auto result = taskloom::run_workflows_app(runtime);
    runtime.reset();
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().detailed().c_str());
        return 1;
    }
    return 0;
}
