#pragma once
// Random bytes, digests and ids, from OpenSSL and Boost.Uuid.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace accountd {

// Fills out from the operating system's random source; false when it cannot.
bool fill_random(std::span<std::uint8_t> out);

// Lower-case hexadecimal, high half of each byte first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// A random UUID version 4 in hyphenated lower-case form (36 characters).
std::string new_uuid_v4();

// Overwrites a secret held in memory before it is released.
void wipe(std::string& secret);

}  // namespace accountd
