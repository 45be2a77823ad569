/*
 * Runs the speech client against a fake service on this machine and checks the exact requests, the
 * connections and the log lines. speak works in the background and returns no result, so each test
 * first waits for a close, a received message or an error line and only then compares. Failures
 * are visible only as "TTS failed: ..." lines in the captured log, which keeps growing during a
 * test; later waits therefore ask for the second or third such line.
 */
#include "tts/tts_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_speech_service.hpp"
#include "zorvan/testing/log_capture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvan::framework::tts {
namespace {

using namespace std::chrono_literals;
using spdlog::level::level_enum;
using zorvan::testing::FakeSpeechAnswer;
using zorvan::testing::FakeSpeechService;
using zorvan::testing::LogCapture;

// Requests are compared as whole strings, so the key order and the lack of spaces matter as much
// as the values.
std::string auth_request(int id, const std::string& client) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0","method":"auth.register","params":{"client_id":")" + client +
           R"(","client_type":"guest-app"}})";
}

// text_json is a finished JSON literal with its quotes and escapes, so each test spells out the
// escaping it expects.
std::string synth_request(int id, const std::string& client, const std::string& language,
                          const std::string& text_json) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0","method":"external_tts.synthesize","params":{"client_id":")" +
           client + R"(","language":")" + language + R"(","text":)" + text_json + "}}";
}

class TtsClientTest : public ::testing::Test {
  protected:
    // Five seconds leaves a slow machine room to answer. The second value is the reply timeout,
    // which the silent-service test shortens.
    TtsClientConfig fast() const { return {5s, 5s}; }
    // Ends the background work while the service and the log capture still exist. Clients are
    // locals of the test body and are already gone by now.
    void TearDown() override { runtime.reset(); }

    // Connections count from 0, and the texts of one connection keep the order in which they
    // arrived.
    std::vector<std::string> texts_of(std::size_t connection) const {
        std::vector<std::string> out;
        for (const auto& r : service.received()) {
            if (r.connection == connection) out.push_back(r.text);
        }
        return out;
    }

    LogCapture logs{"zorvan_app_framework::tts"};
    FakeSpeechService service;
    std::unique_ptr<net::Runtime> runtime = std::make_unique<net::Runtime>(2);
};

// Request ids run on across utterances of one client: the first uses 1 and 2, the second 3 and 4.
TEST_F(TtsClientTest, EachUtteranceRegistersThenSpeaksWithTheNextTwoIds) {
    TtsClient client(*runtime, service.endpoint(), "checkers-app", fast());
    client.speak("Hello");
    // Waiting for the close before speaking again fixes which utterance gets which connection and
    // ids.
    ASSERT_TRUE(service.wait_for_closes(1));
    client.speak("again");
    ASSERT_TRUE(service.wait_for_closes(2));
    EXPECT_EQ(texts_of(0),
              (std::vector<std::string>{auth_request(1, "checkers-app"),
                                        synth_request(2, "checkers-app", "en-us", R"("Hello")")}));
    EXPECT_EQ(texts_of(1),
              (std::vector<std::string>{auth_request(3, "checkers-app"),
                                        synth_request(4, "checkers-app", "en-us", R"("again")")}));
    // The close message carries no status code.
    for (const auto& close : service.closes()) EXPECT_EQ(close.code, "");
    EXPECT_TRUE(logs.contains(level_enum::info, "TTS speaking: 5 chars"));
    EXPECT_TRUE(logs.contains(
        level_enum::debug,
        R"(TTS auth response: {"id":1,"jsonrpc":"2.0","result":{"client_id":"checkers-app","registered":true}})"));
    EXPECT_TRUE(logs.contains(
        level_enum::debug,
        R"(TTS synth response: {"id":2,"jsonrpc":"2.0","result":{"status":"queued"}})"));
    EXPECT_TRUE(logs.texts(level_enum::err).empty());

    // Another client counts from 1 again.
    TtsClient other(*runtime, service.endpoint(), "other", fast());
    // The id counter belongs to the client object, not to the process or the service.
    other.speak_with_lang("Bonjour", "fr-fr");
    ASSERT_TRUE(service.wait_for_closes(3));
    EXPECT_EQ(texts_of(2),
              (std::vector<std::string>{auth_request(1, "other"),
                                        synth_request(2, "other", "fr-fr", R"("Bonjour")")}));
}

TEST_F(TtsClientTest, TextsAreEscapedSentAsUtf8AndCountedInCharacters) {
    TtsClient client(*runtime, service.endpoint(), "c", fast());
    struct Case {
        std::string text;
        std::string json;
        std::size_t chars;
    };
    // The counts are characters after unescaping, not bytes: the second text has 26, with each
    // quote, backslash, newline and tab counting as one, and the accented text has 3 characters in
    // 6 bytes.
    const Case cases[] = {
        {"", R"("")", 0},
        {"He said \"hi\" \\ then\nleft\t.", R"("He said \"hi\" \\ then\nleft\t.")", 26},
        {"\xC3\xA9\xC3\xA0\xC3\xBC", "\"\xC3\xA9\xC3\xA0\xC3\xBC\"", 3},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        client.speak(c.text);
        ASSERT_TRUE(service.wait_for_closes(++n));
        auto texts = texts_of(n - 1);
        ASSERT_EQ(texts.size(), 2u);
        // Each utterance takes two ids and the synthesis has the later one, so utterance n uses
        // 2n: the third case expects id 6.
        EXPECT_EQ(texts[1], synth_request(static_cast<int>(2 * n), "c", "en-us", c.json));
        EXPECT_TRUE(
            logs.contains(level_enum::info, "TTS speaking: " + std::to_string(c.chars) + " chars"))
            << c.chars;
    }
}

TEST_F(TtsClientTest, TwoUtterancesAtOnceOpenTwoConnectionsWithFourDistinctIds) {
    TtsClient client(*runtime, service.endpoint(), "c", fast());
    client.speak("one");
    client.speak("two");
    ASSERT_TRUE(service.wait_for_closes(2));
    // Either utterance may connect first, so ids and texts are gathered in sets and compared
    // without order.
    std::set<int> ids;
    std::set<std::string> spoken;
    for (std::size_t conn = 0; conn < 2; ++conn) {
        auto texts = texts_of(conn);
        ASSERT_EQ(texts.size(), 2u);
        // Skips the six characters of {"id": so that stoi starts at the number and stops at the
        // comma.
        int auth = std::stoi(texts[0].substr(6));
        int synth = std::stoi(texts[1].substr(6));
        // Within one connection the registration takes its id first; how the two utterances share
        // out 1 to 4 is left open.
        EXPECT_LT(auth, synth);
        EXPECT_NE(texts[0].find("auth.register"), std::string::npos);
        EXPECT_NE(texts[1].find("external_tts.synthesize"), std::string::npos);
        ids.insert({auth, synth});
        // Cuts from the text key to the end of the message, which is why the expected values carry
        // the closing braces.
        spoken.insert(texts[1].substr(texts[1].find(R"("text":)")));
    }
    EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4}));
    EXPECT_EQ(spoken, (std::set<std::string>{R"("text":"one"}})", R"("text":"two"}})"}));
}

TEST_F(TtsClientTest, ServiceDownGivesOneErrorLineAndSpeakReturnsAtOnce) {
    // Bound and never listening: connections to it are refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initialisation, so the system picks a free one at bind, and
    // getsockname reads it back for the URL. The socket stays open until the error is logged,
    // which keeps the port from being taken over.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    TtsClient client(*runtime, "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "c",
                     fast());
    client.speak("nobody hears this");
    ASSERT_TRUE(logs.wait_for(level_enum::err, "TTS failed: "));
    ::close(fd);
    EXPECT_EQ(logs.texts(level_enum::err),
              (std::vector<std::string>{"TTS failed: Connect failed: Connection refused"}));
    // The "TTS speaking" line is missing when no connection was made.
    EXPECT_TRUE(logs.texts(level_enum::info).empty());

    TtsClient bad(*runtime, "not a url", "c", fast());
    // A malformed URL is not refused by the constructor; it fails like an unreachable service, as
    // a log line after speak.
    bad.speak("x");
    ASSERT_TRUE(logs.wait_for(level_enum::err, "TTS failed: ", 2));
    EXPECT_EQ(logs.texts(level_enum::err)[1],
              "TTS failed: Connect failed: invalid WebSocket URL: not a url");

    // Here something does listen but turns down the WebSocket handshake, so the error text differs
    // and no request arrives.
    service.refuse_connections();
    TtsClient declined(*runtime, service.endpoint(), "c", fast());
    declined.speak("x");
    ASSERT_TRUE(logs.wait_for(level_enum::err, "TTS failed: ", 3));
    EXPECT_EQ(
        logs.texts(level_enum::err)[2],
        "TTS failed: Connect failed: The WebSocket handshake was declined by the remote peer");
    EXPECT_TRUE(service.received().empty());
}

TEST_F(TtsClientTest, ErrorRepliesFailTheUtteranceOnce) {
    TtsClient client(*runtime, service.endpoint(), "c", fast());
    // A refused registration still lets the synthesis request go out.
    service.answer_register(FakeSpeechAnswer::error(-32001, "unknown client"));
    client.speak("first");
    ASSERT_TRUE(logs.wait_for(level_enum::err, "TTS failed: "));
    // Two texts on the connection show that the synthesis request was sent although the
    // registration was refused.
    ASSERT_EQ(texts_of(0).size(), 2u);
    EXPECT_NE(texts_of(0)[1].find("external_tts.synthesize"), std::string::npos);
    EXPECT_EQ(logs.texts(level_enum::err),
              (std::vector<std::string>{"TTS failed: Auth rejected: unknown client"}));

    // Registration succeeds again, so the error line can only come from the synthesis.
    service.answer_register(FakeSpeechAnswer::reply());
    service.answer_synthesize(FakeSpeechAnswer::error(-32002, "no voice for language"));
    client.speak("second");
    ASSERT_TRUE(logs.wait_for(level_enum::err, "TTS failed: ", 2));
    EXPECT_EQ(logs.texts(level_enum::err)[1], "TTS failed: Synth rejected: no voice for language");

    // Both refused: still one line, for the first refusal.
    service.answer_register(FakeSpeechAnswer::error(1, "again"));
    client.speak("third");
    ASSERT_TRUE(logs.wait_for(level_enum::err, "TTS failed: ", 3));
    // Waiting until the service is idle gives a wrong second error line time to appear before the
    // lines are counted.
    ASSERT_TRUE(service.wait_for_closes(3));
    ASSERT_TRUE(service.wait_for_idle());
    EXPECT_EQ(logs.texts(level_enum::err).size(), 3u);
    EXPECT_EQ(logs.texts(level_enum::err)[2], "TTS failed: Auth rejected: again");
}

TEST_F(TtsClientTest, RegistrationAnsweredWithCloseMakesTheSynthesisSendFail) {
    TtsClient client(*runtime, service.endpoint(), "c", fast());
    service.answer_register(FakeSpeechAnswer::close());
    client.speak("never spoken");
    // Only the beginning of the line is matched; the reason that follows the prefix is left open.
    ASSERT_TRUE(logs.wait_for(level_enum::err, "TTS failed: Synth send failed: "));
    EXPECT_EQ(texts_of(0).size(), 1u);
    EXPECT_TRUE(logs.contains(level_enum::info, "TTS speaking: 12 chars"));
}

TEST_F(TtsClientTest, SilentServiceIsGivenUpAfterTheReplyTimeout) {
    // A reply timeout of 100 ms keeps the test short while the first limit stays generous.
    TtsClient client(*runtime, service.endpoint(), "c", {5s, 100ms});
    // No answer to the synthesis: the utterance ends without an error.
    service.answer_synthesize(FakeSpeechAnswer::silence());
    client.speak("quiet");
    // Two received messages mean that both requests went out; the wait for idle then covers the
    // time until the client gives up.
    ASSERT_TRUE(service.wait_for_received(2));
    ASSERT_TRUE(service.wait_for_idle());
    // No answer to the registration: the connection is given up, so the synthesis
    // request cannot be sent.
    service.answer_register(FakeSpeechAnswer::silence());
    client.speak("quieter");
    ASSERT_TRUE(logs.wait_for(level_enum::err, "TTS failed: Synth send failed: "));
    // The log holds both utterances, so a single error line also proves that the unanswered
    // synthesis logged none.
    EXPECT_EQ(logs.texts(level_enum::err).size(), 1u);
    EXPECT_EQ(texts_of(1).size(), 1u);
}

}  // namespace
}  // namespace zorvan::framework::tts
