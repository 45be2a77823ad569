#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "zorvan/common/result.hpp"

namespace accountd {

// The byte-length check applied to user-supplied fields before they reach the
// authentication provider or the store.
zorvan::Result<void, UserError> validate_length(std::string_view label, std::string_view value,
                                                std::size_t max_bytes);

// The same for a field that may be absent; an absent one passes.
zorvan::Result<void, UserError> validate_optional_length(std::string_view label,
                                                         const std::optional<std::string>& value,
                                                         std::size_t max_bytes);

// The byte limits of the fields clients send.
inline constexpr std::size_t kMaxUsername = 128;
inline constexpr std::size_t kMaxPassword = 1024;
inline constexpr std::size_t kMaxDisplayName = 256;
inline constexpr std::size_t kMaxEmail = 320;
inline constexpr std::size_t kMaxLanguage = 16;
inline constexpr std::size_t kMaxPreferenceKey = 128;
inline constexpr std::size_t kMaxPreferenceValue = 65536;

}  // namespace accountd
