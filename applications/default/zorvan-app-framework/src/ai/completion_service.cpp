/*
 * Forwards completions to the AI client and hands out finished results from the client's channel,
 * where the id returned by complete ties each result to its request.
 */
#include "ai/completion_service.hpp"

#include <utility>

namespace zorvan::framework::ai {

ClientCompletionService::ClientCompletionService(net::Runtime& runtime, std::string endpoint,
                                                 AiClientConfig config)
    : ClientCompletionService(AiClient::with_endpoint(runtime, std::move(endpoint), config)) {}

// Takes the pair from a single with_endpoint call, so the client and the receiver stored here
// belong together.
ClientCompletionService::ClientCompletionService(
    std::pair<AiClient, AiClient::ResultReceiver> parts)
    : client_(std::move(parts.first)), results_(std::move(parts.second)) {}

std::uint64_t ClientCompletionService::complete(std::vector<AiMessage> messages,
                                                AiOptions options) {
    return client_.complete(std::move(messages), options);
}

std::optional<AiResult> ClientCompletionService::try_next() {
    auto next = results_.try_recv();
    if (!next) return std::nullopt;
    return std::move(*next);
}

}  // namespace zorvan::framework::ai
