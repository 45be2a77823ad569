/*
 * Carries tool calls over one WebSocket connection and turns every way a call can end into either
 * a JSON result or a Failure with a fixed message. connect sets up the callbacks that read replies
 * and note the connection's end, then hands the open connection to a new client. call_tool numbers
 * each request, awaits its reply and maps the failure kinds to messages. The end callback and the
 * calls share one flag, which lives apart from the client so that moving the client does not
 * disturb it.
 */
#include "mcp/mcp_client.hpp"

#include "zorvan/net/asio.hpp"

#include <atomic>
#include <mutex>

#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/rpc_connection.hpp"

namespace teamhall::mcp {

using zorvan::unexpected;

namespace asio = boost::asio;
namespace net = zorvan::net;
using nlohmann::json;

namespace {

constexpr const char* kLogTarget = "teamhall::mcp";
constexpr const char* kMethod = "tools/call";

std::shared_ptr<spdlog::logger> logger() {
    // Looked up once, on first use, and kept for later calls.
    static auto log = zorvan::log::get(kLogTarget);
    return log;
}

Failure fail(std::string message, std::string cause = {}) {
    return Failure{std::move(message), std::move(cause)};
}

// Only a non-negative integer written without fraction or exponent is an id; anything
// else reads as 0, which no call uses. (A digit string is not an id here.)
json strict_id(const json& message) {
    // Examples: 7 gives 7, while 7.0, -3, "7" and a missing id all give 0. As call ids start at 1,
    // a reply read as 0 matches no call.
    if (!message.is_object()) return json(std::uint64_t{0});
    auto it = message.find("id");
    if (it == message.end()) return json(std::uint64_t{0});
    if (it->is_number_unsigned()) return *it;
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return json(static_cast<std::uint64_t>(it->get<std::int64_t>()));
    }
    return json(std::uint64_t{0});
}

// Every parsed frame is a reply: a usable error wins over a result.
net::RpcReply read_reply(const json& message) {
    auto log = logger();
    if (log->should_log(spdlog::level::debug)) {
        log->debug("Received MCP response: {}", net::json_rpc::serialize(message));
    }
    // Starts from the outcome for a reply with neither part usable; the steps below replace it
    // when they find something better. A frame that is not an object keeps it.
    net::RpcReply reply{strict_id(message),
                        unexpected(net::RpcFailure{net::RpcFailure::Kind::Neither, {}, 0, json()})};
    if (!message.is_object()) return reply;
    auto error = message.find("error");
    if (error != message.end()) {
        // An error member that does not decode, such as null, is passed over, so a result beside
        // it still counts.
        if (auto decoded = decode_mcp_error(*error)) {
            reply.outcome =
                unexpected(net::RpcFailure{net::RpcFailure::Kind::RpcError,
                                           std::move(decoded->message), decoded->code, json()});
            return reply;
        }
    }
    auto result = message.find("result");
    // Presence is what counts: a result of null is still a successful outcome.
    if (result != message.end()) reply.outcome = *result;
    return reply;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// What the connection's end tells the calls: once the writer has failed a send,
// calls no longer reach it.
struct McpClient::Shared {
    // Set by the end callback or by call_tool and never cleared, so a client that has reached this
    // state stays there. Atomic, so the two may touch it without a lock.
    std::atomic<bool> writer_ended{false};
};

McpClient::McpClient(std::shared_ptr<net::RpcConnection> connection, std::shared_ptr<Shared> shared,
                     ClientSettings settings)
    : connection_(std::move(connection)), shared_(std::move(shared)), settings_(settings) {}

// Moving empties both pointers of the source, so calls on it fail at their first check. The id
// counter is copied, and the new owner goes on with the next number.
McpClient::McpClient(McpClient&&) noexcept = default;
McpClient& McpClient::operator=(McpClient&&) noexcept = default;
McpClient::~McpClient() = default;

asio::awaitable<Outcome<McpClient>> McpClient::connect(std::string endpoint,
                                                       ClientSettings settings) {
    auto log = logger();
    log->info("Connecting to MCP server at {}", endpoint);
    net::ClientOptions socket_options;
    socket_options.connect_timeout = settings.connect_timeout;
    socket_options.read_limit = settings.read_limit;
    socket_options.no_delay = true;

    // Made before the options because the end callback captures it. Capturing the client instead
    // is not possible: it does not exist yet, and later it may move.
    auto shared = std::make_shared<Shared>();
    net::RpcOptions options;
    options.writer = net::RpcOptions::Writer::IntegerSorted;
    options.request_timeout = settings.call_timeout;
    options.reject_duplicate_keys = true;
    options.read_reply = [](const json& message) -> std::optional<net::RpcReply> {
        return read_reply(message);
    };
    options.on_unrecognized = [](std::string_view text) {
        logger()->debug("Received MCP response: {}", zorvan::log_escaped(text));
    };
    options.on_end = [shared](const std::string& why) {
        auto end_log = logger();
        if (starts_with(why, "closed by the peer")) {
            end_log->info("MCP WebSocket closed");
        } else if (starts_with(why, "send failed: ")) {
            // From here call_tool refuses at once. The prefix "send failed: " is 13 characters
            // long, so substr(13) leaves just the reason for the log.
            shared->writer_ended = true;
            end_log->error("Failed to send MCP request: {}", why.substr(13));
        } else if (why != "the stream ended" && why != "dropped") {
            end_log->error("MCP WebSocket error: {}", why);
        }
    };
    // The connection's own lines stay apart from the client's.
    options.log_target = "teamhall::mcp::connection";

    auto opened = co_await net::RpcConnection::connect(
        std::move(endpoint), std::move(socket_options), std::move(options));
    if (!opened) {
        co_return unexpected(fail("Failed to connect to MCP WebSocket", opened.error().text));
    }
    log->info("Connected to MCP server");
    co_return McpClient(std::move(*opened), std::move(shared), settings);
}

bool McpClient::connected() const {
    // The pointer is tested first, since a moved-from client has neither pointer to follow.
    return connection_ && !connection_->ended() && !shared_->writer_ended;
}

asio::awaitable<Outcome<json>> McpClient::call_tool(std::string name, json arguments) {
    // The number is used up even when the call fails before sending, so ids are never reused. The
    // counter is a plain integer, one reason why calls must not overlap.
    const std::uint64_t id = ++request_id_;
    if (!connection_ || shared_->writer_ended) {
        co_return unexpected(fail("Failed to send MCP request", "the request channel is closed"));
    }
    json params = json::object();
    params["arguments"] = std::move(arguments);
    params["name"] = std::move(name);

    auto log = logger();
    // Guarded because the whole request is serialized just for this line. It uses the same writer
    // mode and id as the real call.
    if (log->should_log(spdlog::level::debug)) {
        auto text = net::write_rpc_request(net::RpcOptions::Writer::IntegerSorted,
                                           net::RpcId(static_cast<std::int64_t>(id)), kMethod,
                                           nlohmann::ordered_json(params));
        if (text) log->debug("Sending MCP request: {}", *text);
    }
    // After an end that was not a send failure, the first call lands here and reports "MCP
    // connection closed"; it sets the flag, so the next ones report "Failed to send MCP request"
    // from the check above.
    if (connection_->ended()) {
        // The reader has ended: this frame is the one the writer fails on.
        shared_->writer_ended = true;
        log->error("Failed to send MCP request: {}", connection_->end_reason());
        co_return unexpected(fail("MCP connection closed", connection_->end_reason()));
    }

    net::RpcCallOptions call_options;
    call_options.id = net::RpcId(static_cast<std::int64_t>(id));
    call_options.timeout = settings_.call_timeout;
    // A copy of the pointer in the coroutine's frame keeps the connection object alive while the
    // call is suspended. No member of the client is used after the await.
    auto connection = connection_;
    net::RpcOutcome outcome =
        co_await connection->call(kMethod, nlohmann::ordered_json(params), std::move(call_options));
    if (outcome) co_return std::move(*outcome);
    const net::RpcFailure& failure = outcome.error();
    switch (failure.kind) {
        case net::RpcFailure::Kind::RpcError:
            // The same prefix as for a tool's own error in call_checked. The numeric error code is
            // not carried into the Failure.
            co_return unexpected(fail("MCP error: " + failure.text));
        case net::RpcFailure::Kind::Neither:
            co_return unexpected(fail("No result in response"));
        case net::RpcFailure::Kind::Timeout:
            co_return unexpected(fail("MCP request timed out"));
        case net::RpcFailure::Kind::ConnectionLost:
            co_return unexpected(fail("MCP connection closed", failure.text));
        case net::RpcFailure::Kind::SendFailed:
        case net::RpcFailure::Kind::BadRequest:
            break;
    }
    co_return unexpected(fail("Failed to send MCP request", failure.text));
}

// Looks at the first content item only: if that is an image and the second a text, this fails. An
// empty string is a valid text. The emptiness test must precede front(), which is undefined on an
// empty array.
Outcome<std::string> extract_text_result(const json& result) {
    if (result.is_object()) {
        auto content = result.find("content");
        if (content != result.end() && content->is_array() && !content->empty()) {
            const json& first = content->front();
            if (first.is_object()) {
                auto text = first.find("text");
                if (text != first.end() && text->is_string()) return text->get<std::string>();
            }
        }
    }
    return unexpected(fail("Invalid MCP response format"));
}

}  // namespace teamhall::mcp
