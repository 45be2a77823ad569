#pragma once
// Window mode: the guest's frames in an SDL window, the window's input sent to the guest.

#include <string>

#include "devhost/host.hpp"
#include "zorvan/common/result.hpp"

#ifdef DEVHOST_HAVE_SDL
#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "devhost/window_fit.hpp"
#include "sdl_input.hpp"
#endif

namespace devhost {

#ifdef DEVHOST_HAVE_SDL
// Fails with a clear message when there is no display to open a window on.
zorvan::Result<void, std::string> window_mode_available();
// Runs until the window is closed and the guest has ended; false when something failed.
bool run_window(Host& host);

// The window of a started guest, titled with the guest's name. It shows the guest's
// newest frame at 1:1, only once a new one arrived and at most once per display refresh,
// and only when its pixels differ from those shown; the window's input goes to the guest
// as soon as it is read.
class HostWindow {
  public:
    using Clock = std::chrono::steady_clock;

    explicit HostWindow(Host& host);
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    bool open();
    // One turn: the guest's messages, the window's size following the guest's ring where
    // WindowFit says so, the newest frame when one is due, then the window's events
    // (waiting for them at most 4 ms, and no longer than until a waiting frame is due).
    // Once the guest has ended (or was stopped), whether it ended well.
    std::optional<bool> turn();
    // Turns until the guest has ended.
    bool run();

    SDL_Window* sdl_window() const { return window_; }
    // How often the window took the newest frame, and how often that frame differed
    // from the one shown and was shown.
    std::uint64_t frames_taken() const { return frames_taken_; }
    std::uint64_t frames_shown() const { return frames_shown_; }
    Clock::duration refresh_interval() const { return refresh_; }

  private:
    Clock::time_point begin_close();
    void warn(const Result<void, std::string>& sent);
    void send(const ipc::HidEvent& event);
    float logical(Sint32 pixels) const;
    void log_size();
    void follow_surfaces();
    void follow_display();
    void draw();
    bool keep_if_new(const SurfaceView& view);
    void present();
    bool handle(const SDL_Event& e);
    bool handle_window(const SDL_WindowEvent& w);

    Host& host_;
    bool initialized_ = false;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    std::uint32_t texture_width_ = 0;
    std::uint32_t texture_height_ = 0;
    std::uint64_t shown_frames_ = 0;  // the host's count of presented frames when last shown
    std::uint64_t frames_taken_ = 0;
    std::uint64_t frames_shown_ = 0;
    std::vector<std::uint8_t> kept_;  // the pixels shown, rows packed
    std::uint32_t kept_width_ = 0;
    std::uint32_t kept_height_ = 0;
    Clock::duration refresh_ = std::chrono::microseconds(16'667);
    Clock::time_point next_show_{};
    std::optional<Clock::time_point> close_deadline_;
    WindowFit fit_;
    SdlInput input_;
    bool send_failed_ = false;
};
#else
inline zorvan::Result<void, std::string> window_mode_available() {
    return zorvan::unexpected(std::string("window mode is not available: built without SDL2"));
}
inline bool run_window(Host&) {
    return false;
}
#endif

}  // namespace devhost
