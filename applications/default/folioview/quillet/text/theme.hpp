#pragma once
// The two colour themes the viewer picks from once at start-up.

#include <cstdint>
#include <string>

namespace folioview::quillet {

struct Theme {
  // The syntax highlighter's theme, kept by name; the highlighter loads it.
  std::string code_highlight_theme;
  std::uint32_t text_color = 0;  // 24-bit 0xRRGGBB
  std::uint32_t background_color = 0;
  std::uint32_t code_color = 0;
  std::uint32_t code_block_color = 0;
  std::uint32_t link_color = 0;

  static Theme dark_default();
  static Theme light_default();
  bool operator==(const Theme&) const = default;
};

}  // namespace folioview::quillet
