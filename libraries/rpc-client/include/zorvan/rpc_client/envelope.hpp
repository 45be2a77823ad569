#pragma once
// The JSON-RPC 2.0 envelopes of the client libraries. A request is written compact
// with its members in the order jsonrpc, method, params, id, and its id is a new
// UUID version 4; a reply is read strictly (see parse_reply).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"
#include "zorvan/rpc_client/json_error.hpp"

namespace zorvan::rpc_client {

// A random UUID version 4, lower-case and hyphenated (36 characters).
std::string new_request_id();

// {"jsonrpc":"2.0","method":...,"params":...,"id":...}; fails only on text that is not
// valid UTF-8.
Result<std::string, JsonError> write_request(std::string_view method,
                                             const nlohmann::ordered_json& params,
                                             std::string_view id);

struct ParsedReply {
    enum class Kind { Result, Error, Neither };
    std::string id;
    Kind kind = Kind::Neither;
    nlohmann::json result;  // Kind::Result
    std::int64_t code = 0;  // Kind::Error
    std::string message;    // Kind::Error
};

// One reply frame: an object with a string `jsonrpc` (its value is not compared), a
// string `id`, an optional `result` (null: none) and an optional `error` object with
// an integer `code` and a string `message` (null: none). An error wins over a result.
Result<ParsedReply, JsonError> parse_reply(std::string_view text);
// The same of a value already parsed.
Result<ParsedReply, JsonError> read_reply(const nlohmann::json& value);

}  // namespace zorvan::rpc_client
