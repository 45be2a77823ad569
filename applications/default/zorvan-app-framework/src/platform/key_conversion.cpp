/*
 * Translates the host's key names and modifier flags into the key, text and modifiers that a
 * toolkit key event carries. For each key event, the window first updates its held modifiers
 * through modifier_of, merges in the host's flags through qt_modifiers, and passes the result to
 * toolkit_key. That function takes the key from qt_key and picks the text from special_key_text,
 * the host's own text or convert_keycode, in that order of precedence. The functions keep no
 * state: which modifiers are down is remembered by the window.
 */
#include "platform/key_conversion.hpp"

namespace zorvan::framework {

using ipc::KeyCodeName;

namespace {

// The explicit length of 1 is needed because a lone code point has no terminator after it.
QString one(char32_t c) {
    return QString::fromUcs4(&c, 1);
}

}  // namespace

// Gives a key's default character with modifiers ignored, so Shift and A still give "a". Keys with
// no character of their own get a control character or a code point from Unicode's private use
// area, which must not reach a text field as typed text; toolkit_key filters these through
// special_key_text.
QString convert_keycode(const ipc::KeyCode& key) {
    auto n = static_cast<unsigned>(key.name);
    // Relies on the letters being the first enumerators, in alphabetical order: C has value 2 and
    // gives 'a' + 2 = 'c'.
    if (key.name <= KeyCodeName::Z) return one(U'a' + n);
    if (key.name >= KeyCodeName::Num0 && key.name <= KeyCodeName::Num9) {
        return one(U'0' + (n - static_cast<unsigned>(KeyCodeName::Num0)));
    }
    if (key.name >= KeyCodeName::F1 && key.name <= KeyCodeName::F12) {
        // The offset from F1 needs F1 to F12 to be consecutive: F5 gives 0xF704 + 4 = 0xF708.
        return one(0xF704 + (n - static_cast<unsigned>(KeyCodeName::F1)));
    }
    switch (key.name) {
        case KeyCodeName::Up:
            return one(0xF700);
        case KeyCodeName::Down:
            return one(0xF701);
        case KeyCodeName::Left:
            return one(0xF702);
        case KeyCodeName::Right:
            return one(0xF703);
        case KeyCodeName::Home:
            return one(0xF729);
        case KeyCodeName::End:
            return one(0xF72B);
        case KeyCodeName::PageUp:
            return one(0xF72C);
        case KeyCodeName::PageDown:
            return one(0xF72D);
        case KeyCodeName::Insert:
            return one(0xF727);
        case KeyCodeName::ScrollLock:
            return one(0xF72F);
        case KeyCodeName::Pause:
            return one(0xF730);
        case KeyCodeName::PrintScreen:
            return one(0xF731);
        case KeyCodeName::Backspace:
            return one(0x0008);
        case KeyCodeName::Tab:
            return one(0x0009);
        case KeyCodeName::Enter:
            return one(0x000A);
        case KeyCodeName::Escape:
            return one(0x001B);
        case KeyCodeName::Delete:
            return one(0x007F);
        case KeyCodeName::Shift:
            return one(0x0010);
        case KeyCodeName::Control:
            return one(0x0011);
        case KeyCodeName::Alt:
            return one(0x0012);
        case KeyCodeName::Meta:
            return one(0x0017);
        case KeyCodeName::CapsLock:
            return one(0x0014);
        case KeyCodeName::Space:
            return one(U' ');
        case KeyCodeName::Minus:
            return one(U'-');
        case KeyCodeName::Equals:
            return one(U'=');
        case KeyCodeName::LeftBracket:
            return one(U'[');
        case KeyCodeName::RightBracket:
            return one(U']');
        case KeyCodeName::Semicolon:
            return one(U';');
        case KeyCodeName::Quote:
            return one(U'\'');
        case KeyCodeName::Backslash:
            return one(U'\\');
        case KeyCodeName::Comma:
            return one(U',');
        case KeyCodeName::Period:
            return one(U'.');
        case KeyCodeName::Slash:
            return one(U'/');
        case KeyCodeName::Grave:
            return one(U'`');
        default:
            return QString();  // NumLock, Unknown
    }
}

// Decides whether toolkit_key ignores the host's text for a key. Space is left out on purpose of
// the switch below: it counts as a typing key, like letters, digits and punctuation.
bool is_special_key(const ipc::KeyCode& key) {
    switch (key.name) {
        case KeyCodeName::Left:
        case KeyCodeName::Right:
        case KeyCodeName::Up:
        case KeyCodeName::Down:
        case KeyCodeName::Home:
        case KeyCodeName::End:
        case KeyCodeName::PageUp:
        case KeyCodeName::PageDown:
        case KeyCodeName::Backspace:
        case KeyCodeName::Delete:
        case KeyCodeName::Insert:
        case KeyCodeName::Tab:
        case KeyCodeName::Enter:
        case KeyCodeName::Shift:
        case KeyCodeName::Control:
        case KeyCodeName::Alt:
        case KeyCodeName::Meta:
        case KeyCodeName::CapsLock:
        case KeyCodeName::NumLock:
        case KeyCodeName::ScrollLock:
        case KeyCodeName::Escape:
        case KeyCodeName::PrintScreen:
        case KeyCodeName::Pause:
            return true;
        default:
            // The function keys are tested as a range here; whatever remains is a typing key or
            // Unknown.
            return key.name >= KeyCodeName::F1 && key.name <= KeyCodeName::F12;
    }
}

// Lets through only the five keys whose text is a control character. Arrows, function keys,
// modifiers and the like get an empty string, so their private use or control code points are
// never sent as typed text.
QString special_key_text(const ipc::KeyCode& key) {
    switch (key.name) {
        case KeyCodeName::Tab:
        case KeyCodeName::Enter:
        case KeyCodeName::Backspace:
        case KeyCodeName::Escape:
        case KeyCodeName::Delete:
            return convert_keycode(key);
        default:
            return QString();
    }
}

Qt::Key qt_key(const ipc::KeyCode& key) {
    auto n = static_cast<int>(key.name);
    // Qt numbers its letter keys consecutively from Key_A, so the enumerator's offset carries
    // over: C is Key_A + 2 = Key_C. Shift does not change the key, only the text and modifiers.
    if (key.name <= KeyCodeName::Z) return static_cast<Qt::Key>(Qt::Key_A + n);
    if (key.name >= KeyCodeName::Num0 && key.name <= KeyCodeName::Num9) {
        return static_cast<Qt::Key>(Qt::Key_0 + (n - static_cast<int>(KeyCodeName::Num0)));
    }
    if (key.name >= KeyCodeName::F1 && key.name <= KeyCodeName::F12) {
        return static_cast<Qt::Key>(Qt::Key_F1 + (n - static_cast<int>(KeyCodeName::F1)));
    }
    switch (key.name) {
        case KeyCodeName::Left:
            return Qt::Key_Left;
        case KeyCodeName::Right:
            return Qt::Key_Right;
        case KeyCodeName::Up:
            return Qt::Key_Up;
        case KeyCodeName::Down:
            return Qt::Key_Down;
        case KeyCodeName::Home:
            return Qt::Key_Home;
        case KeyCodeName::End:
            return Qt::Key_End;
        case KeyCodeName::PageUp:
            return Qt::Key_PageUp;
        case KeyCodeName::PageDown:
            return Qt::Key_PageDown;
        case KeyCodeName::Backspace:
            return Qt::Key_Backspace;
        case KeyCodeName::Delete:
            return Qt::Key_Delete;
        case KeyCodeName::Insert:
            return Qt::Key_Insert;
        case KeyCodeName::Tab:
            return Qt::Key_Tab;
        case KeyCodeName::Enter:
            // Qt has separate codes for the main Return key and the keypad's Enter; this one name
            // maps to the former.
            return Qt::Key_Return;
        case KeyCodeName::Space:
            return Qt::Key_Space;
        case KeyCodeName::Shift:
            return Qt::Key_Shift;
        case KeyCodeName::Control:
            return Qt::Key_Control;
        case KeyCodeName::Alt:
            return Qt::Key_Alt;
        case KeyCodeName::Meta:
            return Qt::Key_Meta;
        case KeyCodeName::CapsLock:
            return Qt::Key_CapsLock;
        case KeyCodeName::NumLock:
            return Qt::Key_NumLock;
        case KeyCodeName::ScrollLock:
            return Qt::Key_ScrollLock;
        case KeyCodeName::Escape:
            return Qt::Key_Escape;
        case KeyCodeName::PrintScreen:
            return Qt::Key_Print;
        case KeyCodeName::Pause:
            return Qt::Key_Pause;
        case KeyCodeName::Minus:
            return Qt::Key_Minus;
        case KeyCodeName::Equals:
            return Qt::Key_Equal;
        case KeyCodeName::LeftBracket:
            return Qt::Key_BracketLeft;
        case KeyCodeName::RightBracket:
            return Qt::Key_BracketRight;
        case KeyCodeName::Semicolon:
            return Qt::Key_Semicolon;
        case KeyCodeName::Quote:
            return Qt::Key_Apostrophe;
        case KeyCodeName::Backslash:
            return Qt::Key_Backslash;
        case KeyCodeName::Comma:
            return Qt::Key_Comma;
        case KeyCodeName::Period:
            return Qt::Key_Period;
        case KeyCodeName::Slash:
            return Qt::Key_Slash;
        case KeyCodeName::Grave:
            return Qt::Key_QuoteLeft;
        default:
            return Qt::Key_unknown;
    }
}

// Expects modifiers to include both held and host-reported ones. Shift+A with host text "A" yields
// Key_A with "A"; a key release passes no host text and so yields the default "a".
ToolkitKey toolkit_key(const ipc::KeyCode& key, Qt::KeyboardModifiers modifiers,
                       const std::optional<std::string>& host_text) {
    // Qt reports Shift+Tab as its own key, which backward focus movement listens for. Tested
    // before the shortcut case, so Control+Shift+Tab becomes Backtab too.
    if (key.name == KeyCodeName::Tab && (modifiers & Qt::ShiftModifier)) {
        return {Qt::Key_Backtab, QString()};
    }
    ToolkitKey out{qt_key(key), QString()};
    // Alt is not tested, so a character the host composes with Alt is still typed.
    if (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) return out;
    if (is_special_key(key)) {
        out.text = special_key_text(key);
    } else {
        // Only an absent host text falls back to the default character; a present but empty one
        // stays empty.
        out.text = host_text ? QString::fromStdString(*host_text) : convert_keycode(key);
    }
    return out;
}

// NoModifier is zero, so the window can add or clear the result for any key and an ordinary key
// leaves the held set unchanged.
Qt::KeyboardModifier modifier_of(const ipc::KeyCode& key) {
    switch (key.name) {
        case KeyCodeName::Shift:
            return Qt::ShiftModifier;
        case KeyCodeName::Control:
            return Qt::ControlModifier;
        case KeyCodeName::Alt:
            return Qt::AltModifier;
        case KeyCodeName::Meta:
            return Qt::MetaModifier;
        default:
            return Qt::NoModifier;
    }
}

// Starts from the empty set and adds each reported flag; the window ORs the result with its held
// keys, so a modifier known from either source counts.
Qt::KeyboardModifiers qt_modifiers(const ipc::KeyModifiers& m) {
    Qt::KeyboardModifiers out;
    if (m.shift) out |= Qt::ShiftModifier;
    if (m.ctrl) out |= Qt::ControlModifier;
    if (m.alt) out |= Qt::AltModifier;
    if (m.meta) out |= Qt::MetaModifier;
    return out;
}

}  // namespace zorvan::framework
