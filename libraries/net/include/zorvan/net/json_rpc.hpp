#pragma once
// JSON-RPC 2.0 envelopes as the local services speak them. Each client keeps its
// own exact bytes: a request with an integer id is written with its members in byte
// order of their names (nlohmann::json keeps its objects sorted); one with a UUID
// string id in the order jsonrpc, method, params, id, with params in their own
// order (nlohmann::ordered_json keeps insertion order, nlohmann::json sorts).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvan::net::json_rpc {

// The standard error codes.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

// {"id":id,"jsonrpc":"2.0","method":method,"params":params}
nlohmann::json make_request(std::int64_t id, std::string_view method, nlohmann::json params);
nlohmann::json make_request(std::uint64_t id, std::string_view method, nlohmann::json params);

// The request as compact text; invalid UTF-8 in a string is replaced.
std::string write_request(std::int64_t id, std::string_view method, const nlohmann::json& params);

// {"jsonrpc":"2.0","method":method,"params":params,"id":"id"}; throws
// nlohmann::json::type_error on text that is not valid UTF-8.
std::string write_request(std::string_view id, std::string_view method,
                          const nlohmann::ordered_json& params);
std::string write_request(std::string_view id, std::string_view method,
                          const nlohmann::json& params);

// Server replies: {"id":id,"jsonrpc":"2.0","result":result} and
// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}.
nlohmann::json success_reply(nlohmann::json id, nlohmann::json result);
nlohmann::json error_reply(nlohmann::json id, std::int64_t code, std::string_view message);

// Compact text; characters outside ASCII are written as UTF-8, and invalid UTF-8 in
// a string is replaced rather than thrown on.
std::string serialize(const nlohmann::json& value);

// Every reader below reads a peer's text: one nested deeper than zorvan::kMaxJsonNesting
// levels is refused (nothing, like a text that does not parse), since copying, comparing
// or writing such a value would recurse past the thread's stack.

// The value of a whole text, or nothing when the text is not one JSON value
// (trailing whitespace is allowed, anything else is not).
std::optional<nlohmann::json> parse(std::string_view text);

// As parse, and also nothing when the top object, or the object of its "error"
// member, names a member twice (nlohmann would keep the last one silently).
std::optional<nlohmann::json> parse_rejecting_duplicates(std::string_view text);

// As parse, and also nothing when any object at any depth names a member twice: for
// documents decoded into records, where every object is one.
std::optional<nlohmann::json> parse_rejecting_nested_duplicates(std::string_view text);

// For a text refused as too deep: the id of the reply it would be (a top object naming
// no method, its `id` a string or a number), so that the request it answers can fail;
// nothing when it is not one. The text is walked without being built.
std::optional<nlohmann::json> deep_reply_id(std::string_view text);

// A message that names a method (a request or a notification): its method and
// params (nullptr when absent).
struct Call {
    const std::string* method = nullptr;
    const nlohmann::json* params = nullptr;
};
std::optional<Call> as_call(const nlohmann::json& value);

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
