#include "tts/tts_client.hpp"

#include "zorvan/net/asio.hpp"

#include <atomic>
#include <cstdint>
#include <optional>

#include "zorvan/common/logging.hpp"
#include "zorvan/common/result.hpp"
#include "ai/service_socket.hpp"
#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/ws_url.hpp"

namespace zorvan::framework::tts {

namespace asio = boost::asio;
namespace json_rpc = zorvan::net::json_rpc;

struct TtsClient::Inner {
    Inner(asio::any_io_executor ex, std::string ep, std::string id, TtsClientConfig cfg)
        : executor(std::move(ex)),
          endpoint(std::move(ep)),
          client_id(std::move(id)),
          config(cfg),
          log(zorvan::log::get("zorvan_app_framework::tts")) {}

    asio::any_io_executor executor;
    const std::string endpoint;
    const std::string client_id;
    const TtsClientConfig config;
    std::atomic<std::int64_t> next_id{1};
    std::shared_ptr<spdlog::logger> log;
};

namespace {


using Inner = TtsClient::Inner;

// The service's refusal in a reply, if the reply is one: the error's message, or the
// error value's JSON text when it has no message string.
std::optional<std::string> error_reply(const std::string& text) {
    auto value = json_rpc::parse(text);
    if (!value) return std::nullopt;
    auto reply = json_rpc::classify_reply(*value);
    if (reply.kind != json_rpc::Reply::Kind::Error) return std::nullopt;
    if (reply.error.message) return *reply.error.message;
    return json_rpc::serialize((*value)["error"]);
}

// Reads the one reply that follows a request and says whether it was an error reply.
// Anything but a text message is passed over, as is a reply that never comes.
asio::awaitable<std::optional<std::string>> read_reply(Inner& inner, net::ClientSocket& conn,
                                                       std::string_view what) {
    auto in = co_await conn.read(inner.config.reply_timeout);
    if (in.kind != net::ClientIncoming::Kind::Text) co_return std::nullopt;
    inner.log->debug("TTS {} response: {}", what, in.data);
    co_return error_reply(in.data);
}

asio::awaitable<Result<void, std::string>> do_speak(std::shared_ptr<Inner> inner, std::string text,
                                                    std::string language) {
    auto conn = co_await ai::connect_service_socket(inner->endpoint, inner->config.connect_timeout);
    if (!conn) co_return unexpected("Connect failed: " + conn.error().text);

    std::int64_t auth_id = inner->next_id.fetch_add(1, std::memory_order_relaxed);
    nlohmann::json auth_params = {{"client_id", inner->client_id}, {"client_type", "guest-app"}};
    auto sent = co_await conn->send_text(json_rpc::serialize(
        json_rpc::make_request(auth_id, "auth.register", std::move(auth_params))));
    if (!sent) {
        conn->drop();
        co_return unexpected("Auth send failed: " + sent.error());
    }
    // A refused registration fails the utterance, but the synthesis request still
    // goes out: the service may speak for an unregistered client all the same.
    std::optional<std::string> failure;
    if (auto refused = co_await read_reply(*inner, *conn, "auth")) {
        failure = "Auth rejected: " + *refused;
    }

    std::int64_t synth_id = inner->next_id.fetch_add(1, std::memory_order_relaxed);
    nlohmann::json synth_params = {
        {"text", text}, {"client_id", inner->client_id}, {"language", std::move(language)}};
    std::string request = json_rpc::serialize(
        json_rpc::make_request(synth_id, "external_tts.synthesize", std::move(synth_params)));
    inner->log->info("TTS speaking: {} chars", json_rpc::char_count(text));
    sent = co_await conn->send_text(std::move(request));
    if (!sent) {
        conn->drop();
        co_return unexpected("Synth send failed: " + sent.error());
    }
    if (auto refused = co_await read_reply(*inner, *conn, "synth"); refused && !failure) {
        failure = "Synth rejected: " + *refused;
    }

    // The close message goes out without waiting for the service's answer.
    conn->close_in_background();
    if (failure) co_return unexpected(std::move(*failure));
    co_return Result<void, std::string>{};
}

asio::awaitable<void> utterance(std::shared_ptr<Inner> inner, std::string text,
                                std::string language) {
    try {
        auto done = co_await do_speak(inner, std::move(text), std::move(language));
        if (!done) inner->log->error("TTS failed: {}", done.error());
    } catch (const std::exception& e) {
        inner->log->error("TTS failed: {}", e.what());
    }
}

}  // namespace

TtsClient::TtsClient(net::Runtime& runtime, std::string endpoint, std::string client_id,
                     TtsClientConfig config)
    : inner_(std::make_shared<Inner>(runtime.io_context().get_executor(), std::move(endpoint),
                                     std::move(client_id), config)) {}

void TtsClient::speak(std::string_view text) const {
    speak_with_lang(text, kDefaultLanguage);
}

void TtsClient::speak_with_lang(std::string_view text, std::string_view language) const {
    // Each utterance has its own connection, and so its own strand.
    asio::co_spawn(asio::make_strand(inner_->executor),
                   utterance(inner_, std::string(text), std::string(language)), asio::detached);
}

}  // namespace zorvan::framework::tts
