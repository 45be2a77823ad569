#pragma once
// Reading one JSON text received from a peer. Copying, comparing and writing a value
// recurse once per level of nesting, so a text nested deeply enough would exhaust a
// thread's stack there; such texts are refused while they are read.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"

namespace zorvan {

inline constexpr std::size_t kMaxJsonNesting = 128;

struct JsonParseFailure {
    enum class Kind { Syntax, TooDeep };
    Kind kind = Kind::Syntax;
    // nlohmann's description of the syntax error, or
    // "nesting exceeds the limit of 128 levels".
    std::string description;
};

// The value of the whole text (white space around it allowed), with at most
// `max_nesting` objects and arrays open at once.
Result<nlohmann::json, JsonParseFailure> parse_json_bounded(std::string_view text,
                                                   std::size_t max_nesting = kMaxJsonNesting);

}  // namespace zorvan
