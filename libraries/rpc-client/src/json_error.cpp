/*
 * Gives JSON failures one form, a message with an optional position, and wraps parsing and writing
 * so that nlohmann's exceptions come back as results. Parse errors have their line and column
 * taken out of nlohmann's text; other failures keep only the message. A line of 0 marks an error
 * without a position, and to_string relies on that.
 */
#include "zorvan/rpc_client/json_error.hpp"

#include <charconv>

#include "zorvan/common/bounded_json.hpp"

namespace zorvan::rpc_client {

namespace {

// nlohmann's messages start with "[json.exception.<kind>.<id>] "; the rest is kept.
std::string_view without_tag(std::string_view what) {
    // A tag without its closing "] " leaves the text whole. The result is a view into the caller's
    // text and must not outlive it.
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return what;
}

// Reads a decimal number at the given offset and moves the offset past it. Without a number there,
// or with one too large, it returns 0 and the offset stays.
std::size_t number_at(std::string_view text, std::size_t& at) {
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (ec != std::errc{}) return 0;
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

// "parse error at line 1, column 2: syntax error ..." becomes the message
// "syntax error ..." with line 1 and column 2.
JsonError from_parse_error(std::string_view what) {
    std::string_view rest = without_tag(what);
    constexpr std::string_view kLead = "parse error at line ";
    if (rest.starts_with(kLead)) {
        std::size_t at = kLead.size();
        std::size_t line = number_at(rest, at);
        constexpr std::string_view kColumn = ", column ";
        if (line != 0 && rest.substr(at).starts_with(kColumn)) {
            at += kColumn.size();
            std::size_t column = number_at(rest, at);
            if (rest.substr(at).starts_with(": ")) {
                return JsonError{std::string(rest.substr(at + 2)), line, column};
            }
        }
    }
    // Text of another shape is kept whole after its tag, without a position.
    return JsonError{std::string(rest), 0, 0};
}

}  // namespace

std::string JsonError::to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<nlohmann::json, JsonError> parse_json(std::string_view text) {
    try {
        auto value = parse_json_bounded(text);
        if (value) return std::move(*value);
        // The depth failure's description is taken as it stands, with no tag or position to look
        // for.
        if (value.error().kind == JsonParseFailure::Kind::TooDeep) {
            return unexpected(JsonError{std::move(value.error().description), 0, 0});
        }
        return unexpected(from_parse_error(value.error().description));
    } catch (const nlohmann::json::exception& e) {
        return unexpected(describe_json_exception(e));
    }
}

JsonError describe_json_exception(const nlohmann::json::exception& e) {
    return describe_json_exception(std::string_view(e.what()));
}

JsonError describe_json_exception(std::string_view what) {
    return JsonError{std::string(without_tag(what)), 0, 0};
}

Result<std::string, JsonError> write_json(const nlohmann::ordered_json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        return unexpected(describe_json_exception(e));
    }
}

}  // namespace zorvan::rpc_client
