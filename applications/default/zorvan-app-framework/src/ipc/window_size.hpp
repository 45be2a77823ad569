#pragma once
// The arithmetic both ends use to turn a logical window size into device pixels.

#include <cstdint>
#include <string>

namespace zorvan::framework {

// ceil(value * scale) in f32, saturated to u32 (negative or NaN gives 0).
std::uint32_t scale_up(std::uint32_t value, float scale);

// Shortest decimal form of a float without a needless ".0" ("2", "1.25").
std::string shortest_float(float value);

}  // namespace zorvan::framework
