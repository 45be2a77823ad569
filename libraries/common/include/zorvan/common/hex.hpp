#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvan {

// Two lower-case hex digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// The SHA-256 digest of data as lower-case hex (64 digits).
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

}  // namespace zorvan
