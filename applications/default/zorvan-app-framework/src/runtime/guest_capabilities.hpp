/*
 * Builds one constant per guest application through a shared function, so they can differ only in
 * largest side, initial window size and ring size. None sets a native resolution, so
 * apply_window_size uses the initial size where there is one and otherwise keeps the size in the
 * init data.
 */
#pragma once
// The GuestCapabilities literal of each guest application.

#include "ipc/messages.hpp"

namespace zorvan::framework::capabilities {

// The largest side serves for both width and height, so 8192 allows a square of 8192 by 8192.
constexpr ipc::GuestCapabilities make(std::uint32_t max_side, std::optional<ipc::Size> initial,
                                      std::uint8_t ring_size) {
    ipc::GuestCapabilities c;
    c.flag_1 = 1;
    c.flag_2 = 0;
    c.size = {max_side, max_side};
    c.mode = ipc::HostMode::Mode0;
    c.flag_3 = 0;
    c.number = 1;
    c.selector = ipc::CapabilitySelector::Value0;
    c.native_resolution = std::nullopt;
    c.initial_window_size = initial;
    c.ring_size = ring_size;
    return c;
}

inline const ipc::GuestCapabilities kJumpboard = make(4096, std::nullopt, 1);
inline const ipc::GuestCapabilities kFolioview = make(8192, std::nullopt, 3);
inline const ipc::GuestCapabilities kPlugbay = make(8192, ipc::Size{900, 580}, 3);
inline const ipc::GuestCapabilities kTaskloom = make(8192, ipc::Size{900, 500}, 3);
inline const ipc::GuestCapabilities kTeamhall = make(8192, ipc::Size{960, 600}, 3);
inline const ipc::GuestCapabilities kScribepad = make(8192, std::nullopt, 3);

}  // namespace zorvan::framework::capabilities
