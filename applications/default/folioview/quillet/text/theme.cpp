/*
 * Fills in the fixed dark and light colour sets, positionally in the order of Theme's fields.
 */
#include "quillet/text/theme.hpp"

namespace folioview::quillet {

Theme Theme::dark_default() {
  return Theme{"base16-ocean.dark", 0xD0D0D0, 0x020D1D, 0xB38FAC, 0x021730, 0x4182EB};
}

Theme Theme::light_default() {
  return Theme{"GitHub", 0x3D3224, 0xF5F0E8, 0x6B4226, 0xEDE6D8, 0x8B6B3A};
}

}  // namespace folioview::quillet
