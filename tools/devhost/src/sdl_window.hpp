#pragma once
// Window mode: the guest's frames in an SDL window, the window's input sent to the guest.

#include <string>

#include "devhost/host.hpp"
#include "zorvan/common/result.hpp"

namespace devhost {

#ifdef DEVHOST_HAVE_SDL
// Fails with a clear message when there is no display to open a window on.
zorvan::Result<void, std::string> window_mode_available();
// Runs until the window is closed and the guest has ended; false when something failed.
bool run_window(Host& host);
#else
inline zorvan::Result<void, std::string> window_mode_available() {
    return zorvan::unexpected(std::string("window mode is not available: built without SDL2"));
}
inline bool run_window(Host&) {
    return false;
}
#endif

}  // namespace devhost
