#pragma once
// Strict standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding required where
// the length calls for it). Whitespace, percent-escapes and any other character are
// errors, and so are non-zero bits after the last symbol.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan/common/result.hpp"

namespace folioview::quillet::image {

zorvan::Result<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

}  // namespace folioview::quillet::image
