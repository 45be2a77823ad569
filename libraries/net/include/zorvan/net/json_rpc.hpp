#pragma once
// JSON-RPC 2.0 envelopes as the local services speak them. Requests are written
// compact with members in byte order of their names (nlohmann::json keeps its
// objects sorted), so the same request always gives the same bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvan::net::json_rpc {

// {"id":id,"jsonrpc":"2.0","method":method,"params":params}
nlohmann::json make_request(std::int64_t id, std::string_view method, nlohmann::json params);
nlohmann::json make_request(std::uint64_t id, std::string_view method, nlohmann::json params);

// Compact text; characters outside ASCII are written as UTF-8, and invalid UTF-8 in
// a string is replaced rather than thrown on.
std::string serialize(const nlohmann::json& value);

// The value of a whole text, or nothing when the text is not one JSON value
// (trailing whitespace is allowed, anything else is not).
std::optional<nlohmann::json> parse(std::string_view text);

struct ReplyError {
    std::optional<std::int64_t> code;
    std::optional<std::string> message;  // only when `message` is a string
};

// What a reply is: an `error` member wins over a `result` member; a value that is
// not an object, or has neither, is neither.
struct Reply {
    enum class Kind { Result, Error, Neither };
    Kind kind = Kind::Neither;
    const nlohmann::json* id = nullptr;      // the `id` member when present
    const nlohmann::json* result = nullptr;  // Kind::Result
    ReplyError error;                        // Kind::Error
};
Reply classify_reply(const nlohmann::json& value);

// A reply id read as an unsigned integer: a non-negative JSON integer, or a string
// of decimal digits with an optional leading "+"; anything else, including an
// overflowing string, reads as 0.
std::uint64_t id_as_u64(const nlohmann::json* id);

// The MCP tool-result text: result.content[0].text when that is a string.
std::optional<std::string> tool_result_text(const nlohmann::json& result);

// Number of Unicode characters of a UTF-8 text (continuation bytes not counted).
std::size_t char_count(std::string_view utf8);

}  // namespace zorvan::net::json_rpc
