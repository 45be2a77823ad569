#pragma once
// Building the HidEvents a host sends: pointer, key, text, paste and scroll input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/messages.hpp"
#include "zorvan/common/result.hpp"

namespace devhost {

using zorvan::Result;
using zorvan::unexpected;

namespace ipc = zorvan::framework::ipc;

// Nanoseconds on the host's monotonic clock.
std::uint64_t now_ns();

// A KeyCode from its variant name ("A", "Num0", "PageUp") or "Unknown(65)".
std::optional<ipc::KeyCode> key_code_from_name(std::string_view name);

// The key that types one character: letters, digits, space, the punctuation keys and
// Enter/Tab; anything else is Unknown with the code point.
ipc::KeyCode key_code_for_char(char32_t c);

// A MouseButton from "left", "right", "middle", "back" or "forward".
std::optional<ipc::MouseButton> mouse_button_from_name(std::string_view name);

ipc::HidEvent pointer_down(float x, float y, ipc::MouseButton button,
                           ipc::KeyModifiers modifiers = {});
ipc::HidEvent pointer_up(float x, float y, ipc::MouseButton button,
                         ipc::KeyModifiers modifiers = {});
ipc::HidEvent pointer_move(float x, float y, ipc::KeyModifiers modifiers = {});
ipc::HidEvent scroll(float x, float y, ipc::ScrollDelta delta, ipc::KeyModifiers modifiers = {});
ipc::HidEvent key_down(ipc::KeyCode key, std::optional<std::string> text,
                       ipc::KeyModifiers modifiers = {}, bool is_repeat = false);
ipc::HidEvent key_up(ipc::KeyCode key, ipc::KeyModifiers modifiers = {});
ipc::HidEvent paste(std::string text);

// Typing `text`: for each character a KeyDown carrying it, then the KeyUp. Fails on text
// that is not valid UTF-8.
Result<std::vector<ipc::HidEvent>, std::string> typing_events(std::string_view text);

// Splits valid UTF-8 into code points with their bytes; nullopt when invalid.
std::optional<std::vector<std::pair<char32_t, std::string>>> utf8_characters(std::string_view text);

}  // namespace devhost
