#include "sdl_window.hpp"

#include <SDL.h>

#include <chrono>
#include <cstdlib>

#include "devhost/input_events.hpp"
#include "devhost/window_fit.hpp"
#include "ipc/window_size.hpp"
#include "zorvan/common/logging.hpp"

namespace devhost {
namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("devhost::window");
    return log;
}

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

ipc::KeyModifiers modifiers() {
    SDL_Keymod m = SDL_GetModState();
    ipc::KeyModifiers out;
    out.shift = (m & KMOD_SHIFT) != 0;
    out.ctrl = (m & KMOD_CTRL) != 0;
    out.alt = (m & KMOD_ALT) != 0;
    out.meta = (m & KMOD_GUI) != 0;
    out.caps_lock = (m & KMOD_CAPS) != 0;
    out.num_lock = (m & KMOD_NUM) != 0;
    return out;
}

ipc::KeyCode key_code(SDL_Keycode sym) {
    using K = ipc::KeyCodeName;
    auto of = [](K k) { return ipc::KeyCode::of(k); };
    if (sym >= SDLK_a && sym <= SDLK_z) return of(static_cast<K>(sym - SDLK_a));
    if (sym >= SDLK_0 && sym <= SDLK_9) {
        return of(static_cast<K>(static_cast<int>(K::Num0) + (sym - SDLK_0)));
    }
    if (sym >= SDLK_F1 && sym <= SDLK_F12) {
        return of(static_cast<K>(static_cast<int>(K::F1) + (sym - SDLK_F1)));
    }
    switch (sym) {
        case SDLK_LEFT:
            return of(K::Left);
        case SDLK_RIGHT:
            return of(K::Right);
        case SDLK_UP:
            return of(K::Up);
        case SDLK_DOWN:
            return of(K::Down);
        case SDLK_HOME:
            return of(K::Home);
        case SDLK_END:
            return of(K::End);
        case SDLK_PAGEUP:
            return of(K::PageUp);
        case SDLK_PAGEDOWN:
            return of(K::PageDown);
        case SDLK_BACKSPACE:
            return of(K::Backspace);
        case SDLK_DELETE:
            return of(K::Delete);
        case SDLK_INSERT:
            return of(K::Insert);
        case SDLK_TAB:
            return of(K::Tab);
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            return of(K::Enter);
        case SDLK_SPACE:
            return of(K::Space);
        case SDLK_LSHIFT:
        case SDLK_RSHIFT:
            return of(K::Shift);
        case SDLK_LCTRL:
        case SDLK_RCTRL:
            return of(K::Control);
        case SDLK_LALT:
        case SDLK_RALT:
            return of(K::Alt);
        case SDLK_LGUI:
        case SDLK_RGUI:
            return of(K::Meta);
        case SDLK_CAPSLOCK:
            return of(K::CapsLock);
        case SDLK_NUMLOCKCLEAR:
            return of(K::NumLock);
        case SDLK_SCROLLLOCK:
            return of(K::ScrollLock);
        case SDLK_ESCAPE:
            return of(K::Escape);
        case SDLK_PRINTSCREEN:
            return of(K::PrintScreen);
        case SDLK_PAUSE:
            return of(K::Pause);
        case SDLK_MINUS:
            return of(K::Minus);
        case SDLK_EQUALS:
            return of(K::Equals);
        case SDLK_LEFTBRACKET:
            return of(K::LeftBracket);
        case SDLK_RIGHTBRACKET:
            return of(K::RightBracket);
        case SDLK_SEMICOLON:
            return of(K::Semicolon);
        case SDLK_QUOTE:
            return of(K::Quote);
        case SDLK_BACKSLASH:
            return of(K::Backslash);
        case SDLK_COMMA:
            return of(K::Comma);
        case SDLK_PERIOD:
            return of(K::Period);
        case SDLK_SLASH:
            return of(K::Slash);
        case SDLK_BACKQUOTE:
            return of(K::Grave);
        default:
            return ipc::KeyCode::unknown_key(static_cast<std::uint32_t>(sym));
    }
}

// Keys whose text arrives as SDL_TEXTINPUT: their KeyDown is sent from there, with the
// text, so that a key press is not typed twice.
bool produces_text(SDL_Keycode sym, const ipc::KeyModifiers& mods) {
    if (mods.ctrl || mods.alt || mods.meta) return false;
    if ((sym & SDLK_SCANCODE_MASK) != 0) return false;
    return (sym >= 0x20 && sym < 0x7f) || sym >= 0x80;
}

std::optional<ipc::MouseButton> mouse_button(Uint8 button) {
    switch (button) {
        case SDL_BUTTON_LEFT:
            return ipc::MouseButton::Left;
        case SDL_BUTTON_RIGHT:
            return ipc::MouseButton::Right;
        case SDL_BUTTON_MIDDLE:
            return ipc::MouseButton::Middle;
        case SDL_BUTTON_X1:
            return ipc::MouseButton::Back;
        case SDL_BUTTON_X2:
            return ipc::MouseButton::Forward;
        default:
            return std::nullopt;
    }
}

class Window {
  public:
    explicit Window(Host& host) : host_(host) {}
    ~Window() {
        if (texture_) SDL_DestroyTexture(texture_);
        if (renderer_) SDL_DestroyRenderer(renderer_);
        if (window_) SDL_DestroyWindow(window_);
        if (initialized_) SDL_Quit();
    }

    bool open() {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            logger()->error("Cannot initialise SDL: {}", SDL_GetError());
            return false;
        }
        initialized_ = true;
        // The size of the surfaces the guest announced, when it has; else the host's.
        WindowSize size{zorvan::framework::scale_up(host_.width(), host_.scale()),
                        zorvan::framework::scale_up(host_.height(), host_.scale())};
        if (auto fitted = fit_.follow(host_)) size = *fitted;
        window_ = SDL_CreateWindow(host_.options().window_title.c_str(), SDL_WINDOWPOS_UNDEFINED,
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
        log_size();
        return true;
    }

    bool run() {
        std::optional<Clock::time_point> close_deadline;
        for (;;) {
            // Also handles the guest's messages; succeeds only once it has ended.
            if (auto ended = host_.wait_exit(Millis(0)); ended) return ended->success();
            if (interrupt_requested() && !close_deadline) close_deadline = begin_close();
            if (close_deadline && Clock::now() > *close_deadline) {
                logger()->warn("The guest did not end after the window closed; stopping it");
                host_.kill_guest();
                return false;
            }
            if (host_.frames_presented() != shown_frames_) draw();
            SDL_Event event;
            if (SDL_WaitEventTimeout(&event, 4) != 0) {
                do {
                    if (handle(event) && !close_deadline) close_deadline = begin_close();
                } while (SDL_PollEvent(&event) != 0);
            }
        }
    }

  private:
    Clock::time_point begin_close() {
        logger()->info("Window closed; asking the guest to close");
        if (host_.connected()) warn(host_.close_window());
        return Clock::now() + host_.options().timeout;
    }

    void warn(const Result<void, std::string>& sent) {
        if (!sent && !send_failed_) {
            send_failed_ = true;
            logger()->warn("{}", sent.error());
        }
    }

    void send(const ipc::HidEvent& event) {
        if (host_.connected()) warn(host_.send_input(event));
    }

    // Window pixels are surface pixels; the host speaks logical units.
    float logical(Sint32 pixels) const { return static_cast<float>(pixels) / host_.scale(); }

    void log_size() {
        int w = 0;
        int h = 0;
        SDL_GetWindowSize(window_, &w, &h);
        logger()->info("Window size {}x{}", w, h);
    }

    // A new ring (at start-up, after a resize, or of a guest that keeps its own size):
    // the window takes its size, so every frame is shown at 1:1.
    void follow_surfaces() {
        auto size = fit_.follow(host_);
        if (!size) return;
        SDL_SetWindowSize(window_, static_cast<int>(size->width), static_cast<int>(size->height));
        log_size();
    }

    void draw() {
        follow_surfaces();
        shown_frames_ = host_.frames_presented();
        auto view = host_.presented_surface();
        if (!view) return;
        if (texture_ == nullptr || texture_width_ != view->width ||
            texture_height_ != view->height) {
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
        SDL_UpdateTexture(texture_, nullptr, view->data, static_cast<int>(view->stride));
        present();
    }

    void present() {
        SDL_RenderClear(renderer_);
        if (texture_) {
            // At 1:1 in the top left corner, never stretched to the window.
            SDL_Rect at{0, 0, static_cast<int>(texture_width_), static_cast<int>(texture_height_)};
            SDL_RenderCopy(renderer_, texture_, nullptr, &at);
        }
        SDL_RenderPresent(renderer_);
    }

    // True when the user closed the window.
    bool handle(const SDL_Event& e) {
        switch (e.type) {
            case SDL_QUIT:
                return true;
            case SDL_WINDOWEVENT:
                return handle_window(e.window);
            case SDL_MOUSEMOTION:
                pointer_x_ = logical(e.motion.x);
                pointer_y_ = logical(e.motion.y);
                send(pointer_move(pointer_x_, pointer_y_, modifiers()));
                return false;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP: {
                auto button = mouse_button(e.button.button);
                if (!button) return false;
                pointer_x_ = logical(e.button.x);
                pointer_y_ = logical(e.button.y);
                send(e.type == SDL_MOUSEBUTTONDOWN
                         ? pointer_down(pointer_x_, pointer_y_, *button, modifiers())
                         : pointer_up(pointer_x_, pointer_y_, *button, modifiers()));
                return false;
            }
            case SDL_MOUSEWHEEL: {
                float dx = e.wheel.preciseX;
                float dy = e.wheel.preciseY;
                if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
                    dx = -dx;
                    dy = -dy;
                }
                send(scroll(pointer_x_, pointer_y_, ipc::ScrollDelta::lines(dx, dy), modifiers()));
                return false;
            }
            case SDL_KEYDOWN: {
                auto mods = modifiers();
                if (produces_text(e.key.keysym.sym, mods)) return false;
                send(key_down(key_code(e.key.keysym.sym), std::nullopt, mods, e.key.repeat != 0));
                return false;
            }
            case SDL_KEYUP:
                send(key_up(key_code(e.key.keysym.sym), modifiers()));
                return false;
            case SDL_TEXTINPUT: {
                auto chars = utf8_characters(e.text.text);
                if (!chars) return false;
                auto mods = modifiers();
                for (auto& [c, bytes] : *chars) send(key_down(key_code_for_char(c), bytes, mods));
                return false;
            }
            default:
                return false;
        }
    }

    bool handle_window(const SDL_WindowEvent& w) {
        switch (w.event) {
            case SDL_WINDOWEVENT_CLOSE:
                return true;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                // The guest is asked for the window's size; a guest that keeps its own
                // announces nothing new and the frame stays at 1:1 in the corner.
                if (w.data1 > 0 && w.data2 > 0 && host_.connected()) {
                    const auto width = static_cast<std::uint32_t>(logical(w.data1) + 0.5f);
                    const auto height = static_cast<std::uint32_t>(logical(w.data2) + 0.5f);
                    if (width > 0 && height > 0 &&
                        (width != host_.width() || height != host_.height())) {
                        warn(host_.resize(width, height));
                    }
                }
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

    Host& host_;
    bool initialized_ = false;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    std::uint32_t texture_width_ = 0;
    std::uint32_t texture_height_ = 0;
    std::uint64_t shown_frames_ = 0;
    WindowFit fit_;
    float pointer_x_ = 0;
    float pointer_y_ = 0;
    bool send_failed_ = false;
};

}  // namespace

zorvan::Result<void, std::string> window_mode_available() {
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
        return zorvan::unexpected(std::string(
            "window mode needs a display, but neither DISPLAY nor WAYLAND_DISPLAY is set "
            "(use --script for a headless run)"));
    }
    return {};
}

bool run_window(Host& host) {
    Window window(host);
    if (!window.open()) return false;
    return window.run();
}

}  // namespace devhost
