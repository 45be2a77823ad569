// The sixteen identity tool operations: one call each.

#include "mcp/mcp_client.hpp"

#include <algorithm>

#include "zorvan/net/asio.hpp"

namespace teamhall::mcp {

using zorvan::unexpected;

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Adds the key only when the value is present, so an absent optional leaves the argument out of
// the request altogether. A present but empty string is still sent, as "", so the two cases stay
// distinct on the wire.
void put_optional(json& arguments, const char* key, std::optional<std::string> value) {
    if (value) arguments[key] = std::move(*value);
}

// Turns a call's outcome into a record in three steps, stopping at the first that fails: the
// call's own failure passes through unchanged, then a missing text is reported by
// extract_text_result, then a text that decode refuses becomes a failure whose visible message is
// context.
template <typename Record, typename Decode>
Outcome<Record> decode_text(const Outcome<json>& result, Decode decode, const char* context) {
    if (!result) return unexpected(result.error());
    auto text = extract_text_result(*result);
    if (!text) return unexpected(text.error());
    auto record = decode(*text);
    if (!record) return unexpected(Failure{context, "the text does not decode"});
    return std::move(*record);
}

// A text result; no text at all reads as the empty text.
Outcome<std::string> text_or_empty(const Outcome<json>& result) {
    if (!result) return unexpected(result.error());
    auto text = extract_text_result(*result);
    if (!text) return std::string();
    return std::move(*text);
}

// Unicode White_Space at the front of text: its length in bytes, 0 when none.
std::size_t white_space_at(std::string_view text, std::size_t at) {
    // The bytes are read as unsigned because plain char may be signed, in which case a byte such
    // as 0xC2 would compare as negative and match none of the tests below.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (at >= text.size()) return 0;
    unsigned char c = byte(at);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // The two-byte spaces are U+0085 (C2 85) and U+00A0 (C2 A0). They are tested before the
    // three-byte length check so that one standing at the very end of the text is still found.
    if (c == 0xC2 && at + 1 < text.size() && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) {
        return 2;
    }
    if (at + 2 >= text.size()) return 0;
    unsigned cp = 0;
    if ((c & 0xF0) == 0xE0) {
        // Joins the payload bits of a three-byte sequence, 4 + 6 + 6: E2 80 83 gives 0x2000 + 0 +
        // 3 = U+2003. The next line then rejects it unless both trailing bytes are continuation
        // bytes.
        cp = ((c & 0x0Fu) << 12) | ((byte(at + 1) & 0x3Fu) << 6) | (byte(at + 2) & 0x3Fu);
        if ((byte(at + 1) & 0xC0) != 0x80 || (byte(at + 2) & 0xC0) != 0x80) return 0;
    } else {
        return 0;
    }
    // The remaining white space code points all take three bytes in UTF-8, hence the fixed length.
    // U+FEFF is not among them, so a byte order mark is skipped only by the explicit test in
    // split_front_matter, and only at the very start.
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                 cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
}

}  // namespace

// Both parts joined always give the input again. For "---\na: 1\n---\n\nHi" the closing line break
// is at 8, the body index starts at 12 and moves past two line feeds to 14, leaving 14 bytes of
// front matter and the body "Hi".
PrimeDirectiveText split_front_matter(std::string_view text) {
    // The editor gives back LF alone, so every CR and the mark stay with the front
    // matter, which goes back byte for byte; the body starts at its first character.
    std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (std::size_t n = white_space_at(text, at)) at += n;
    // Without an opening marker the whole text is the body, including any mark and white space
    // just skipped. The index never passes the end of the text, so substr cannot throw here, even
    // for an empty text.
    if (text.substr(at, 3) != "---") return {"", std::string(text)};
    // The marker must follow a line end, so dashes inside a line do not close the block. npos is
    // the largest value, so min picks whichever search succeeded; with CRLF the LF search matches.
    // Starting right after the opening dashes lets an empty block, "---\n---", close at once.
    const auto close = std::min(text.find("\n---", at + 3), text.find("\r---", at + 3));
    // An opening marker that is never closed is not front matter: everything goes back as body, so
    // nothing the crew wrote is hidden from the editor.
    if (close == std::string_view::npos) return {"", std::string(text)};
    std::size_t body = close + 4;
    while (body < text.size() && (text[body] == '\n' || text[body] == '\r')) ++body;
    return {std::string(text.substr(0, body)), std::string(text.substr(body))};
}

std::string strip_front_matter(std::string_view text) {
    return split_front_matter(text).body;
}

// A tool that reports its own failure in the result fails the operation.
asio::awaitable<Outcome<json>> McpClient::call_checked(std::string name, json arguments) {
    // A failure of the call itself is returned as it came; only a result that did arrive is
    // examined for the flag.
    auto result = co_await call_tool(std::move(name), std::move(arguments));
    if (!result) co_return result;
    if (result->is_object()) {
        auto flag = result->find("isError");
        // Only a boolean true counts. A missing flag, false, or a value of another type such as
        // "true" leaves the result a success, and the type test must come first because get<bool>
        // throws on other types.
        if (flag != result->end() && flag->is_boolean() && flag->get<bool>()) {
            // The tool's first text becomes the visible message. If it has none, the operation
            // still fails, with the bare prefix "MCP error: ".
            auto text = extract_text_result(*result);
            co_return unexpected(Failure{"MCP error: " + (text ? *text : std::string()), {}});
        }
    }
    co_return result;
}

// Used by the operations that change something: success means that the call came back without a
// tool error. The result's content is dropped unread, so an odd or empty reply text does not fail
// a write.
asio::awaitable<Outcome<void>> McpClient::write(std::string name, json arguments) {
    auto result = co_await call_checked(std::move(name), std::move(arguments));
    if (!result) co_return unexpected(std::move(result).error());
    co_return Outcome<void>();
}

// Like the other operations here, this is a lazy coroutine: nothing is sent until it is awaited,
// and the client must stay alive until it finishes.
asio::awaitable<Outcome<std::vector<DirectiveTree>>> McpClient::list_tree() {
    auto result = co_await call_checked("identity_list_tree", json::object());
    co_return decode_text<std::vector<DirectiveTree>>(result, decode_directive_trees,
                                                      "Failed to parse identity tree");
}

asio::awaitable<Outcome<DirectiveDetail>> McpClient::get_directive(std::string directive_id) {
    json arguments = json::object();
    arguments["directive_id"] = std::move(directive_id);
    auto result = co_await call_checked("identity_get_directive", std::move(arguments));
    co_return decode_text<DirectiveDetail>(result, decode_directive_detail,
                                           "Failed to parse directive detail");
}

// Creation passes the new identifier as "id", whereas the later read, update and delete calls pass
// it as "directive_id".
asio::awaitable<Outcome<void>> McpClient::create_directive(std::string id, std::string name) {
    json arguments = json::object();
    arguments["id"] = std::move(id);
    arguments["name"] = std::move(name);
    arguments["body"] = "";
    co_return co_await write("identity_create_directive", std::move(arguments));
}

// A partial update: only the fields given are sent. To blank a field pass an empty string, since
// nullopt leaves its key out.
asio::awaitable<Outcome<void>> McpClient::update_directive(std::string directive_id,
                                                           std::optional<std::string> name,
                                                           std::optional<std::string> description,
                                                           std::optional<std::string> body) {
    json arguments = json::object();
    arguments["directive_id"] = std::move(directive_id);
    put_optional(arguments, "name", std::move(name));
    put_optional(arguments, "description", std::move(description));
    put_optional(arguments, "body", std::move(body));
    co_return co_await write("identity_update_directive", std::move(arguments));
}

asio::awaitable<Outcome<void>> McpClient::delete_directive(std::string directive_id) {
    json arguments = json::object();
    arguments["directive_id"] = std::move(directive_id);
    co_return co_await write("identity_delete_directive", std::move(arguments));
}

asio::awaitable<Outcome<RoleDetail>> McpClient::get_role(std::string directive_id,
                                                         std::string role_id) {
    json arguments = json::object();
    arguments["directive_id"] = std::move(directive_id);
    arguments["role_id"] = std::move(role_id);
    auto result = co_await call_checked("identity_get_role", std::move(arguments));
    co_return decode_text<RoleDetail>(result, decode_role_detail, "Failed to parse role detail");
}

// The parent goes in "directive_id" and the new role in "id"; the other role operations name the
// role "role_id".
asio::awaitable<Outcome<void>> McpClient::create_role(std::string directive_id, std::string id,
                                                      std::string name) {
    json arguments = json::object();
    arguments["directive_id"] = std::move(directive_id);
    arguments["id"] = std::move(id);
    arguments["name"] = std::move(name);
    arguments["body"] = "";
    co_return co_await write("identity_create_role", std::move(arguments));
}

asio::awaitable<Outcome<void>> McpClient::update_role(std::string directive_id, std::string role_id,
                                                      std::optional<std::string> name,
                                                      std::optional<std::string> description,
                                                      std::optional<std::string> autonomy,
                                                      std::optional<std::vector<std::string>> tools,
                                                      std::optional<std::string> body) {
    json arguments = json::object();
    arguments["directive_id"] = std::move(directive_id);
    arguments["role_id"] = std::move(role_id);
    put_optional(arguments, "name", std::move(name));
    put_optional(arguments, "description", std::move(description));
    put_optional(arguments, "autonomy", std::move(autonomy));
    if (tools) {
        // Starts as an explicit array because a default json value is null: with no tools to push,
        // the argument would go out as null instead of []. An empty list is thus sent, while
        // nullopt sends no "tools" key.
        json list = json::array();
        for (auto& tool : *tools) list.push_back(std::move(tool));
        arguments["tools"] = std::move(list);
    }
    put_optional(arguments, "body", std::move(body));
    co_return co_await write("identity_update_role", std::move(arguments));
}

asio::awaitable<Outcome<void>> McpClient::delete_role(std::string directive_id,
                                                      std::string role_id) {
    json arguments = json::object();
    arguments["directive_id"] = std::move(directive_id);
    arguments["role_id"] = std::move(role_id);
    co_return co_await write("identity_delete_role", std::move(arguments));
}

// Drops the front matter, so a caller that means to save the text again needs read_prime_directive
// to keep it.
asio::awaitable<Outcome<std::string>> McpClient::get_prime_directive() {
    auto read = co_await read_prime_directive();
    if (!read) co_return unexpected(std::move(read).error());
    co_return std::move(read->body);
}

// A reply without text is a failure here, unlike in read_tasks and read_learnings, so a malformed
// answer is not taken for an empty directive.
asio::awaitable<Outcome<PrimeDirectiveText>> McpClient::read_prime_directive() {
    auto result = co_await call_checked("identity_get_prime_directive", json::object());
    if (!result) co_return unexpected(std::move(result).error());
    auto text = extract_text_result(*result);
    if (!text) co_return unexpected(std::move(text).error());
    co_return split_front_matter(*text);
}

// Sends the text exactly as given. Front matter split off by read_prime_directive is not put back
// here; the caller has to join it in front of the body first.
asio::awaitable<Outcome<void>> McpClient::update_prime_directive(std::string body) {
    json arguments = json::object();
    arguments["body"] = std::move(body);
    co_return co_await write("identity_update_prime_directive", std::move(arguments));
}

asio::awaitable<Outcome<std::vector<AvailableToolEntry>>> McpClient::list_available_tools() {
    auto result = co_await call_checked("list_available_tools", json::object());
    co_return decode_text<std::vector<AvailableToolEntry>>(result, decode_available_tools,
                                                           "Failed to parse available tools");
}

// The role is addressed by one path instead of two ids, for example "one/solo" for role solo of
// directive one.
asio::awaitable<Outcome<std::string>> McpClient::read_tasks(std::string role_path) {
    json arguments = json::object();
    arguments["role_path"] = std::move(role_path);
    auto result = co_await call_checked("role_read_tasks", std::move(arguments));
    // Only a missing text becomes "". A lost connection, a timeout or a flagged tool error still
    // fails, so the caller can tell those from a role without tasks.
    co_return text_or_empty(result);
}

asio::awaitable<Outcome<void>> McpClient::update_tasks(std::string role_path, std::string content) {
    json arguments = json::object();
    arguments["role_path"] = std::move(role_path);
    arguments["content"] = std::move(content);
    co_return co_await write("role_update_tasks", std::move(arguments));
}

asio::awaitable<Outcome<std::string>> McpClient::read_learnings(std::string role_path) {
    json arguments = json::object();
    arguments["role_path"] = std::move(role_path);
    auto result = co_await call_checked("role_read_learnings", std::move(arguments));
    // Follows the same rule as read_tasks: a result without text reads as no learnings, while a
    // failed call stays a failure.
    co_return text_or_empty(result);
}

asio::awaitable<Outcome<void>> McpClient::update_learnings(std::string role_path,
                                                           std::string content) {
    json arguments = json::object();
    arguments["role_path"] = std::move(role_path);
    arguments["content"] = std::move(content);
    co_return co_await write("role_update_learnings", std::move(arguments));
}

}  // namespace teamhall::mcp
