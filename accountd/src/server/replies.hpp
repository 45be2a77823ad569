#pragma once
// The two reply builders with which every request is answered: one compact JSON object
// whose members are sorted by key at every depth.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace accountd::server {

std::string success_response(nlohmann::json id, nlohmann::json result);
std::string error_response(nlohmann::json id, std::int32_t code, std::string_view message);

// Compact text of any value with sorted members; never fails (bytes that are not
// UTF-8 are replaced rather than refused).
std::string to_compact_json(const nlohmann::json& value);

}  // namespace accountd::server
