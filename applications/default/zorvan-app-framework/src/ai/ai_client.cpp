/*
 * Keeps one WebSocket connection to the completion service alive and turns each request into an
 * AiResult in a bounded channel. complete() numbers a request and spawns submit, which copies the
 * current connection out of the shared Inner and makes the call on it. connection_loop connects,
 * publishes the connection in Inner, waits for its end, reports the requests that died with it,
 * then waits and reconnects. Answers go from the connection's reply hook straight to the channel,
 * so three places deliver results, and the tests in submit keep them from reporting the same
 * request twice.
 */
#include "ai/ai_client.hpp"

#include "zorvan/net/asio.hpp"

#include <atomic>
#include <mutex>

#include "ai/ai_protocol.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/async.hpp"
#include "ai/service_socket.hpp"
#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/rpc_connection.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/ws_url.hpp"

namespace zorvan::framework::ai {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// State shared by the AiClient handles, the connection loop and the submit tasks through
// shared_ptr. The loop holds its own reference while it runs, so dropping the last AiClient
// doesn't by itself end the connection.
struct AiClient::Inner {
    Inner(asio::any_io_executor ex, std::string ep, AiClientConfig cfg, net::Sender<AiResult> tx)
        : executor(std::move(ex)),
          endpoint(std::move(ep)),
          config(cfg),
          result_tx(std::move(tx)),
          log(zorvan::log::get("zorvan_app_framework::ai")) {}

    // The plain io_context executor, not the connection's strand. Submit tasks run here and may
    // overlap with the loop, which is why the connection slot needs its mutex.
    asio::any_io_executor executor;
    const std::string endpoint;
    const AiClientConfig config;

    // The current connection; empty while there is none. Taken only to copy or replace
    // the pointer, never across a wait.
    std::mutex slot_mutex;
    std::shared_ptr<net::RpcConnection> connection;

    net::Sender<AiResult> result_tx;
    // Atomic, so that complete() calls from different threads get different ids. The first id is
    // 1.
    std::atomic<std::uint64_t> next_id{1};
    std::shared_ptr<spdlog::logger> log;
};

namespace {

using Inner = AiClient::Inner;

// Waits for room in the result channel; a dropped receiver discards the result.
// (Takes the parts rather than an AiResult: g++ 12 destroys a braced aggregate
// temporary twice when it is an argument inside a co_await expression.)
asio::awaitable<void> deliver(net::Sender<AiResult> tx, std::uint64_t id,
                              Result<std::string, AiError> outcome) {
    AiResult result{id, std::move(outcome)};
    co_await net::async_send(tx, std::move(result));
}

// Reads both integer forms of nlohmann::json: 7 built from an int64_t is stored as signed, while 7
// parsed from text is stored as unsigned, and both must give the same id. An id that isn't a
// number throws.
std::uint64_t id_of(const nlohmann::json& id) {
    return id.is_number_unsigned() ? id.get<std::uint64_t>()
                                   : static_cast<std::uint64_t>(id.get<std::int64_t>());
}

// A reply as the service shapes it, its id read as the requests' integers.
std::optional<net::RpcReply> reply_of(const nlohmann::json& message) {
    auto parsed = parse_reply(message.dump());
    if (!parsed) return std::nullopt;
    nlohmann::json id = parsed->id;
    // Stores the reply text as a JSON string, the form result_of takes out again. A service error
    // instead travels as an RpcError whose text result_of turns into a ServerError.
    if (parsed->result) return net::RpcReply{std::move(id), nlohmann::json(*parsed->result)};
    net::RpcFailure error{net::RpcFailure::Kind::RpcError, parsed->result.error().text, 0, {}};
    return net::RpcReply{std::move(id), unexpected(std::move(error))};
}

// Fits only outcomes made by reply_of: a success must hold a JSON string, or get throws, and every
// failure becomes a ServerError. Lost connections are reported elsewhere.
Result<std::string, AiError> result_of(const net::RpcOutcome& outcome) {
    if (outcome) return outcome->get<std::string>();
    return unexpected(AiError::server_error(outcome.error().text));
}

// How the connection ended, for its loop to tell the requests it failed.
struct Ending {
    std::mutex mutex;
    // Empty until on_ending has run. Each connection gets its own Ending, so an old connection
    // can't overwrite the end of a newer one.
    std::optional<net::RpcEnd> end;
};

// The connection behaves as one task: a reply is delivered on the reader, which reads
// nothing more until the application has room for it, and nothing is written meanwhile.
// The hooks hold the client weakly, as the client holds the connection.
net::RpcOptions connection_options(const std::shared_ptr<Inner>& inner,
                                   std::shared_ptr<Ending> ending) {
    net::RpcOptions options;
    options.writer = net::RpcOptions::Writer::IntegerSorted;
    options.outbound_capacity = kRequestQueueCapacity;
    options.notifications = false;
    options.take_turns = true;
    options.read_reply = reply_of;
    // The logger and the sender are copied into the hooks, so logging and delivering a reply need
    // no access to Inner; only on_ending does.
    auto log = inner->log;
    auto tx = inner->result_tx;
    options.on_text = [log](std::string_view text) {
        log->debug("Received MCP response: {}", zorvan::log_escaped(text));
    };
    options.on_unmatched = [log](const nlohmann::json& id) {
        log->warn("Ignoring MCP response for request {} that is not awaited", id_of(id));
    };
    // This coroutine reads its captures from the stored lambda and its arguments by reference, so
    // all of them must stay alive while it runs.
    options.await_reply = [log, tx](const nlohmann::json& id,
                                    const net::RpcOutcome& outcome) -> asio::awaitable<void> {
        auto result = result_of(outcome);
        if (result) {
            log->info("AI completion received: {} chars", net::json_rpc::char_count(*result));
        }
        co_await deliver(tx, id_of(id), std::move(result));
    };
    std::weak_ptr<Inner> weak = inner;
    options.on_ending = [log, weak, ending](const net::RpcEnd& end) {
        switch (end.kind) {
            case net::RpcEnd::Kind::PeerClosed:
                log->info("MCP WebSocket closed by server");
                break;
            case net::RpcEnd::Kind::StreamEnded:
                log->info("MCP WebSocket stream ended");
                break;
            case net::RpcEnd::Kind::ReadFailed:
                log->error("MCP WebSocket error: {}", end.text);
                break;
            case net::RpcEnd::Kind::SendFailed:
                log->error("Failed to send request: {}", end.text);
                break;
            case net::RpcEnd::Kind::Failed:
                log->error("MCP connection task failed: {}", end.text);
                break;
            default:
                break;
        }
        // Empties the slot first, so that later submits see no connection and fail at once. The
        // two mutexes are taken one after the other and never together, so they need no lock
        // order.
        if (auto owner = weak.lock()) {
            std::lock_guard lock(owner->slot_mutex);
            owner->connection.reset();
        }
        std::lock_guard lock(ending->mutex);
        ending->end = end;
    };
    return options;
}

asio::awaitable<void> submit(std::shared_ptr<Inner> inner, std::uint64_t id,
                             nlohmann::json params) {
    try {
        std::shared_ptr<net::RpcConnection> connection;
        {
            std::lock_guard lock(inner->slot_mutex);
            // The copy keeps the connection object alive through the call below, even when
            // on_ending clears the slot meanwhile.
            connection = inner->connection;
        }
        // A request made between connections isn't held back for the next one; it gets
        // NotConnected right away.
        if (!connection) {
            inner->log->warn("No connection available for request {}", id);
            co_await deliver(inner->result_tx, id, unexpected(AiError::not_connected()));
            co_return;
        }
        net::RpcCallOptions call;
        call.id = net::RpcId(static_cast<std::int64_t>(id));
        bool waited = false;
        // Captures by reference, which works because waited, id and inner live in this coroutine's
        // frame while the call is awaited. The flag later tells whether the connection had taken
        // the request.
        call.on_waiting = [&] {
            waited = true;
            inner->log->debug("Sending MCP request {}", id);
        };
        // The wait for room in a full queue holds no lock, so the connection can always
        // end. Replies are delivered by the connection, the requests it fails by the
        // connection loop; this task tells only a request the connection never took.
        auto outcome = co_await connection->call("tools/call", nlohmann::ordered_json(params),
                                                 std::move(call));
        // Decides who reports the request. A success or an RpcError was already delivered by
        // await_reply, and a ConnectionLost after on_waiting belongs to connection_loop. What
        // remains, such as a ConnectionLost with waited still false, is reported here.
        if (outcome) co_return;
        const auto kind = outcome.error().kind;
        if (kind == net::RpcFailure::Kind::RpcError) co_return;
        if (kind == net::RpcFailure::Kind::ConnectionLost && waited) co_return;
        inner->log->error("Failed to send request: {}", "channel closed");
        co_await deliver(inner->result_tx, id, unexpected(AiError::not_connected()));
    } catch (const std::exception& e) {
        inner->log->error("AI request task failed: {}", e.what());
    }
}

asio::awaitable<void> connection_loop(std::shared_ptr<Inner> inner) {
    auto delay = inner->config.initial_backoff;
    auto strand = co_await asio::this_coro::executor;
    asio::steady_timer timer(strand);
    for (;;) {
        try {
            inner->log->info("Connecting to MCP server at {}", inner->endpoint);
            auto conn = co_await connect_service_socket(inner->endpoint, inner->config.connect_timeout);
            if (!conn) {
                inner->log->warn("Failed to connect to MCP server: {}", conn.error().text);
            } else {
                inner->log->info("Connected to MCP server");
                // Any successful connection resets the wait, so a connection lost after long
                // failures is retried after the initial delay again.
                delay = inner->config.initial_backoff;
                auto ending = std::make_shared<Ending>();
                auto connection = net::RpcConnection::start(strand, std::move(*conn),
                                                            connection_options(inner, ending));
                {
                    std::lock_guard lock(inner->slot_mutex);
                    // No co_await lies between start and this store, so no other handler on the
                    // strand can run in between and clear the slot before it is filled.
                    inner->connection = connection;
                }
                co_await connection->wait_ended();
                // No request is lost with its connection: the unanswered ones and those
                // still queued are all told, oldest first; a failed write gives those it
                // had taken its cause.
                std::optional<net::RpcEnd> end;
                {
                    std::lock_guard lock(ending->mutex);
                    end = std::move(ending->end);
                }
                if (end) {
                    const bool write_failed = end->kind == net::RpcEnd::Kind::SendFailed;
                    for (const auto& id : end->written) {
                        // If a write fails with requests 5 written and 6 still queued, 5 gets
                        // ConnectionFailed with the cause and 6 gets NotConnected. After any other
                        // ending both get NotConnected.
                        Result<std::string, AiError> failed =
                            unexpected(write_failed ? AiError::connection_failed(end->text)
                                                    : AiError::not_connected());
                        // Waits while the result channel is full, so reconnecting starts only once
                        // these results have found room.
                        co_await deliver(inner->result_tx, id_of(id), std::move(failed));
                    }
                    for (const auto& id : end->unwritten) {
                        co_await deliver(inner->result_tx, id_of(id),
                                         unexpected(AiError::not_connected()));
                    }
                }
            }
        } catch (const std::exception& e) {
            // Swallowed here so that a throwing attempt is retried after the usual wait instead of
            // ending the loop.
            inner->log->error("MCP connection task failed: {}", e.what());
        }
        inner->log->info("Reconnecting in {}...", format_delay(delay));
        timer.expires_after(delay);
        boost::system::error_code ec;
        // This wait is outside the try block. redirect_error puts a timer error into ec instead of
        // throwing, and the loop then simply goes on to the next attempt.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // With the default config, repeated failures wait 1, 2, 4, 8, 16 and then 30 seconds each
        // time.
        delay = next_backoff(delay, inner->config);
    }
}

}  // namespace

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                       const AiClientConfig& config) {
    // Compares with half the maximum before doubling, so the doubling can't overflow or pass the
    // limit: with a maximum of 30000, 8000 gives 16000, and 16000 gives 30000.
    if (current >= config.max_backoff / 2) return config.max_backoff;
    return current * 2;
}

std::string format_delay(std::chrono::milliseconds delay) {
    auto ms = delay.count();
    // Tested before the millisecond form, so 0 becomes "0s". It also leaves a nonzero remainder
    // for the code below, which lets the loop that strips zeros stop at a digit.
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string fraction = std::to_string(ms % 1000);
    // Pads to three digits before trailing zeros go: 1050 leaves "50", padded to "050" and
    // stripped to "05", giving "1.05s". Without the padding it would read "1.5s".
    fraction.insert(0, 3 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    return std::to_string(ms / 1000) + "." + fraction + "s";
}

std::pair<AiClient, AiClient::ResultReceiver> AiClient::with_endpoint(net::Runtime& runtime,
                                                                      std::string endpoint,
                                                                      AiClientConfig config) {
    auto [tx, rx] = net::make_channel<AiResult>(kResultChannelCapacity);
    // The loop gets a copy of this pointer before it is moved into the returned client, so both
    // share one Inner.
    auto inner = std::make_shared<Inner>(runtime.io_context().get_executor(), std::move(endpoint),
                                         config, std::move(tx));
    // One strand carries the connection task and its reader, as the WebSocket needs.
    asio::co_spawn(asio::make_strand(runtime.io_context()), connection_loop(inner), asio::detached);
    return {AiClient(std::move(inner)), std::move(rx)};
}

std::pair<AiClient, AiClient::ResultReceiver> AiClient::with_default_endpoint(
    net::Runtime& runtime, AiClientConfig config) {
    return with_endpoint(runtime, std::string(kDefaultAiEndpoint), config);
}

std::uint64_t AiClient::complete(std::vector<AiMessage> messages, AiOptions options) const {
    // Taken on the calling thread, so ids follow the order of calls, while results may arrive in
    // another order and must be matched by id.
    std::uint64_t id = inner_->next_id.fetch_add(1);
    // build_params runs here, before the task is spawned, so the task owns finished parameters and
    // needs neither messages nor options.
    asio::co_spawn(inner_->executor, submit(inner_, id, build_params(messages, options)),
                   asio::detached);
    return id;
}

const std::string& AiClient::endpoint() const {
    return inner_->endpoint;
}

// A snapshot: the connection may end right after the lock is released, so a request made after
// true can still get NotConnected.
bool AiClient::connected() const {
    std::lock_guard lock(inner_->slot_mutex);
    return inner_->connection != nullptr;
}

}  // namespace zorvan::framework::ai
