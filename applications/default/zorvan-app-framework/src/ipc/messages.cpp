/*
 * Supplies readable names for keys and message variants, and converts guest ids to and from UUID
 * text. Key names come from a table indexed by enumerator value, while variant names come from the
 * type a variant currently holds, through one shared template. Nothing here keeps mutable state,
 * so calls need no particular order.
 */
#include "ipc/messages.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <system_error>
#include <type_traits>
#include <variant>

#include "zorvan/common/random.hpp"

namespace zorvan::framework::ipc {

namespace {

// Entries must follow KeyCodeName order, since the value is the index: PageUp is 54 and so is its
// slot. Too few entries would still compile, leaving empty names at the end.
constexpr std::array<std::string_view, kKeyCodeCount> kKeyNames = {
    "A",          "B",      "C",           "D",
    "E",          "F",      "G",           "H",
    "I",          "J",      "K",           "L",
    "M",          "N",      "O",           "P",
    "Q",          "R",      "S",           "T",
    "U",          "V",      "W",           "X",
    "Y",          "Z",      "Num0",        "Num1",
    "Num2",       "Num3",   "Num4",        "Num5",
    "Num6",       "Num7",   "Num8",        "Num9",
    "F1",         "F2",     "F3",          "F4",
    "F5",         "F6",     "F7",          "F8",
    "F9",         "F10",    "F11",         "F12",
    "Left",       "Right",  "Up",          "Down",
    "Home",       "End",    "PageUp",      "PageDown",
    "Backspace",  "Delete", "Insert",      "Tab",
    "Enter",      "Space",  "Shift",       "Control",
    "Alt",        "Meta",   "CapsLock",    "NumLock",
    "ScrollLock", "Escape", "PrintScreen", "Pause",
    "Minus",      "Equals", "LeftBracket", "RightBracket",
    "Semicolon",  "Quote",  "Backslash",   "Comma",
    "Period",     "Slash",  "Grave",       "Unknown",
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string_view key_code_name(KeyCodeName name) {
    const auto i = static_cast<std::size_t>(name);
    // The enum's byte can hold 84 to 255, which would index past the table.
    return i < kKeyNames.size() ? kKeyNames[i] : std::string_view("Unknown");
}

std::string GuestId::to_string() const {
    return zorvan::uuid_text(bytes);
}

std::optional<GuestId> GuestId::parse(std::string_view text) {
    // Exactly 32 digits and 4 hyphens, so the unchecked reads below stay in bounds.
    if (text.size() != 36) return std::nullopt;
    GuestId id;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        // Hyphens precede these bytes, at text positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        const int hi = hex_value(text[pos]);
        const int lo = hex_value(text[pos + 1]);
        // Must come before the shift, as -1 would corrupt the byte; "5e" gives (5 << 4) | 14 = 94.
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
        pos += 2;
    }
    return id;
}

GuestId GuestId::random() {
    GuestId id;
    try {
        id.bytes = zorvan::uuid_v4();
    } catch (const std::system_error&) {
        std::abort();  // no entropy source: nothing sensible to return
    }
    return id;
}

namespace {
// The alternative's described name.
template <typename Variant>
std::string_view alternative_name(const Variant& value) {
    // std::visit would throw on a valueless variant.
    if (value.valueless_by_exception()) return "valueless";
    return std::visit(
        [](const auto& alternative) { return std::decay_t<decltype(alternative)>::record_name; },
        value);
}
}  // namespace

// Names the outer message only; for the event inside an Input, pass its `event` to the HidEvent
// overload.
std::string_view variant_name(const HostToGuest& message) {
    return alternative_name(message);
}
std::string_view variant_name(const GuestToHost& message) {
    return alternative_name(message);
}
std::string_view variant_name(const HidEvent& event) {
    return alternative_name(event);
}

}  // namespace zorvan::framework::ipc
