#include "ai/ai_client.hpp"

#include "zorvan/net/asio.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "ai/ai_protocol.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/async.hpp"
#include "ai/service_socket.hpp"
#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/ws_url.hpp"

namespace zorvan::framework::ai {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {


struct OutgoingRequest {
    std::uint64_t id;
    nlohmann::json params;
};

}  // namespace

struct AiClient::Inner {
    Inner(asio::any_io_executor ex, std::string ep, AiClientConfig cfg, net::Sender<AiResult> tx)
        : executor(std::move(ex)),
          endpoint(std::move(ep)),
          config(cfg),
          result_tx(std::move(tx)),
          log(zorvan::log::get("zorvan_app_framework::ai")) {}

    asio::any_io_executor executor;
    const std::string endpoint;
    const AiClientConfig config;

    // The current connection's request queue; empty while there is no connection.
    // Taken only to copy or replace the sender, never across a wait.
    std::mutex slot_mutex;
    std::optional<net::Sender<OutgoingRequest>> request_tx;

    net::Sender<AiResult> result_tx;
    std::atomic<std::uint64_t> next_id{1};
    std::shared_ptr<spdlog::logger> log;
};

namespace {

using Inner = AiClient::Inner;

// Waits for room in the result channel; a dropped receiver discards the result.
// (Takes the parts rather than an AiResult: g++ 12 destroys a braced aggregate
// temporary twice when it is an argument inside a co_await expression.)
asio::awaitable<void> deliver(Inner& inner, std::uint64_t id,
                              Result<std::string, AiError> outcome) {
    auto tx = inner.result_tx;
    AiResult result{id, std::move(outcome)};
    co_await net::async_send(tx, std::move(result));
}

asio::awaitable<void> submit(std::shared_ptr<Inner> inner, OutgoingRequest request) {
    try {
        std::optional<net::Sender<OutgoingRequest>> tx;
        {
            std::lock_guard lock(inner->slot_mutex);
            tx = inner->request_tx;
        }
        std::uint64_t id = request.id;
        if (!tx) {
            inner->log->warn("No connection available for request {}", id);
            co_await deliver(*inner, id, unexpected(AiError::not_connected()));
            co_return;
        }
        // The wait for room in a full queue holds no lock, so the connection task can
        // always empty the slot; when it closes the queue this wait ends here.
        if (co_await net::async_send(*tx, std::move(request)) == net::SendStatus::Closed) {
            inner->log->error("Failed to send request: {}", "channel closed");
            co_await deliver(*inner, id, unexpected(AiError::not_connected()));
        }
    } catch (const std::exception& e) {
        inner->log->error("AI request task failed: {}", e.what());
    }
}

// The reading half of one connection. It reads one item at a time and waits until
// the serving loop has handled it before reading the next.
struct ReadSlot {
    std::optional<net::ClientIncoming> item;
    net::Notifier resume;
    bool stop = false;
};

bool ends_connection(const net::ClientIncoming& in) {
    return in.kind == net::ClientIncoming::Kind::Closed ||
           in.kind == net::ClientIncoming::Kind::Ended ||
           in.kind == net::ClientIncoming::Kind::Error;
}

asio::awaitable<void> read_loop(net::ClientSocket conn, std::shared_ptr<ReadSlot> slot,
                                net::Notifier wake) {
    for (;;) {
        auto in = co_await conn.read();
        bool last = ends_connection(in);
        slot->item = std::move(in);
        wake.notify();
        if (last) co_return;
        co_await net::async_wait(slot->resume);
        if (slot->stop) co_return;
    }
}

class Connection {
  public:
    Connection(std::shared_ptr<Inner> inner, net::ClientSocket conn,
               net::Receiver<OutgoingRequest>& requests)
        : inner_(std::move(inner)), conn_(std::move(conn)), requests_(requests) {}

    // Serves until the connection ends; pending() then holds the unanswered ids.
    asio::awaitable<void> serve() {
        auto slot = std::make_shared<ReadSlot>();
        asio::co_spawn(co_await asio::this_coro::executor, read_loop(conn_, slot, wake_),
                       asio::detached);
        bool requests_first = true;
        bool open = true;
        while (open) {
            bool handled = false;
            for (int pass = 0; pass < 2 && !handled && open; ++pass) {
                if ((pass == 0) == requests_first) {
                    std::optional<OutgoingRequest> request;
                    if (requests_.pop_or_wait(request, &wake_) == net::PopStatus::Received) {
                        handled = true;
                        open = co_await send(std::move(*request));
                    }
                } else if (slot->item) {
                    net::ClientIncoming in = std::move(*slot->item);
                    slot->item.reset();
                    handled = true;
                    open = co_await incoming(std::move(in));
                    if (open) slot->resume.notify();
                }
            }
            // Neither source goes first twice in a row.
            requests_first = !requests_first;
            if (open && !handled) co_await net::async_wait(wake_);
        }
        slot->stop = true;
        slot->resume.notify();
        // Ends a read still pending; no close message is sent.
        conn_.drop();
    }

    std::deque<std::uint64_t>& pending() { return pending_; }

  private:
    asio::awaitable<bool> send(OutgoingRequest request) {
        std::string text = serialize_request(request.id, request.params);
        inner_->log->debug("Sending MCP request {}", request.id);
        pending_.push_back(request.id);
        auto sent = co_await conn_.send_text(std::move(text));
        if (sent) co_return true;
        inner_->log->error("Failed to send request: {}", sent.error());
        while (!pending_.empty()) {
            std::uint64_t id = pending_.front();
            pending_.pop_front();
            co_await deliver(*inner_, id, unexpected(AiError::connection_failed(sent.error())));
        }
        co_return false;
    }

    asio::awaitable<bool> incoming(net::ClientIncoming in) {
        switch (in.kind) {
            case net::ClientIncoming::Kind::Text:
                co_await reply(std::move(in.data));
                co_return true;
            case net::ClientIncoming::Kind::Binary:
                co_return true;
            case net::ClientIncoming::Kind::Closed:
                inner_->log->info("MCP WebSocket closed by server");
                co_return false;
            case net::ClientIncoming::Kind::Ended:
                inner_->log->info("MCP WebSocket stream ended");
                co_return false;
            case net::ClientIncoming::Kind::Error:
                inner_->log->error("MCP WebSocket error: {}", in.data);
                co_return false;
        }
        co_return true;
    }

    asio::awaitable<void> reply(std::string text) {
        inner_->log->debug("Received MCP response: {}", text);
        auto parsed = parse_reply(text);
        if (!parsed) co_return;
        // Only an awaited id gets a result: notifications, duplicates and replies to
        // ids never sent would otherwise reach the application as results.
        auto it = std::find(pending_.begin(), pending_.end(), parsed->id);
        if (it == pending_.end()) {
            inner_->log->warn("Ignoring MCP response for request {} that is not awaited",
                              parsed->id);
            co_return;
        }
        pending_.erase(it);
        if (parsed->result) {
            inner_->log->info("AI completion received: {} chars",
                              net::json_rpc::char_count(*parsed->result));
        }
        co_await deliver(*inner_, parsed->id, std::move(parsed->result));
    }

    std::shared_ptr<Inner> inner_;
    net::ClientSocket conn_;
    net::Receiver<OutgoingRequest>& requests_;
    net::Notifier wake_;
    std::deque<std::uint64_t> pending_;
};

asio::awaitable<void> connection_loop(std::shared_ptr<Inner> inner) {
    auto delay = inner->config.initial_backoff;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        try {
            inner->log->info("Connecting to MCP server at {}", inner->endpoint);
            auto conn = co_await connect_service_socket(inner->endpoint, inner->config.connect_timeout);
            if (!conn) {
                inner->log->warn("Failed to connect to MCP server: {}", conn.error().text);
            } else {
                inner->log->info("Connected to MCP server");
                delay = inner->config.initial_backoff;
                auto [tx, rx] = net::make_channel<OutgoingRequest>(kRequestQueueCapacity);
                {
                    std::lock_guard lock(inner->slot_mutex);
                    inner->request_tx = std::move(tx);
                }
                Connection connection(inner, *conn, rx);
                co_await connection.serve();
                {
                    std::lock_guard lock(inner->slot_mutex);
                    inner->request_tx.reset();
                }
                // No request is lost with its connection: the unanswered ones and
                // those still queued are all told that the service went away.
                auto& pending = connection.pending();
                while (!pending.empty()) {
                    std::uint64_t id = pending.front();
                    pending.pop_front();
                    co_await deliver(*inner, id, unexpected(AiError::not_connected()));
                }
                rx.close();
                while (auto queued = rx.try_recv()) {
                    co_await deliver(*inner, queued->id, unexpected(AiError::not_connected()));
                }
            }
        } catch (const std::exception& e) {
            inner->log->error("MCP connection task failed: {}", e.what());
        }
        inner->log->info("Reconnecting in {}...", format_delay(delay));
        timer.expires_after(delay);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        delay = next_backoff(delay, inner->config);
    }
}

}  // namespace

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                       const AiClientConfig& config) {
    if (current >= config.max_backoff / 2) return config.max_backoff;
    return current * 2;
}

std::string format_delay(std::chrono::milliseconds delay) {
    auto ms = delay.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string fraction = std::to_string(ms % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    return std::to_string(ms / 1000) + "." + fraction + "s";
}

std::pair<AiClient, AiClient::ResultReceiver> AiClient::with_endpoint(net::Runtime& runtime,
                                                                      std::string endpoint,
                                                                      AiClientConfig config) {
    auto [tx, rx] = net::make_channel<AiResult>(kResultChannelCapacity);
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
    std::uint64_t id = inner_->next_id.fetch_add(1);
    OutgoingRequest request{id, build_params(messages, options)};
    asio::co_spawn(inner_->executor, submit(inner_, std::move(request)), asio::detached);
    return id;
}

const std::string& AiClient::endpoint() const {
    return inner_->endpoint;
}

bool AiClient::connected() const {
    std::lock_guard lock(inner_->slot_mutex);
    return inner_->request_tx.has_value();
}

}  // namespace zorvan::framework::ai
