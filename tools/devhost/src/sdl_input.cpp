/*
 * Translates SDL events into the guest's input events, holding back the key-down of a key that
 * types until its text arrives. The free functions map SDL's key, button and modifier values,
 * while SdlInput carries state from one event to the next: the waiting key-down, whether coming
 * text is to be dropped, and the last pointer position. Events must be passed to take() in SDL's
 * order, with flush() after each batch so that no key-down stays behind.
 */
#include "sdl_input.hpp"

namespace devhost {
namespace {

// Letters, digits and F1 to F12 are mapped by their offset within a run, the rest by the switch.
// Keys with a left and a right variant share one name, as do Return and keypad Enter.
ipc::KeyCode key_code(SDL_Keycode sym) {
    using K = ipc::KeyCodeName;
    auto of = [](K k) { return ipc::KeyCode::of(k); };
    // Needs the letters of KeyCodeName to be numbered from 0 in alphabetical order: SDLK_c minus
    // SDLK_a is 2, so it becomes the name with value 2.
    if (sym >= SDLK_a && sym <= SDLK_z) return of(static_cast<K>(sym - SDLK_a));
    if (sym >= SDLK_0 && sym <= SDLK_9) {
        // Digits need only be consecutive from Num0: SDLK_7 becomes Num0 + 7.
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
            // A key without a name here keeps its SDL number, so SDLK_F13 reaches the guest as an
            // unknown key rather than being lost.
            return ipc::KeyCode::unknown_key(static_cast<std::uint32_t>(sym));
    }
}

// Keys whose characters SDL reports in an SDL_TEXTINPUT right after the key-down.
bool types_text(SDL_Keycode sym) {
    // SDL sets this bit in keycodes built from a scancode, such as arrows and function keys, which
    // have no character value of their own.
    if ((sym & SDLK_SCANCODE_MASK) != 0) return false;
    // Leaves out the control characters, such as Tab (0x09), Return (0x0d) and Escape (0x1b), and
    // Delete (0x7f). Space (0x20) and é (0xe9) pass.
    return (sym >= 0x20 && sym < 0x7f) || sym >= 0x80;
}

// Any button beyond these five gives nullopt, and take() then sends nothing for it.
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

}  // namespace

// Each of SDL's combined masks covers the left and right key, so either one sets the flag.
ipc::KeyModifiers key_modifiers(SDL_Keymod m) {
    ipc::KeyModifiers out;
    out.shift = (m & KMOD_SHIFT) != 0;
    out.ctrl = (m & KMOD_CTRL) != 0;
    out.alt = (m & KMOD_ALT) != 0;
    out.meta = (m & KMOD_GUI) != 0;
    out.caps_lock = (m & KMOD_CAPS) != 0;
    out.num_lock = (m & KMOD_NUM) != 0;
    return out;
}

// Sends the waiting key-down without text and empties the slot, so a second call adds nothing.
void SdlInput::release_pending(std::vector<ipc::HidEvent>& out) {
    if (!pending_) return;
    out.push_back(key_down(pending_->key, std::nullopt, pending_->modifiers, pending_->repeat));
    pending_.reset();
}

std::vector<ipc::HidEvent> SdlInput::flush() {
    std::vector<ipc::HidEvent> out;
    release_pending(out);
    return out;
}

std::vector<ipc::HidEvent> SdlInput::take(const SDL_Event& e, float scale, SDL_Keymod mods) {
    std::vector<ipc::HidEvent> out;
    if (e.type != SDL_TEXTINPUT) {
        // The waiting key-down must go out before anything this event adds. If a key's release
        // arrives with no text in between, the result is its key-down, then its key-up.
        release_pending(out);
        drop_text_ = false;
    }
    // The scale divides, so it must not be zero: pixel 300 at scale 2 is logical 150.
    auto logical = [scale](Sint32 pixels) { return static_cast<float>(pixels) / scale; };
    switch (e.type) {
        case SDL_MOUSEMOTION:
            // Remembered because wheel events below are placed at the last known pointer position.
            pointer_x_ = logical(e.motion.x);
            pointer_y_ = logical(e.motion.y);
            out.push_back(pointer_move(pointer_x_, pointer_y_, key_modifiers(mods)));
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            auto button = mouse_button(e.button.button);
            if (!button) break;
            pointer_x_ = logical(e.button.x);
            pointer_y_ = logical(e.button.y);
            out.push_back(e.type == SDL_MOUSEBUTTONDOWN
                              ? pointer_down(pointer_x_, pointer_y_, *button, key_modifiers(mods))
                              : pointer_up(pointer_x_, pointer_y_, *button, key_modifiers(mods)));
            break;
        }
        case SDL_MOUSEWHEEL: {
            float dx = e.wheel.preciseX;
            float dy = e.wheel.preciseY;
            // SDL reports flipped scrolling with opposite signs; negating both axes gives the
            // guest one convention, so a flipped dy of -1.5 becomes 1.5.
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
                dx = -dx;
                dy = -dy;
            }
            out.push_back(scroll(pointer_x_, pointer_y_, ipc::ScrollDelta::lines(dx, dy),
                                 key_modifiers(mods)));
            break;
        }
        case SDL_KEYDOWN: {
            // Key events carry the modifiers of their own moment, so these are used instead of
            // mods.
            const auto key_mods = key_modifiers(static_cast<SDL_Keymod>(e.key.keysym.mod));
            const bool repeat = e.key.repeat != 0;
            if (key_mods.ctrl || !types_text(e.key.keysym.sym)) {
                // With Control held, text that follows is dropped until the next event that is not
                // text.
                drop_text_ = key_mods.ctrl;
                out.push_back(key_down(key_code(e.key.keysym.sym), std::nullopt, key_mods, repeat));
            } else {
                // The slot is free here, since release_pending() ran above for this same event, so
                // no earlier key-down is overwritten.
                pending_ = PendingKey{key_code(e.key.keysym.sym), key_mods, repeat};
            }
            break;
        }
        case SDL_KEYUP:
            out.push_back(key_up(key_code(e.key.keysym.sym),
                                 key_modifiers(static_cast<SDL_Keymod>(e.key.keysym.mod))));
            break;
        case SDL_TEXTINPUT: {
            if (drop_text_) break;
            auto chars = utf8_characters(e.text.text);
            // Text that is empty or cannot be split into characters leaves a waiting key-down in
            // place; the next event that is not text, or flush(), sends it without text.
            if (!chars || chars->empty()) break;
            // The whole text goes out with the one key-down, even when it holds several
            // characters.
            if (pending_) {
                // The text of the key pressed just before.
                out.push_back(key_down(pending_->key, std::string(e.text.text), pending_->modifiers,
                                       pending_->repeat));
                pending_.reset();
                break;
            }
            // Text of no key press of its own (an input method's): a key-down per character.
            const auto text_mods = key_modifiers(mods);
            // The text "né" gives two key-downs, each with the bytes of its own character and the
            // same modifiers.
            for (auto& [c, bytes] : *chars)
                out.push_back(key_down(key_code_for_char(c), bytes, text_mods));
            break;
        }
        // Other events add nothing themselves, but have already released a waiting key-down and
        // ended the dropping of text.
        default:
            break;
    }
    return out;
}

}  // namespace devhost
