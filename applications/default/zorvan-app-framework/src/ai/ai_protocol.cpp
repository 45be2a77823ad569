/*
 * Builds the JSON-RPC text of one tools/call request from a conversation and its options, and
 * reads a reply's text back into a request id with either the completion or an error. A sender
 * passes the object from build_params to serialize_request together with an id of its own
 * choosing. The service repeats that id, and parse_reply returns it so the caller can find the
 * waiting request. No state is kept between calls.
 */
#include "ai/ai_protocol.hpp"

#include <cmath>

#include "zorvan/net/json_rpc.hpp"

namespace zorvan::framework::ai {

namespace json_rpc = zorvan::net::json_rpc;
using nlohmann::json;

std::string_view role_name(AiRole role) {
    switch (role) {
        case AiRole::System:
            return "system";
        case AiRole::User:
            return "user";
        case AiRole::Assistant:
            return "assistant";
    }
    // Reached only by a value outside the enumerators, which then goes out as a user message.
    return "user";
}

std::string AiError::to_string() const {
    switch (kind) {
        case NotConnected:
            return "AI service not connected";
        case ConnectionFailed:
            return "Connection failed: " + text;
        case Timeout:
            return "Request timed out";
        case ServerError:
            return "Server error: " + text;
    }
    return "AI error";
}

std::ostream& operator<<(std::ostream& out, const AiError& error) {
    return out << error.to_string();
}

json build_params(const std::vector<AiMessage>& messages, const AiOptions& options) {
    // Made an array explicitly: an empty conversation must go as [], while a default-constructed
    // json would go as null.
    json list = json::array();
    for (const auto& m : messages) {
        list.push_back({{"role", role_name(m.role)}, {"content", m.content}});
    }
    // The temperature travels as the 32-bit value widened, so the default reads
    // 0.699999988079071; a non-finite one has no JSON form and goes as null.
    double temperature = static_cast<double>(options.temperature.value_or(kDefaultTemperature));
    json temperature_value = std::isfinite(temperature) ? json(temperature) : json(nullptr);
    json arguments = {
        {"capability", "default"},
        {"client_id", "app"},
        {"messages", std::move(list)},
        {"request_type", "completion"},
        {"needs_context", false},
        {"needs_tools", false},
        {"options",
         {{"temperature", std::move(temperature_value)},
          {"max_tokens", options.max_tokens.value_or(kDefaultMaxTokens)}}},
    };
    return {{"name", "context_converse"}, {"arguments", std::move(arguments)}};
}

std::string serialize_request(std::uint64_t id, const json& params) {
    return json_rpc::serialize(json_rpc::make_request(id, "tools/call", params));
}

std::optional<ParsedReply> parse_reply(std::string_view text) {
    auto value = json_rpc::parse(text);
    // Text that is not JSON has no id to match, so no request can be failed for it.
    if (!value) return std::nullopt;
    auto reply = json_rpc::classify_reply(*value);
    std::uint64_t id = json_rpc::id_as_u64(reply.id);
    switch (reply.kind) {
        case json_rpc::Reply::Kind::Error:
            return ParsedReply{
                id,
                unexpected(AiError::server_error(reply.error.message.value_or("Unknown error")))};
        case json_rpc::Reply::Kind::Result:
            // A result without readable text still counts as success, with an empty completion:
            // {"result":{}} gives "".
            return ParsedReply{id, json_rpc::tool_result_text(*reply.result).value_or("")};
        case json_rpc::Reply::Kind::Neither:
            break;
    }
    // JSON with neither member still yields its id, so the waiting request gets an error instead
    // of no answer.
    return ParsedReply{id, unexpected(AiError::server_error("No result in response"))};
}

}  // namespace zorvan::framework::ai
