#pragma once
// Host input events as a host sends them: pointer presses, typing, key chords.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/messages.hpp"

namespace zorvan::framework::ipc::testsupport::input {

namespace ipc = zorvan::framework::ipc;

// The host's clock for these events, in nanoseconds. A press comes a second after what
// went before, past any double-click interval, so two presses are one double click only
// where a test times them so itself (after()).
inline std::uint64_t& host_clock() {
    static std::uint64_t t = 0;
    return t;
}
inline std::uint64_t next_timestamp() {
    return ++host_clock();
}
// The clock moved on by `ns`, for a test that times its own events.
inline std::uint64_t after(std::uint64_t ns) {
    return host_clock() += ns;
}

inline ipc::HidEvent pointer_down(float x, float y) {
    return ipc::PointerDown{1,  {x, y},       ipc::MouseButton::Left,
                            {}, std::nullopt, after(1'000'000'000)};
}
inline ipc::HidEvent pointer_up(float x, float y) {
    return ipc::PointerUp{1, {x, y}, ipc::MouseButton::Left, {}, next_timestamp()};
}
inline ipc::HidEvent pointer_move(float x, float y) {
    return ipc::PointerMove{1, {x, y}, {}, std::nullopt, next_timestamp()};
}

inline ipc::KeyDown key_down(ipc::KeyCodeName name, std::optional<std::string> text) {
    ipc::KeyDown down;
    down.key_code = ipc::KeyCode::of(name);
    down.text = std::move(text);
    down.timestamp_ns = next_timestamp();
    return down;
}
inline ipc::KeyUp key_up(ipc::KeyCodeName name) {
    ipc::KeyUp up;
    up.key_code = ipc::KeyCode::of(name);
    up.timestamp_ns = next_timestamp();
    return up;
}

// One key down and up per character, each carrying its text.
inline std::vector<ipc::HidEvent> typing(std::string_view text) {
    std::vector<ipc::HidEvent> events;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0)
            n = 4;
        else if (lead >= 0xE0)
            n = 3;
        else if (lead >= 0xC0)
            n = 2;
        std::string character(text.substr(i, n));
        i += n;
        ipc::KeyCodeName name = ipc::KeyCodeName::Unknown;
        if (character == "\n")
            name = ipc::KeyCodeName::Enter;
        else if (character == " ")
            name = ipc::KeyCodeName::Space;
        else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z')
            name = static_cast<ipc::KeyCodeName>(character[0] - 'a');
        events.push_back(key_down(name, character == "\n" ? std::optional<std::string>()
                                                          : std::optional<std::string>(character)));
        events.push_back(key_up(name));
    }
    return events;
}

// A key alone, or with Control held around it.
inline std::vector<ipc::HidEvent> key_press(ipc::KeyCodeName name, bool ctrl) {
    std::vector<ipc::HidEvent> events;
    if (ctrl) events.push_back(key_down(ipc::KeyCodeName::Control, std::nullopt));
    events.push_back(key_down(name, std::nullopt));
    events.push_back(key_up(name));
    if (ctrl) events.push_back(key_up(ipc::KeyCodeName::Control));
    return events;
}

// A press, moves in steps of one unit to (x + dx, y), and a release there.
inline std::vector<ipc::HidEvent> drag(float x, float y, float dx) {
    std::vector<ipc::HidEvent> events{pointer_down(x, y)};
    const int steps = static_cast<int>(dx < 0 ? -dx : dx);
    for (int i = 1; i <= steps; ++i) {
        events.push_back(pointer_move(x + (dx < 0 ? -1.0f : 1.0f) * static_cast<float>(i), y));
    }
    events.push_back(pointer_up(x + dx, y));
    return events;
}

}  // namespace zorvan::framework::ipc::testsupport::input
