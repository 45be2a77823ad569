#include "ipc/messages.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <system_error>

#include "zorvan/common/random.hpp"

namespace zorvan::framework::ipc {

namespace {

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

constexpr std::array<std::string_view, kHostToGuestCount> kHostToGuestNames = {
    "Initialize",        "WindowOpened", "CloseWindow",        "Input",
    "VisibilityChanged", "Resize",       "RequestMetrics",     "Shutdown",
    "JsonPayload",       "HostMessage9", "RequestGpuSurfaces", "BinaryPayload",
    "HostMessage12",
};

constexpr std::array<std::string_view, kGuestToHostCount> kGuestToHostNames = {
    "InitializeAck", "OpenWindow",          "GuestMessage2",  "MetricsReport",
    "GuestMessage4", "GuestMessage5",       "GuestMessage6",  "GuestMessage7",
    "GuestMessage8", "AnnounceGpuSurfaces", "FramePresented",
};

constexpr std::array<std::string_view, std::variant_size_v<HidEvent>> kHidEventNames = {
    "PointerDown", "PointerUp",        "PointerMove",       "PointerCancel",  "Scroll", "KeyDown",
    "KeyUp",       "CompositionStart", "CompositionUpdate", "CompositionEnd", "Paste",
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
    return i < kKeyNames.size() ? kKeyNames[i] : std::string_view("Unknown");
}

std::string GuestId::to_string() const {
    return zorvan::uuid_text(bytes);
}

std::optional<GuestId> GuestId::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    GuestId id;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        const int hi = hex_value(text[pos]);
        const int lo = hex_value(text[pos + 1]);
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
template <std::size_t N>
std::string_view name_at(const std::array<std::string_view, N>& names, std::size_t index) {
    return index < N ? names[index] : std::string_view("valueless");
}
}  // namespace

std::string_view variant_name(const HostToGuest& message) {
    return name_at(kHostToGuestNames, message.index());
}
std::string_view variant_name(const GuestToHost& message) {
    return name_at(kGuestToHostNames, message.index());
}
std::string_view variant_name(const HidEvent& event) {
    return name_at(kHidEventNames, event.index());
}

}  // namespace zorvan::framework::ipc
