/*
 * Asks the context service for one conversation record and decodes the answer. The public
 * coroutine takes a number from the shared counter and runs the private one on a fresh strand;
 * that one connects, sends the two requests in turn, reads one message after each, and hands the
 * JSON to the decoder. Failures to connect, send, read or parse come back as error text in the
 * Result. The private coroutine reads the endpoint and options through the object, so the client
 * must outlive a call in progress.
 */
#include "context_client.hpp"

#include <limits>

#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/asio.hpp"
#include "zorvan/net/client_socket.hpp"

namespace folioview {
namespace asio = boost::asio;
using json = nlohmann::json;
using zorvan::Result;
using zorvan::unexpected;

namespace {

// Looked up on first use and kept for later calls; the language makes this initialisation safe
// when several threads arrive at once.
const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("folioview::context_client");
    return log;
}

// Reads a JSON integer into T only if it fits, and leaves out untouched otherwise. For a 32-bit
// count, 2147483648 arrives as an unsigned number above the maximum 2147483647 and is refused.
// Floating-point numbers such as 3.0 are refused too.
template <typename T>
bool read_integer(const json& v, T& out) {
    // Must come before the signed test: is_number_integer is also true for unsigned values, and
    // one above the int64 maximum would change its value when read as int64.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(u);
        return true;
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(i);
        return true;
    }
    return false;
}

// A null pointer stands for an absent member. Title alone may be absent or null, which leaves
// c.title empty; a title of another type fails the whole record. On false, c may already hold some
// fields, so callers must discard it.
bool read_fields(const json* id, const json* user_id, const json* created, const json* updated,
                 const json* count, const json* title, Conversation& c) {
    if (!id || !id->is_string() || !user_id || !user_id->is_string()) return false;
    if (!created || !read_integer(*created, c.created_at)) return false;
    if (!updated || !read_integer(*updated, c.updated_at)) return false;
    if (!count || !read_integer(*count, c.message_count)) return false;
    if (title && !title->is_null()) {
        if (!title->is_string()) return false;
        c.title = title->get<std::string>();
    }
    c.id = id->get<std::string>();
    c.user_id = user_id->get<std::string>();
    return true;
}

}  // namespace

// Both accepted shapes are reduced to six pointers into value, so they go through the same checks.
// Further members of an object are ignored.
std::optional<Conversation> decode_conversation(const json& value) {
    Conversation c;
    if (value.is_object()) {
        auto member = [&](const char* name) -> const json* {
            auto it = value.find(name);
            return it == value.end() ? nullptr : &*it;
        };
        if (!read_fields(member("id"), member("user_id"), member("created_at"),
                         member("updated_at"), member("message_count"), member("title"), c)) {
            return std::nullopt;
        }
        return c;
    }
    // The size is checked before indexing. Since it must be exactly six, a missing title has to be
    // written as null here, whereas an object may leave it out.
    if (value.is_array() && value.size() == 6) {
        if (!read_fields(&value[0], &value[1], &value[2], &value[3], &value[4], &value[5], c)) {
            return std::nullopt;
        }
        return c;
    }
    return std::nullopt;
}

ContextClient::ContextClient(std::string endpoint, ContextClientOptions options)
    : endpoint_(std::move(endpoint)), options_(options) {}

std::string ContextClient::endpoint_from(const Environment& env) {
    return env("CONTEXT_SERVICE_URL").value_or(kDefaultContextServiceUrl);
}

// The library's default object type sorts its keys, so the text comes out in the same order
// however the members are listed here.
std::string ContextClient::initialize_request(std::uint64_t n) {
    json request = {{"id", n},
                    {"jsonrpc", "2.0"},
                    {"method", "initialize"},
                    {"params",
                     {{"clientInfo", {{"name", "markdown-viewer"}, {"version", "1.0.0"}}},
                      {"protocolVersion", "2024-11-05"}}}};
    return request.dump();
}

// Uses the id after the one in initialize_request: with n = 1 the requests carry ids 1 and 2. The
// next call takes n = 2 and so reuses id 2, but on a connection of its own.
std::string ContextClient::tool_call_request(std::uint64_t n, const std::string& conversation_id,
                                             const std::string& user_id) {
    json request = {{"id", n + 1},
                    {"jsonrpc", "2.0"},
                    {"method", "tools/call"},
                    {"params",
                     {{"arguments", {{"conversation_id", conversation_id}, {"user_id", user_id}}},
                      {"name", "conversation_get_or_create"}}}};
    // With the default handler, dump throws on text that is not valid UTF-8; replace puts U+FFFD
    // there instead, so odd ids cannot throw out of the coroutine. The -1 keeps the output on one
    // line.
    return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

asio::awaitable<Result<Conversation, std::string>> ContextClient::get_or_create_conversation(
    std::string conversation_id, std::string user_id) {
    // The number is taken before connecting: a call that fails later has used it too.
    const std::uint64_t n = counter_.fetch_add(1);
    // Built on the caller's executor, the strand keeps the connection's handlers from running at
    // the same time even if several threads serve that executor.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand, call(n, std::move(conversation_id), std::move(user_id)), asio::use_awaitable);
}

asio::awaitable<Result<Conversation, std::string>> ContextClient::call(std::uint64_t n,
                                                                       std::string conversation_id,
                                                                       std::string user_id) {
    zorvan::net::ClientOptions options;
    options.connect_timeout = options_.connect_timeout;
    // Closing has no option of its own; it shares the reply limit, 10 seconds by default.
    options.close_timeout = options_.reply_timeout;
    auto connected = co_await zorvan::net::ClientSocket::connect(endpoint_, options);
    if (!connected) {
        co_return unexpected("Failed to connect to Context Service at " + endpoint_ + ": " +
                             connected.error().text);
    }
    zorvan::net::ClientSocket socket = std::move(*connected);
    // Dropped without a close message unless the reply was read.
    struct DropGuard {
        // A reference, so the guard must be declared after the socket: locals are destroyed in
        // reverse order, and the guard still needs a live socket in its destructor.
        zorvan::net::ClientSocket& socket;
        bool armed = true;
        ~DropGuard() {
            if (armed) socket.drop();
        }
    } guard{socket};

    if (auto sent = co_await socket.send_text(initialize_request(n)); !sent) {
        co_return unexpected("Failed to send init: " + sent.error());
    }
    // The content of this message is not examined. Reading it here takes it off the stream, so
    // that the next read can deliver the answer to the tool call.
    auto init = co_await socket.read(options_.reply_timeout);
    using Kind = zorvan::net::ClientIncoming::Kind;
    if (init.kind == Kind::Closed || init.kind == Kind::Ended) {
        co_return unexpected(std::string("No init response"));
    }
    if (init.kind == Kind::Error) co_return unexpected("Init response error: " + init.data);

    if (auto sent = co_await socket.send_text(tool_call_request(n, conversation_id, user_id));
        !sent) {
        co_return unexpected("Failed to send tool call: " + sent.error());
    }
    auto reply = co_await socket.read(options_.reply_timeout);
    if (reply.kind == Kind::Closed || reply.kind == Kind::Ended) {
        co_return unexpected(std::string("No tool response"));
    }
    if (reply.kind == Kind::Error) co_return unexpected("Tool response error: " + reply.data);
    // Whatever is left that is not text is turned away before parsing.
    if (reply.kind != Kind::Text) co_return unexpected(std::string("Unexpected response type"));

    json parsed;
    try {
        parsed = json::parse(reply.data);
    } catch (const json::exception& e) {
        co_return unexpected(std::string("Failed to parse response: ") + e.what());
    }
    // Disarmed after parsing, so a reply that is not JSON still leaves through the guard. From
    // here the socket is closed properly first; the outcome of that is ignored because the answer
    // is already in memory.
    guard.armed = false;
    (void)co_await socket.close();
    socket.drop();
    // Tested before the result, so a reply holding both counts as an error. The type checks below
    // keep the accessors from throwing: {"error":{"code":1}} has no message and gives "MCP error:
    // Unknown error".
    if (parsed.is_object() && parsed.contains("error")) {
        const json& error = parsed["error"];
        if (error.is_object() && error.contains("message") && error["message"].is_string()) {
            co_return unexpected("MCP error: " + error["message"].get<std::string>());
        }
        co_return unexpected(std::string("MCP error: Unknown error"));
    }
    if (!parsed.is_object() || !parsed.contains("result")) {
        co_return unexpected(std::string("No result in response"));
    }
    const json& result = parsed["result"];
    // A conversation that does not decode falls through to the same error as one that is absent.
    if (result.is_object() && result.contains("conversation")) {
        if (auto conversation = decode_conversation(result["conversation"])) {
            logger()->debug("Got/created conversation {}", zorvan::log_escaped(conversation_id));
            co_return std::move(*conversation);
        }
    }
    co_return unexpected(std::string("No conversation in response"));
}

}  // namespace folioview
