#pragma once
// A stand-in for the local speech service: JSON-RPC over WebSocket, auth.register
// then external_tts.synthesize on each connection. It records every text message it
// receives and every close message, and can be told how to answer each method.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorvan::testing {

struct FakeSpeechAnswer {
    enum class Action {
        Reply,    // a result
        Error,    // error {code, message}
        Close,    // a close message instead of a reply
        Silence,  // no reply
        Drop,     // the connection is dropped
    };
    Action action = Action::Reply;
    std::int64_t code = 0;
    std::string message;

    static FakeSpeechAnswer reply() { return {}; }
    static FakeSpeechAnswer error(std::int64_t code, std::string message) {
        return {Action::Error, code, std::move(message)};
    }
    static FakeSpeechAnswer close() { return {Action::Close, 0, {}}; }
    static FakeSpeechAnswer silence() { return {Action::Silence, 0, {}}; }
    static FakeSpeechAnswer drop() { return {Action::Drop, 0, {}}; }
};

class FakeSpeechService {
  public:
    static constexpr std::uint16_t kDefaultPort = 8131;

    struct Received {
        std::size_t connection;  // 0, 1, ... in order of the opening handshakes
        std::string text;
    };
    struct Close {
        std::size_t connection;
        std::string code;  // the close message's status code, empty when it has none
    };

    // Listens on 127.0.0.1 at an ephemeral port, or at the given one; throws
    // std::runtime_error when it cannot listen.
    FakeSpeechService();
    explicit FakeSpeechService(std::uint16_t port);
    ~FakeSpeechService();
    FakeSpeechService(const FakeSpeechService&) = delete;
    FakeSpeechService& operator=(const FakeSpeechService&) = delete;

    std::uint16_t port() const;
    std::string endpoint() const;  // ws://127.0.0.1:<port>

    // How every later request of that method is answered (a result by default).
    void answer_register(FakeSpeechAnswer answer);
    void answer_synthesize(FakeSpeechAnswer answer);
    void refuse_connections(bool refuse = true);
    // Called with the text of each synthesis request (from the service's thread).
    void on_speak(
        std::function<void(const std::string& text, const std::string& language)> callback);

    std::vector<Received> received() const;
    std::vector<Close> closes() const;
    std::size_t connections() const;
    bool wait_for_received(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool wait_for_closes(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until every connection accepted so far has ended.
    bool wait_for_idle(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zorvan::testing
