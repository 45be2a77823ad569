#pragma once
// The host's side of a guest's start-up in the test's own process: accept the guest, offer
// it one window "main", and (for a guest that answers at once) take its InitializeAck and
// surface announcement. The guest is made on a thread of its own while the host accepts.
// Free of the toolkit, for the window tests, the runtime tests and the benchmarks alike.

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "ipc/messages.hpp"
#include "ipc/window_size.hpp"
#include "support/test_host.hpp"

namespace zorvan::framework::testsupport {

// The window the host offers, in its logical units.
struct HostWindow {
    std::uint32_t width = 800;
    std::uint32_t height = 600;
    float scale = 1.0f;
    ipc::ColorScheme color_scheme = ipc::ColorScheme::System;
    std::optional<std::string> client_id;
};

// A window of that size at scale 1, the other choices the host's defaults.
inline HostWindow window_of_size(std::uint32_t width, std::uint32_t height) {
    HostWindow window;
    window.width = width;
    window.height = height;
    return window;
}

// The guest's first two replies: the InitializeAck, then the announced surfaces.
struct HandshakeReplies {
    ipc::GuestToHost ack;
    ipc::GuestToHost surfaces;
};

inline ipc::Initialize initialize_for(const HostWindow& window) {
    ipc::Initialize init;
    init.guest_id = ipc::GuestId::random();
    ipc::WindowConfig w;
    w.id = "main";
    w.width = window.width;
    w.height = window.height;
    w.physical_width = scale_up(window.width, window.scale);
    w.physical_height = scale_up(window.height, window.scale);
    w.scale_factor = window.scale;
    init.windows = {w};
    init.capabilities.color_scheme = window.color_scheme;
    init.capabilities.client_id = window.client_id;
    return init;
}

// Runs `make` (which connects to `host`) on its own thread, accepts it and sends the
// Initialize; with `replies`, reads the guest's two replies into it before `make` is
// waited for. Returns what `make` returned.
template <typename Make>
auto handshake(ipc::testsupport::TestHost& host, const HostWindow& window, Make make,
               HandshakeReplies* replies = nullptr) {
    auto guest = std::async(std::launch::async, std::move(make));
    host.accept_guest();
    host.send(initialize_for(window));
    if (replies != nullptr) {
        replies->ack = host.receive();
        replies->surfaces = host.receive();
    }
    return guest.get();
}

}  // namespace zorvan::framework::testsupport
