#pragma once
// The solid colours the minimal guest fills its frames with, shared with the tests that
// check them: the colour depends only on how many input events the guest has received.

#include <array>
#include <cstdint>

namespace minimal_guest {

// {B, G, R, A}
inline std::array<std::uint8_t, 4> fill_color(std::uint64_t input_events) {
    static constexpr std::array<std::array<std::uint8_t, 4>, 4> kPalette = {{
        {0x20, 0x40, 0x80, 0xFF},
        {0x10, 0xC0, 0x30, 0xFF},
        {0xE0, 0x50, 0x00, 0xFF},
        {0x70, 0x70, 0x70, 0xFF},
    }};
    return kPalette[input_events % kPalette.size()];
}

}  // namespace minimal_guest
