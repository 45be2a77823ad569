/*
 * Refuses a field that is longer than its limit with an invalid_input error naming the field and
 * the limit; an absent optional field passes without a check.
 */
#include "validate_length.hpp"

#include <string>

namespace accountd {

zorvan::Result<void, UserError> validate_length(std::string_view label, std::string_view value,
                                                std::size_t max_bytes) {
    // Bytes count, not characters: 128 passes a limit of 128, while 65 two-byte UTF-8 letters make
    // 130 and fail.
    if (value.size() <= max_bytes) return {};
    return zorvan::unexpected(UserError::invalid_input(
        std::string(label) + " exceeds maximum length of " + std::to_string(max_bytes)));
}

zorvan::Result<void, UserError> validate_optional_length(std::string_view label,
                                                         const std::optional<std::string>& value,
                                                         std::size_t max_bytes) {
    if (!value) return {};
    return validate_length(label, *value, max_bytes);
}

}  // namespace accountd
