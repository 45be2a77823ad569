// scribepad: the plain-text editor with AI writing actions, a guest of the host.

#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "editor_app.hpp"
#include "zorvan/net/runtime.hpp"

int main() {
    std::unique_ptr<zorvan::net::Runtime> runtime;
    try {
        runtime = std::make_unique<zorvan::net::Runtime>(std::thread::hardware_concurrency());
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 1;
    }
    auto result = scribepad::run_editor(*runtime);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
