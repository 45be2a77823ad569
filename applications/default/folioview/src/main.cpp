// folioview: the markdown and conversation viewer, a guest of the host.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "viewer.hpp"
#include "zorvan/net/runtime.hpp"

// Runs the viewer on a runtime sized by the hardware thread count, or 1 where that count is
// reported as 0. The runtime is torn down before the result is examined, and a failure of either
// goes to stderr with exit code 1.
int main(int argc, char** argv) {
    std::unique_ptr<zorvan::net::Runtime> workers;
    try {
        workers = std::make_unique<zorvan::net::Runtime>(
            std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }
    folioview::ViewerOptions options;
    options.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto result = folioview::run_viewer(workers->io_context(), std::move(options));
    workers.reset();
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
