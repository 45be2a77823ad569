#pragma once
// The JSON reader's and writer's errors as the clients carry them: a message and,
// for a text that does not parse, the position in it.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"

namespace zorvan::rpc_client {

struct JsonError {
    std::string message;
    std::size_t line = 0;  // 0: the error has no position
    std::size_t column = 0;

    // The message, then " at line L column C" when there is a position.
    std::string to_string() const;

    bool operator==(const JsonError&) const = default;
};

// The one JSON value of a whole text (trailing whitespace allowed), nested at most
// zorvan::kMaxJsonNesting levels.
Result<nlohmann::json, JsonError> parse_json(std::string_view text);

// A JSON library exception as an error without a position.
JsonError describe_json_exception(const nlohmann::json::exception& e);
// The same from the exception's what() text.
JsonError describe_json_exception(std::string_view what);

// Compact text, members in the value's own order; invalid UTF-8 is an error.
Result<std::string, JsonError> write_json(const nlohmann::ordered_json& value);

}  // namespace zorvan::rpc_client
