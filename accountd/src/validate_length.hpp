#pragma once

#include <cstddef>
#include <string_view>

#include "error.hpp"
#include "zorvan/common/result.hpp"

namespace accountd {

// The byte-length check applied to user-supplied fields before they reach the
// authentication provider or the store.
zorvan::Result<void, UserError> validate_length(std::string_view label, std::string_view value,
                                                std::size_t max_bytes);

}  // namespace accountd
