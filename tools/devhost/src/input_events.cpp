/*
 * Builds the input events devhost sends to a guest, and turns names and text into the keys and
 * buttons they carry. Text is split by utf8_characters into code points with their bytes;
 * typing_events then gets a key for each from key_code_for_char and emits a key-down and key-up
 * pair. The event builders stamp the time at the moment of the call, so events should be built in
 * the order they are to be sent.
 */
#include "devhost/input_events.hpp"

#include <charconv>
#include <chrono>

#include "zorvan/common/utf8.hpp"

namespace devhost {

// The steady clock does not go backwards, so a later event gets an equal or later stamp. Its zero
// point is arbitrary: use the value for differences, not as the time of day.
std::uint64_t now_ns() {
    auto t = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

std::optional<ipc::KeyCode> key_code_from_name(std::string_view name) {
    // The last index is left out of the scan; a name not found here can still match the Unknown
    // form below.
    for (std::uint32_t i = 0; i + 1 < ipc::kKeyCodeCount; ++i) {
        auto key = static_cast<ipc::KeyCodeName>(i);
        if (ipc::key_code_name(key) == name) return ipc::KeyCode::of(key);
    }
    // "Unknown(65)": the host's own key number.
    constexpr std::string_view kUnknown = "Unknown(";
    // The size test demands something between the brackets: "Unknown(65)" has 11 characters, 8 of
    // them prefix, which leaves "65", while "Unknown()" has 9 and fails.
    if (name.starts_with(kUnknown) && name.ends_with(')') && name.size() > kUnknown.size() + 1) {
        std::string_view digits = name.substr(kUnknown.size(), name.size() - kUnknown.size() - 1);
        std::uint32_t number = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // ec catches missing digits and overflow; the end check catches "6x", where from_chars
        // succeeds after the 6.
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            return ipc::KeyCode::unknown_key(number);
        }
    }
    return std::nullopt;
}

// Depends on the enum order: the letters must start at value 0 and the digits must follow Num0 in
// sequence, so 'c' gives 2 and '7' gives Num0 + 7. Both letter cases give the same key;
// typing_events adds the shift.
ipc::KeyCode key_code_for_char(char32_t c) {
    using K = ipc::KeyCodeName;
    if (c >= U'a' && c <= U'z') return ipc::KeyCode::of(static_cast<K>(c - U'a'));
    if (c >= U'A' && c <= U'Z') return ipc::KeyCode::of(static_cast<K>(c - U'A'));
    if (c >= U'0' && c <= U'9') {
        return ipc::KeyCode::of(static_cast<K>(static_cast<std::uint32_t>(K::Num0) + (c - U'0')));
    }
    switch (c) {
        case U' ':
            return ipc::KeyCode::of(K::Space);
        case U'\n':
        case U'\r':
            return ipc::KeyCode::of(K::Enter);
        case U'\t':
            return ipc::KeyCode::of(K::Tab);
        case U'-':
            return ipc::KeyCode::of(K::Minus);
        case U'=':
            return ipc::KeyCode::of(K::Equals);
        case U'[':
            return ipc::KeyCode::of(K::LeftBracket);
        case U']':
            return ipc::KeyCode::of(K::RightBracket);
        case U';':
            return ipc::KeyCode::of(K::Semicolon);
        case U'\'':
            return ipc::KeyCode::of(K::Quote);
        case U'\\':
            return ipc::KeyCode::of(K::Backslash);
        case U',':
            return ipc::KeyCode::of(K::Comma);
        case U'.':
            return ipc::KeyCode::of(K::Period);
        case U'/':
            return ipc::KeyCode::of(K::Slash);
        case U'`':
            return ipc::KeyCode::of(K::Grave);
        default:
            // A character without a key above keeps its code point as the number: '!' becomes
            // unknown key 33.
            return ipc::KeyCode::unknown_key(static_cast<std::uint32_t>(c));
    }
}

std::optional<ipc::MouseButton> mouse_button_from_name(std::string_view name) {
    if (name == "left") return ipc::MouseButton::Left;
    if (name == "right") return ipc::MouseButton::Right;
    if (name == "middle") return ipc::MouseButton::Middle;
    if (name == "back") return ipc::MouseButton::Back;
    if (name == "forward") return ipc::MouseButton::Forward;
    return std::nullopt;
}

ipc::HidEvent pointer_down(float x, float y, ipc::MouseButton button, ipc::KeyModifiers modifiers) {
    return ipc::PointerDown{0, {x, y}, button, modifiers, std::nullopt, now_ns()};
}

ipc::HidEvent pointer_up(float x, float y, ipc::MouseButton button, ipc::KeyModifiers modifiers) {
    return ipc::PointerUp{0, {x, y}, button, modifiers, now_ns()};
}

ipc::HidEvent pointer_move(float x, float y, ipc::KeyModifiers modifiers) {
    return ipc::PointerMove{0, {x, y}, modifiers, std::nullopt, now_ns()};
}

ipc::HidEvent scroll(float x, float y, ipc::ScrollDelta delta, ipc::KeyModifiers modifiers) {
    return ipc::Scroll{{x, y}, delta, modifiers, now_ns()};
}

ipc::HidEvent key_down(ipc::KeyCode key, std::optional<std::string> text,
                       ipc::KeyModifiers modifiers, bool is_repeat) {
    return ipc::KeyDown{key, 0, modifiers, std::move(text), is_repeat, now_ns()};
}

ipc::HidEvent key_up(ipc::KeyCode key, ipc::KeyModifiers modifiers) {
    return ipc::KeyUp{key, 0, modifiers, now_ns()};
}

ipc::HidEvent paste(std::string text) {
    return ipc::Paste{std::move(text), now_ns()};
}

std::optional<std::vector<std::pair<char32_t, std::string>>> utf8_characters(
    std::string_view text) {
    // The loop below takes the length from the lead byte and reads ahead without a bounds check,
    // so the text must be valid as a whole first.
    if (!zorvan::valid_utf8(text)) return std::nullopt;
    std::vector<std::pair<char32_t, std::string>> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Drops the length bits of the lead byte; the loop then adds 6 bits per continuation byte.
        // For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
        char32_t c = len == 1   ? lead
                     : len == 2 ? (lead & 0x1F)
                     : len == 3 ? (lead & 0x0F)
                                : (lead & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.emplace_back(c, std::string(text.substr(i, len)));
        i += len;
    }
    return out;
}

Result<std::vector<ipc::HidEvent>, std::string> typing_events(std::string_view text) {
    auto chars = utf8_characters(text);
    if (!chars) return unexpected(std::string("text is not valid UTF-8"));
    std::vector<ipc::HidEvent> events;
    for (auto& [c, bytes] : *chars) {
        ipc::KeyCode key = key_code_for_char(c);
        ipc::KeyModifiers mods;
        // Shift is set for A to Z alone; '!' goes out unshifted, and the text in the key-down
        // event tells what was typed.
        mods.shift = c >= U'A' && c <= U'Z';
        events.push_back(key_down(key, bytes, mods));
        events.push_back(key_up(key, mods));
    }
    return events;
}

}  // namespace devhost
