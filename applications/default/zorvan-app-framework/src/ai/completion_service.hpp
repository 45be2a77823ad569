#pragma once
// What a guest's own logic holds of the AI service: send a completion, take the results
// that are ready. The guest's core is written against this interface and so needs no
// network in its tests; the program gives it the real client.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_client.hpp"

namespace zorvan::framework::ai {

class CompletionService {
  public:
    virtual ~CompletionService() = default;
    // Returns the request's id at once; its AiResult comes later through try_next.
    virtual std::uint64_t complete(std::vector<AiMessage> messages, AiOptions options) = 0;
    // The next result that is ready; nothing when none is (or the channel is closed).
    virtual std::optional<AiResult> try_next() = 0;
};

// The service through the framework's client: owns the client and its result receiver.
class ClientCompletionService final : public CompletionService {
  public:
    // Starts the client's connection task on the runtime, which must outlive this.
    ClientCompletionService(net::Runtime& runtime, std::string endpoint,
                            AiClientConfig config = {});

    std::uint64_t complete(std::vector<AiMessage> messages, AiOptions options) override;
    std::optional<AiResult> try_next() override;

    const AiClient& client() const { return client_; }

  private:
    explicit ClientCompletionService(std::pair<AiClient, AiClient::ResultReceiver> parts);

    AiClient client_;
    AiClient::ResultReceiver results_;
};

}  // namespace zorvan::framework::ai
