/*
 * Talks JSON-RPC to the MCP endpoint over a WebSocket connection held by an McpClient. connect
 * opens it and installs read_mcp_reply, which decides what incoming frames count as replies.
 * execute_automation_step builds the arguments, passes them through call_tool to send_request, and
 * reads the result back as a step response. send_request numbers the requests and turns each kind
 * of RPC failure into an error text. A null connection_ marks a client that was closed or moved
 * from: it sends nothing and has nothing left to close.
 */
#include "mcp/mcp_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>

#include "ai/service_endpoint.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/rpc_connection.hpp"

namespace taskloom {

namespace asio = boost::asio;
namespace net = zorvan::net;
using nlohmann::json;

namespace {

constexpr const char* kLogTarget = "taskloom::mcp";
// A peer that never answers the close message does not hold the connection for long.
constexpr std::chrono::seconds kCloseTimeout{2};

// An error counts only with a code that fits a signed 32-bit integer and a string message.
// Otherwise the caller goes on as if there were none and looks for a result.
std::optional<McpError> read_error(const json& message) {
    auto it = message.find("error");
    if (it == message.end() || !it->is_object()) return std::nullopt;
    auto code = it->find("code");
    auto text = it->find("message");
    if (code == it->end() || text == it->end() || !text->is_string()) return std::nullopt;
    std::int64_t value = 0;
    // is_number_integer is true for unsigned values too, so the unsigned case comes first: read as
    // signed, 18446744073709551615 would become -1 and pass. Here 2147483647 is accepted and
    // 2147483648 is not.
    if (code->is_number_unsigned()) {
        if (code->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int32_t>::max())) {
            return std::nullopt;
        }
        value = static_cast<std::int64_t>(code->get<std::uint64_t>());
    } else if (code->is_number_integer()) {
        value = code->get<std::int64_t>();
        if (value < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return McpError{static_cast<std::int32_t>(value), text->get<std::string>()};
}

}  // namespace

std::string mcp_endpoint_from_environment(spdlog::logger& log) {
    return zorvan::framework::ai::loopback_endpoint_from_environment("ZORVAN_AI_ENDPOINT",
                                                                     kDefaultMcpEndpoint, log);
}

std::optional<net::RpcReply> read_mcp_reply(const json& message) {
    if (!message.is_object()) return std::nullopt;
    auto id = message.find("id");
    if (id == message.end()) return std::nullopt;
    // Strict ids: a string of digits, a negative or a fractional number answers nothing.
    bool integer_id = id->is_number_unsigned() ||
                      (id->is_number_integer() && id->get<std::int64_t>() >= 0);
    if (!integer_id) return std::nullopt;
    // The id is rebuilt as unsigned, so 7 has one form however the message stored it.
    json key = json(id->get<std::uint64_t>());
    auto log = zorvan::log::get(kLogTarget);
    // The size needs a full dump of the message, so it is worked out only when debug logging is
    // on.
    if (log->should_log(spdlog::level::debug)) {
        log->debug("Received MCP response: id={} ({} bytes)", key.dump(), message.dump().size());
    }
    if (auto error = read_error(message)) {
        net::RpcFailure failure{net::RpcFailure::Kind::RpcError, error->message, error->code, {}};
        return net::RpcReply{std::move(key), zorvan::unexpected(std::move(failure))};
    }
    auto result = message.find("result");
    if (result != message.end()) return net::RpcReply{std::move(key), net::RpcOutcome(*result)};
    // With neither a readable error nor a result, the id still gets a reply, which send_request
    // reports as "No result in response".
    return net::RpcReply{std::move(key),
                         zorvan::unexpected(net::RpcFailure{net::RpcFailure::Kind::Neither, {}, 0, {}})};
}

McpClient::McpClient(std::string client_id, std::shared_ptr<net::RpcConnection> connection,
                     asio::any_io_executor executor)
    : client_id_(std::move(client_id)), connection_(std::move(connection)), executor_(std::move(executor)) {}

// The old connection is closed before its handle is overwritten, and the self-check keeps a client
// from closing its own. The request number comes along too, so ids go on from where the other
// client stopped.
McpClient& McpClient::operator=(McpClient&& other) noexcept {
    if (this != &other) {
        close_in_background();
        client_id_ = std::move(other.client_id_);
        connection_ = std::move(other.connection_);
        executor_ = std::move(other.executor_);
        request_id_ = other.request_id_;
    }
    return *this;
}

McpClient::~McpClient() {
    close_in_background();
}

void McpClient::close_in_background() {
    // Moving the handle out empties connection_, so a second call, or the destructor of a
    // moved-from client, finds nothing to close.
    auto connection = std::move(connection_);
    if (!connection || connection->ended()) return;
    connection->close();
    // The handle lives until the close handshake is over: dropping it earlier would cut
    // the connection without the close message.
    asio::co_spawn(
        executor_, [connection]() -> asio::awaitable<void> { co_await connection->wait_ended(); },
        asio::detached);
}

asio::awaitable<Outcome<McpClient>> McpClient::connect(std::string client_id) {
    co_return co_await connect(std::move(client_id), kDefaultMcpEndpoint);
}

asio::awaitable<Outcome<McpClient>> McpClient::connect(std::string client_id, std::string endpoint) {
    auto log = zorvan::log::get(kLogTarget);
    log->info("Connecting to MCP server at {}", endpoint);
    net::ClientOptions socket_options;
    socket_options.close_timeout = kCloseTimeout;
    socket_options.no_delay = true;
    net::RpcOptions options;
    options.writer = net::RpcOptions::Writer::IntegerSorted;
    options.outbound_capacity = 32;
    options.reject_duplicate_keys = true;
    options.read_reply = read_mcp_reply;
    options.log_target = kLogTarget;
    // Sorts the end reasons by their text: a close by the peer is routine, a failed send or
    // another fault is an error, and the three plain endings are not logged. The match is on exact
    // wording, so a reworded reason lands in the last error case.
    options.on_end = [log](const std::string& why) {
        if (why.rfind("closed by the peer", 0) == 0) {
            log->info("MCP WebSocket closed");
        } else if (why.rfind("send failed: ", 0) == 0) {
            // 13 is the length of "send failed: ", so what follows it is logged as the cause.
            log->error("Failed to send MCP request: {}", why.substr(13));
        } else if (why != "the stream ended" && why != "closed" && why != "dropped") {
            log->error("MCP WebSocket error: {}", why);
        }
    };
    // The executor is kept in the client because the destructor can't await and needs somewhere to
    // run the rest of the close.
    auto executor = co_await asio::this_coro::executor;
    auto connected = co_await net::RpcConnection::connect(std::move(endpoint), std::move(socket_options),
                                                          std::move(options));
    if (!connected) {
        co_return zorvan::unexpected(
            Error(connected.error().text).context("Failed to connect to MCP WebSocket"));
    }
    log->info("Connected to MCP server");
    co_return McpClient(std::move(client_id), std::move(*connected), std::move(executor));
}

asio::awaitable<Outcome<json>> McpClient::send_request(std::string method, json params) {
    co_return co_await send_request(std::move(method), std::move(params), std::nullopt);
}

asio::awaitable<Outcome<json>> McpClient::send_request(std::string method, json params,
                                                        std::optional<std::chrono::nanoseconds> timeout) {
    if (!connection_) co_return zorvan::unexpected(Error("Failed to send MCP request", {"client closed"}));
    // Raised before use, so the first request is 1. A request that fails later has still used up
    // its number.
    std::uint64_t id = ++request_id_;
    auto log = zorvan::log::get(kLogTarget);
    // A json object keeps its members sorted by name, so the ordered copy starts out in that
    // order.
    nlohmann::ordered_json ordered(params);
    if (log->should_log(spdlog::level::debug)) {
        // The texts stay out of the log: prompts and outputs can carry secrets.
        auto text = net::write_rpc_request(net::RpcOptions::Writer::IntegerSorted,
                                           static_cast<std::int64_t>(id), method, ordered);
        log->debug("Sending MCP request: id={} method={} ({} bytes)", id, method,
                   text ? text->size() : 0);
    }
    net::RpcCallOptions call_options;
    call_options.id = static_cast<std::int64_t>(id);
    call_options.timeout = timeout;
    // This copy keeps the connection alive while the call is suspended, even if close() empties
    // connection_ meanwhile.
    auto connection = connection_;
    net::RpcOutcome outcome = co_await connection->call(std::move(method), std::move(ordered),
                                                        std::move(call_options));
    if (outcome) co_return json(std::move(*outcome));
    const net::RpcFailure& failure = outcome.error();
    switch (failure.kind) {
        case net::RpcFailure::Kind::RpcError:
            co_return zorvan::unexpected(Error("MCP error: " + failure.text));
        case net::RpcFailure::Kind::Neither:
            co_return zorvan::unexpected(Error("No result in response"));
        case net::RpcFailure::Kind::ConnectionLost:
            co_return zorvan::unexpected(Error("MCP connection closed"));
        case net::RpcFailure::Kind::Timeout:
            co_return zorvan::unexpected(Error(kMcpRequestTimedOut));
        case net::RpcFailure::Kind::SendFailed:
            co_return zorvan::unexpected(Error("Failed to send MCP request", {"channel closed"}));
        case net::RpcFailure::Kind::BadRequest:
            // BadRequest shares the return below, which passes on the connection's own text and
            // also catches a kind without a case.
            break;
    }
    co_return zorvan::unexpected(Error("Failed to send MCP request", {failure.text}));
}

asio::awaitable<Outcome<json>> McpClient::call_tool(std::string name, json arguments,
                                                     std::optional<std::chrono::nanoseconds> timeout) {
    json params = {{"arguments", std::move(arguments)}, {"name", std::move(name)}};
    co_return co_await send_request("tools/call", std::move(params), timeout);
}

asio::awaitable<Outcome<AutomationStepResponse>> McpClient::execute_automation_step(
    std::string prompt, std::vector<TaskItem> task_list, std::vector<std::string> previous_outputs,
    std::optional<std::string> previous_context) {
    co_return co_await execute_automation_step(std::move(prompt), std::move(task_list),
                                               std::move(previous_outputs), std::move(previous_context),
                                               std::nullopt);
}

asio::awaitable<Outcome<AutomationStepResponse>> McpClient::execute_automation_step(
    std::string prompt, std::vector<TaskItem> task_list, std::vector<std::string> previous_outputs,
    std::optional<std::string> previous_context, std::optional<std::chrono::nanoseconds> timeout) {
    json arguments =
        automation_arguments(client_id_, prompt, task_list, previous_outputs, previous_context);
    auto result = co_await call_tool("context_converse", std::move(arguments), timeout);
    // A failed call is handed on with send_request's error. Only a successful result is read as a
    // step response, and that reading can fail by itself.
    if (!result) co_return zorvan::unexpected(std::move(result).error());
    co_return automation_step_response_of(*result);
}

// Unlike the destructor, this waits for the connection to end. connection_ is emptied first, so
// later requests fail with "client closed", a second close returns at once, and the destructor has
// nothing left to do.
asio::awaitable<void> McpClient::close() {
    auto connection = std::move(connection_);
    if (!connection) co_return;
    connection->close();
    co_await connection->wait_ended();
}

}  // namespace taskloom
