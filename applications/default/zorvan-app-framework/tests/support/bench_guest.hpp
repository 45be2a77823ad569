#pragma once
// A guest window in an in-process stand-in host, for window benchmarks: the handshake at a
// fixed size and scale 1, and one timed frame-loop turn. Only the guest's turn is timed;
// the host's reads of the frames happen after it. Keep one per process and never destroy
// it: the toolkit's own statics are gone by the time a static's destructor would run.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/guest_window.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_runtime.hpp"
#include "support/guest_handshake.hpp"
#include "support/test_host.hpp"

namespace zorvan::framework::testsupport {

struct BenchGuest {
    ipc::testsupport::TestHost host;
    std::optional<GuestRuntime> runtime;
    std::optional<GuestWindow> window;

    BenchGuest(const ipc::GuestCapabilities& capabilities, std::uint32_t width, std::uint32_t height) {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", host.dir().c_str(), 1);
        setenv("SPDLOG_LEVEL", "off", 1);
        HandshakeReplies replies;  // the acknowledgement and the surfaces, not looked at
        auto made = handshake(
            host, window_of_size(width, height),
            [capabilities] { return GuestRuntime::new_with_capabilities(capabilities); }, &replies);
        runtime.emplace(std::move(*made));
        window.emplace(std::move(*GuestWindow::from_runtime(*runtime)));
        window->set_pause_enabled(false);
    }

    // One turn; its time in seconds.
    double turn() {
        const auto start = std::chrono::steady_clock::now();
        (void)run_frame_turn(*runtime, *window, {}, FrameLoopOptions{false, false});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        while (host.try_receive()) {
        }
        return seconds;
    }

    void send(ipc::HidEvent event) { host.send(ipc::Input{"main", std::move(event)}); }
};

}  // namespace zorvan::framework::testsupport
