#pragma once
// Random bytes from the operating system, and version-4 UUIDs made of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zorvan {

// Fills out from the system's random source (getrandom); false when it cannot.
bool fill_random(std::span<std::uint8_t> out);

using UuidBytes = std::array<std::uint8_t, 16>;

// A random version-4 UUID (RFC 4122 variant). Throws std::system_error when the
// random source fails.
UuidBytes uuid_v4();

// Lower-case hex in the 8-4-4-4-12 form.
std::string uuid_text(const UuidBytes& uuid);
std::string uuid_v4_text();

}  // namespace zorvan
