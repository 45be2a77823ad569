#include "sdl_window.hpp"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "devhost/input_events.hpp"
#include "devhost/window_fit.hpp"
#include "ipc/window_size.hpp"
#include "zorvan/common/logging.hpp"

namespace devhost {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("devhost::window");
    return log;
}

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// The guest's messages are read between two waits for the window's events.
constexpr int kEventWaitMs = 4;

}  // namespace

HostWindow::HostWindow(Host& host) : host_(host) {}

HostWindow::~HostWindow() {
    if (texture_) SDL_DestroyTexture(texture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    if (initialized_) SDL_Quit();
}

bool HostWindow::open() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        logger()->error("Cannot initialise SDL: {}", SDL_GetError());
        return false;
    }
    initialized_ = true;
    // The size of the surfaces the guest announced, when it has; else the host's.
    WindowSize size{zorvan::framework::scale_up(host_.width(), host_.scale()),
                    zorvan::framework::scale_up(host_.height(), host_.scale())};
    if (auto fitted = fit_.follow(host_)) size = *fitted;
    window_ = SDL_CreateWindow(host_.window_title().c_str(), SDL_WINDOWPOS_UNDEFINED,
                               SDL_WINDOWPOS_UNDEFINED, static_cast<int>(size.width),
                               static_cast<int>(size.height), SDL_WINDOW_RESIZABLE);
    if (window_ == nullptr) {
        logger()->error("Cannot open a window: {}", SDL_GetError());
        return false;
    }
    renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (renderer_ == nullptr) {
        logger()->error("Cannot create a renderer: {}", SDL_GetError());
        return false;
    }
    SDL_StartTextInput();
    follow_display();
    log_size();
    return true;
}

std::optional<bool> HostWindow::turn() {
    // The guest's messages (also of a guest the host did not start, as in tests); then
    // whether it has ended, and well.
    (void)host_.poll();
    if (auto ended = host_.wait_exit(Millis(0)); ended) return ended->success();
    if (interrupt_requested() && !close_deadline_) close_deadline_ = begin_close();
    if (close_deadline_ && Clock::now() > *close_deadline_) {
        logger()->warn("The guest did not end after the window closed; stopping it");
        host_.kill_guest();
        return false;
    }
    follow_surfaces();
    // A guest presents a frame every turn of its loop, far more often than a display
    // shows one: only the newest is shown, once per refresh.
    auto now = Clock::now();
    const bool frame_waiting = host_.frames_presented() != shown_frames_;
    if (frame_waiting && now >= next_show_) {
        draw();
        next_show_ = now + refresh_;
    }
    int wait_ms = kEventWaitMs;
    if (host_.frames_presented() != shown_frames_) {
        const auto until_due = std::chrono::ceil<std::chrono::milliseconds>(next_show_ - now);
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(until_due.count(), 0, kEventWaitMs));
    }
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, wait_ms) != 0) {
        do {
            if (handle(event) && !close_deadline_) close_deadline_ = begin_close();
        } while (SDL_PollEvent(&event) != 0);
        for (const auto& held : input_.flush()) send(held);
    }
    return std::nullopt;
}

bool HostWindow::run() {
    for (;;) {
        if (auto ended = turn()) return *ended;
    }
}

HostWindow::Clock::time_point HostWindow::begin_close() {
    logger()->info("Window closed; asking the guest to close");
    if (host_.connected()) warn(host_.close_window());
    return Clock::now() + host_.options().timeout;
}

void HostWindow::warn(const Result<void, std::string>& sent) {
    if (!sent && !send_failed_) {
        send_failed_ = true;
        logger()->warn("{}", sent.error());
    }
}

void HostWindow::send(const ipc::HidEvent& event) {
    if (host_.connected()) warn(host_.send_input(event));
}

// Window pixels are surface pixels; the host speaks logical units.
float HostWindow::logical(Sint32 pixels) const {
    return static_cast<float>(pixels) / host_.scale();
}

void HostWindow::log_size() {
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    logger()->info("Window size {}x{}", w, h);
}

// The display's refresh rate paces the frames shown; 60 Hz when it reports none.
void HostWindow::follow_display() {
    SDL_DisplayMode mode;
    int hz = 60;
    if (SDL_GetWindowDisplayMode(window_, &mode) == 0 && mode.refresh_rate > 0) {
        hz = mode.refresh_rate;
    }
    refresh_ = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / hz;
}

// A new ring the window follows (see WindowFit: not one that answers an older resize
// than the person's last): the window takes its size, so every frame is shown at 1:1.
void HostWindow::follow_surfaces() {
    auto size = fit_.follow(host_);
    if (!size) return;
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    if (static_cast<std::uint32_t>(w) == size->width &&
        static_cast<std::uint32_t>(h) == size->height) {
        return;
    }
    SDL_SetWindowSize(window_, static_cast<int>(size->width), static_cast<int>(size->height));
    log_size();
}

void HostWindow::draw() {
    shown_frames_ = host_.frames_presented();
    ++frames_taken_;
    auto view = host_.presented_surface();
    if (!view || !keep_if_new(*view)) return;
    if (texture_ == nullptr || texture_width_ != view->width || texture_height_ != view->height) {
        if (texture_) SDL_DestroyTexture(texture_);
        // ARGB8888 is B,G,R,A in memory on little-endian machines: the surface as it is.
        texture_ =
            SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                              static_cast<int>(view->width), static_cast<int>(view->height));
        if (texture_ == nullptr) {
            logger()->error("Cannot create a texture: {}", SDL_GetError());
            return;
        }
        texture_width_ = view->width;
        texture_height_ = view->height;
    }
    SDL_UpdateTexture(texture_, nullptr, kept_.data(), static_cast<int>(view->width * 4));
    present();
    ++frames_shown_;
}

// An idle guest presents the same pixels again and again: uploading and presenting each
// would cost far more than comparing them with the frame shown.
bool HostWindow::keep_if_new(const SurfaceView& view) {
    const std::size_t row = static_cast<std::size_t>(view.width) * 4;
    const std::size_t bytes = row * view.height;
    bool same = kept_width_ == view.width && kept_height_ == view.height && kept_.size() == bytes;
    for (std::uint32_t y = 0; same && y < view.height; ++y) {
        same =
            std::memcmp(kept_.data() + y * row, view.data + std::size_t(y) * view.stride, row) == 0;
    }
    if (same) return false;
    kept_.resize(bytes);
    for (std::uint32_t y = 0; y < view.height; ++y) {
        std::memcpy(kept_.data() + y * row, view.data + std::size_t(y) * view.stride, row);
    }
    kept_width_ = view.width;
    kept_height_ = view.height;
    return true;
}

void HostWindow::present() {
    SDL_RenderClear(renderer_);
    if (texture_) {
        // At 1:1 in the top left corner, never stretched to the window.
        SDL_Rect at{0, 0, static_cast<int>(texture_width_), static_cast<int>(texture_height_)};
        SDL_RenderCopy(renderer_, texture_, nullptr, &at);
    }
    SDL_RenderPresent(renderer_);
}

// True when the user closed the window.
bool HostWindow::handle(const SDL_Event& e) {
    switch (e.type) {
        case SDL_QUIT:
            return true;
        case SDL_WINDOWEVENT:
            return handle_window(e.window);
        default:
            for (const auto& event : input_.take(e, host_.scale(), SDL_GetModState())) {
                send(event);
            }
            return false;
    }
}

bool HostWindow::handle_window(const SDL_WindowEvent& w) {
    switch (w.event) {
        case SDL_WINDOWEVENT_CLOSE:
            return true;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            // The guest is asked for the window's size; a guest that keeps its own
            // announces nothing new and the frame stays at 1:1 in the corner. Until the
            // guest has handled this resize, no ring moves the window.
            if (w.data1 > 0 && w.data2 > 0 && host_.connected()) {
                const auto width = static_cast<std::uint32_t>(logical(w.data1) + 0.5f);
                const auto height = static_cast<std::uint32_t>(logical(w.data2) + 0.5f);
                if (width > 0 && height > 0 &&
                    (width != host_.width() || height != host_.height())) {
                    warn(fit_.resize(host_, width, height));
                }
            }
            return false;
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
            follow_display();
            return false;
        case SDL_WINDOWEVENT_EXPOSED:
            present();
            return false;
        case SDL_WINDOWEVENT_MINIMIZED:
            if (host_.connected()) warn(host_.set_visibility(false, true));
            return false;
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_SHOWN:
            if (host_.connected()) warn(host_.set_visibility(true, false));
            return false;
        case SDL_WINDOWEVENT_HIDDEN:
            if (host_.connected()) warn(host_.set_visibility(false, false));
            return false;
        default:
            return false;
    }
}

zorvan::Result<void, std::string> window_mode_available() {
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
        return zorvan::unexpected(std::string(
            "window mode needs a display, but neither DISPLAY nor WAYLAND_DISPLAY is set "
            "(use --script for a headless run)"));
    }
    return {};
}

bool run_window(Host& host) {
    HostWindow window(host);
    if (!window.open()) return false;
    return window.run();
}

}  // namespace devhost
