#pragma once
// The guest framework's fire-and-forget client for the local speech service. Each
// utterance is a task of its own with its own WebSocket connection: auth.register,
// then external_tts.synthesize, one reply read after each. Nothing comes back to
// the caller; failures are logged.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace zorvan::net {
class Runtime;
}

namespace zorvan::framework::tts {

inline constexpr std::string_view kDefaultTtsEndpoint = "ws://127.0.0.1:8131";
inline constexpr std::string_view kDefaultLanguage = "en-us";

// Bounds of one utterance's waits, so a stuck service never keeps a task forever.
struct TtsClientConfig {
    std::chrono::milliseconds connect_timeout{10000};
    // A reply that does not come within this is given up, and the connection with it.
    std::chrono::milliseconds reply_timeout{30000};
};

class TtsClient {
  public:
    // Opens nothing and cannot fail. The runtime must outlive every use of the client.
    TtsClient(net::Runtime& runtime, std::string endpoint, std::string client_id,
              TtsClientConfig config = {});

    // speak_with_lang(text, "en-us").
    void speak(std::string_view text) const;

    // Copies both texts, starts the utterance task and returns at once.
    void speak_with_lang(std::string_view text, std::string_view language) const;

    struct Inner;

  private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zorvan::framework::tts
