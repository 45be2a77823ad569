#pragma once
// A fontconfig set-up for the tests with only DejaVu Sans, DejaVu Sans Mono and Noto
// Color Emoji, so measures do not depend on the machine's other fonts.

#include "quillet/text/text_layout.hpp"

namespace folioview::quillet::test {

// Writes the configuration once and points FONTCONFIG_FILE at it.
void use_test_fonts();
// A fresh cache and font system on the test fonts.
TextSystem test_text_system();

}  // namespace folioview::quillet::test
