#pragma once
// The text forms the store writes: slugs, version-4 ids and RFC 3339 UTC times.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace taskloom {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Lower-cased (full mapping), every run of characters that are not alphanumeric
// turned into one "-", none at either end.
std::string slugify(std::string_view name);

// 36 characters, lower-case hyphenated, from the system's entropy source.
std::string new_id();

UtcTime now_utc();

// 2025-01-31T09:05:07.250+00:00: a fraction of 3, 6 or 9 digits only when needed.
std::string rfc3339_text(UtcTime time);

// RFC 3339 with any offset, converted to UTC; nothing when the text does not parse.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// As parse_rfc3339, with 1970-01-01T00:00:00 UTC for text that does not parse.
UtcTime read_time(std::string_view text);

}  // namespace taskloom
