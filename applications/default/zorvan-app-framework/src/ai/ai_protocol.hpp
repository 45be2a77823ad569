#pragma once
// The tools/call request of the context_converse tool and the reading of its replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai_client.hpp"

namespace zorvan::framework::ai {

// The `params` object of one tools/call request.
nlohmann::json build_params(const std::vector<AiMessage>& messages, const AiOptions& options);

// The whole request as sent: compact, members in byte order of their names.
std::string serialize_request(std::uint64_t id, const nlohmann::json& params);

struct ParsedReply {
    std::uint64_t id;  // 0 when the reply's id cannot be read
    Result<std::string, AiError> result;
};

// Reads one incoming text message; nothing when it is not JSON.
std::optional<ParsedReply> parse_reply(std::string_view text);

}  // namespace zorvan::framework::ai
