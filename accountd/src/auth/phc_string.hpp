#pragma once
// The structure of a PHC string ($id[$v=version][$params][$salt[$hash]]), checked before
// a stored password hash is handed to the hashing library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvan/common/result.hpp"

namespace accountd::auth {

struct PhcString {
    std::string algorithm;
    std::optional<std::uint32_t> version;
    std::vector<std::pair<std::string, std::string>> params;
    std::string salt;  // PHC Base64, possibly empty
    std::string hash;  // PHC Base64, possibly empty
};

// The error text names what is wrong, never the string itself.
zorvan::Result<PhcString, std::string> parse_phc_string(std::string_view text);

}  // namespace accountd::auth
