/*
 * Keeps subscriptions at the event bus and routes incoming events to their handlers. start()
 * builds the pool, the registry and two channels, then spawns the event loop and, with
 * auto_resubscribe, the state monitor. subscribe() enters the subscription in the registry before
 * it sends the request, because the bus's answer is recorded in that entry. Events are matched by
 * the bus's subscription id, so an entry receives nothing until confirm() has stored one. After a
 * lost connection the monitor marks the affected entries Pending, and the next Connected change
 * subscribes them again under their unchanged local ids.
 */
#include "zorvan/event_bus_client/client.hpp"

#include "zorvan/net/asio.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "executor.hpp"
#include "pool.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/random.hpp"
#include "zorvan/event_bus_client/duration_text.hpp"
#include "zorvan/event_bus_client/retry.hpp"
#include "zorvan/net/async.hpp"

namespace zorvan::event_bus_client {

namespace asio = boost::asio;
using boost::uuids::uuid;
using nlohmann::json;

namespace {

const std::shared_ptr<spdlog::logger>& client_log() {
    static const auto logger = zorvan::log::get("event_bus_client::client");
    return logger;
}

// A subscription's local id: a random version-4 UUID.
uuid new_subscription_id() {
    const zorvan::UuidBytes bytes = zorvan::uuid_v4();
    uuid id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
// Passed with each single request, so it limits one attempt and not the whole retried subscribe().
constexpr Duration kSubscribeTimeout = std::chrono::seconds(10);
// Sent by subscribe(); reestablish() sends config.subscription_queue_size instead.
constexpr std::size_t kFirstSubscribeQueueSize = 1000;

// One registry entry, keyed by the local id the caller holds. server_subscription_id and
// connection belong together: confirm() sets both and the state monitor clears both. The handler
// is shared so that the event loop can keep it alive while it runs without the registry lock.
struct Subscription {
    EventFilter filter;
    std::optional<std::string> server_subscription_id;
    SubscriptionState state = SubscriptionState::Subscribing;
    std::string failure;  // the error's display text when Failed
    std::shared_ptr<EventHandler> handler;
    // The connection the bus confirmed it on: the subscription lives as long as that.
    std::weak_ptr<Connection> connection;

    // The weak pointer keeps the registry from prolonging a connection's life; a connection that
    // is destroyed counts the same as one that is closed.
    bool lives_on_open_connection() const {
        if (state != SubscriptionState::Active) return false;
        auto c = connection.lock();
        return c && !c->is_closed();
    }
};

// No lock is held across a suspension: the event loop copies out what it delivers to.
struct Registry {
    // Guards entries; hold it for every read or write of an entry, and let it go before any
    // co_await.
    std::mutex mutex;
    // A failed subscription keeps its entry, which is how subscription() can still report the
    // failure text.
    std::unordered_map<uuid, Subscription, boost::hash<uuid>> entries;

    // Records the bus's id for a subscription as soon as the bus confirms it.
    void confirm(const uuid& local_id, const std::string& server_id,
                 const std::weak_ptr<Connection>& connection) {
        // Taken before the lock and therefore destroyed after it: if this turns out to be the last
        // reference, the connection's destructor runs with the mutex already free.
        auto open = connection.lock();
        std::lock_guard lock(mutex);
        auto it = entries.find(local_id);
        if (it == entries.end()) return;
        if (!open || open->is_closed()) {
            // Confirmed on a connection that is gone already: the subscription went with
            // it, and marking it active would keep it from being made again. One still
            // subscribing was passed over by the loss (see the state monitor), so it
            // waits for the next connection now.
            if (it->second.state == SubscriptionState::Subscribing) {
                it->second.state = SubscriptionState::Pending;
            }
            return;
        }
        // A successful subscribe gets here twice, first from the result hook and then from the
        // coroutine that awaited the request. The second call writes the same values again. If the
        // connection closed in between, the check above stops it from turning an entry the monitor
        // has marked Pending back to Active.
        it->second.server_subscription_id = server_id;
        it->second.state = SubscriptionState::Active;
        it->second.connection = connection;
    }
};

template <typename T>
bool allows(const std::vector<T>& wanted, const T& value) {
    // An empty list places no restriction. With no event_types and priorities holding only High,
    // an event of any type passes, but only at High priority.
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), value) != wanted.end();
}

// Events go to the subscription the bus sent them for, and only when they pass its
// whole filter.
bool matches(const Subscription& subscription, const std::string& subscription_id,
             const Event& event) {
    // An optional without a value never equals a string, so an entry whose id is not yet known, or
    // was cleared after a loss, matches no event.
    return subscription.server_subscription_id == subscription_id &&
           allows(subscription.filter.event_types, event.event_type) &&
           allows(subscription.filter.source_services, event.source_service) &&
           allows(subscription.filter.priorities, event.priority);
}

json subscribe_params(const std::string& capability, const std::string& subscription_id,
                      const std::string& service_id, const EventFilter& filter,
                      std::size_t queue_size) {
    json priorities = json::array();
    // The bus is sent names, so High goes out as "High" and not as 2; no priorities give an empty
    // array.
    for (auto p : filter.priorities) priorities.push_back(std::string(priority_name(p)));
    // nlohmann makes an object of a braced list when each element is a pair that starts with a
    // string. The extra braces around event_filters and queue_config are what make them nested
    // objects.
    return json{
        {"capability", capability},
        {"delivery_guarantee", "AtLeastOnce"},
        {"delivery_mode", "WebSocket"},
        {"event_filters",
         {{"event_types", filter.event_types},
          {"priorities", std::move(priorities)},
          {"source_services", filter.source_services}}},
        {"queue_config", {{"max_queue_size", queue_size}, {"overflow_policy", "DropOldest"}}},
        {"subscriber_service", service_id},
        {"subscription_id", subscription_id},
    };
}

// The pointer refers into result and is valid only while that value lives unchanged, so callers
// copy the text if they keep it. Null means that the result is no object, or that the id is absent
// or not a string.
const std::string* server_id_of(const json& result) {
    if (!result.is_object()) return nullptr;
    auto it = result.find("subscription_id");
    if (it == result.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Builds the hook that goes along with an events/subscribe request, so that the id can be stored
// without waiting for the requesting coroutine to resume. Until it is stored, matches() rejects
// the subscription's events. A result without an id leaves the entry alone; the requesting
// coroutine reports that case.
ResultHook confirming(std::shared_ptr<Registry> registry, uuid local_id,
                      std::weak_ptr<Connection> connection) {
    return [registry = std::move(registry), local_id,
            connection = std::move(connection)](const json& result) {
        if (const auto* id = server_id_of(result)) registry->confirm(local_id, *id, connection);
    };
}

// The server id and the connection the bus confirmed it on.
struct Confirmed {
    std::string server_id;
    std::weak_ptr<Connection> connection;
};

// One attempt of subscribe(), called afresh for each retry. The parameters are taken by value so
// that the coroutine's frame owns them across its suspensions; references could outlive what they
// refer to.
asio::awaitable<Result<Confirmed, EventBusError>> send_subscribe_request(
    std::shared_ptr<ConnectionPool> pool, std::string capability, std::string subscription_id,
    std::string service_id, EventFilter filter, std::shared_ptr<Registry> registry,
    uuid local_id) {
    auto pooled = co_await pool->get_connection();
    if (!pooled) co_return unexpected(std::move(pooled).error());
    // Remembered before the request, so that the confirmation is tied to the very connection that
    // carried it.
    std::weak_ptr<Connection> connection = pooled->connection();
    auto params =
        subscribe_params(capability, subscription_id, service_id, filter, kFirstSubscribeQueueSize);
    auto result =
        co_await pooled->send_request("events/subscribe", std::move(params), kSubscribeTimeout,
                                      confirming(std::move(registry), local_id, connection));
    if (!result) co_return unexpected(std::move(result).error());
    // A request can succeed and still carry no usable id. That counts as a failed attempt, since
    // no event could ever be matched to the subscription.
    const auto* id = server_id_of(*result);
    if (id == nullptr) {
        co_return unexpected(EventBusError::json_rpc("Missing subscription_id in response"));
    }
    client_log()->debug("Subscription confirmed with server ID: {}", zorvan::log_escaped(*id));
    // The id is copied here because it points into result, which ends with this coroutine.
    co_return Confirmed{*id, std::move(connection)};
}

// Delivers events one at a time: the next one is received only after every matching handler has
// finished with the current one. This keeps the order of arrival, but a slow handler holds up the
// events of all subscriptions.
asio::awaitable<void> event_processing_loop(net::Receiver<EventNotification> events,
                                            std::shared_ptr<Registry> registry) {
    client_log()->debug("📡 Starting event processing loop");
    // Kept from event to event, so that routing one allocates nothing.
    std::vector<std::pair<uuid, std::shared_ptr<EventHandler>>> targets;
    for (;;) {
        auto notification = co_await net::async_recv(events);
        if (!notification) break;
        auto event = parse_event(std::move(notification->event));
        // One unreadable event is dropped and the loop goes on. Only the event was moved out of
        // the notification, so its subscription_id can still be logged.
        if (!event) {
            client_log()->debug("Failed to parse event notification for subscription {}",
                                zorvan::log_escaped(notification->subscription_id));
            continue;
        }
        client_log()->debug("Received event {} for subscription {}",
                            zorvan::log_escaped(event->event_type),
                            zorvan::log_escaped(notification->subscription_id));
        targets.clear();
        {
            // The handlers' shared pointers are copied under the lock and called after it is
            // released, because a handler may suspend or may itself call into the client, which
            // takes this mutex.
            std::lock_guard lock(registry->mutex);
            for (const auto& [id, subscription] : registry->entries) {
                if (matches(subscription, notification->subscription_id, *event)) {
                    targets.emplace_back(id, subscription.handler);
                }
            }
        }
        // The lines below name the type after the event itself has gone to its handler.
        const std::string event_type = targets.empty() ? std::string() : event->event_type;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const auto& [id, handler] = targets[i];
            Result<void, EventBusError> handled;
            // An exception that escaped here would end the loop, and with it delivery to every
            // subscription. It is turned into an ordinary error, so the remaining targets still
            // get the event.
            try {
                // The last handler gets the event itself, the others a copy each.
                if (i + 1 == targets.size()) {
                    handled = co_await handler->handle(std::move(*event));
                } else {
                    handled = co_await handler->handle(*event);
                }
            } catch (const std::exception& e) {
                handled = unexpected(EventBusError::unrecoverable(e.what()));
            }
            if (handled) {
                // Checked first so that the id and type texts are not built for a record that
                // would be discarded.
                if (client_log()->should_log(spdlog::level::debug)) {
                    client_log()->debug("Successfully handled event {} for subscription {}",
                                        zorvan::log_escaped(event_type), uuid_text(id));
                }
            } else {
                client_log()->warn("Failed to handle event {} for subscription {}: {}",
                                   zorvan::log_escaped(event_type), uuid_text(id),
                                   zorvan::log_escaped(handled.error().user_message()));
            }
        }
    }
    client_log()->debug("📡 Event processing loop stopped");
}

// Subscribes each Pending entry again, one after the other. The reference parameters are sound
// because the state monitor owns the objects in its own frame and awaits this call to its end.
asio::awaitable<void> reestablish(const EventBusConfig& config, ConnectionPool& pool,
                                  const std::shared_ptr<Registry>& registry) {
    std::vector<std::pair<uuid, EventFilter>> pending;
    {
        // Ids and filters are copied out, since the requests below suspend and the map may change
        // meanwhile.
        std::lock_guard lock(registry->mutex);
        for (const auto& [id, subscription] : registry->entries) {
            if (subscription.state == SubscriptionState::Pending) {
                pending.emplace_back(id, subscription.filter);
            }
        }
    }
    if (pending.empty()) {
        client_log()->info("🔄 No subscriptions need re-establishing");
        co_return;
    }
    client_log()->info("🔄 Re-establishing {} subscriptions", pending.size());
    for (const auto& [id, filter] : pending) {
        auto pooled = co_await pool.get_connection();
        // Without a connection the remaining entries are not tried either; they stay Pending for
        // the next Connected change.
        if (!pooled) {
            client_log()->error("❌ Failed to get connection for re-subscription: {}",
                         pooled.error().user_message());
            break;
        }
        std::weak_ptr<Connection> connection = pooled->connection();
        // The bus gets a fresh subscription id each time, while the local id, and so what the
        // caller holds, stays the same.
        auto params = subscribe_params(config.capability_token, zorvan::uuid_v4_text(), config.service_id,
                                       filter, config.subscription_queue_size);
        auto result =
            co_await pooled->send_request("events/subscribe", std::move(params), kSubscribeTimeout,
                                          confirming(registry, id, connection));
        // There is no retry here: the entry stays Pending and is tried again at the next Connected
        // change, while the others still get their turn now.
        if (!result) {
            client_log()->error("❌ Failed to re-establish subscription {}: {}", uuid_text(id),
                         result.error().user_message());
            continue;
        }
        const auto* server_id = server_id_of(*result);
        if (server_id == nullptr) {
            // Still pending; said, so that a bus answering oddly does not go unnoticed.
            client_log()->error(
                "❌ Failed to re-establish subscription {}: {}", uuid_text(id),
                EventBusError::json_rpc("Missing subscription_id in response").user_message());
            continue;
        }
        client_log()->info("✅ Re-established subscription {}", uuid_text(id));
        registry->confirm(id, *server_id, connection);
    }
    client_log()->info("✅ Subscription re-establishment complete");
}

// Handles state changes strictly in order. A Disconnected that arrives while reestablish() is
// running waits until that has finished, which is why confirm() checks for itself whether the
// connection is still open.
asio::awaitable<void> connection_state_monitor(EventBusConfig config,
                                               std::shared_ptr<ConnectionPool> pool,
                                               std::shared_ptr<Registry> registry,
                                               net::Receiver<ConnectionStateChange> states) {
    client_log()->info("📡 Connection state monitor started");
    for (;;) {
        auto change = co_await net::async_recv(states);
        if (!change) break;
        switch (change->kind) {
            case ConnectionStateChange::Kind::Connected:
                client_log()->info("✅ Connection established, re-establishing subscriptions");
                co_await reestablish(config, *pool, registry);
                break;
            case ConnectionStateChange::Kind::Disconnected: {
                client_log()->warn("📡 Connection lost, marking subscriptions as pending");
                // The braces of this case end the lock before the loop suspends in async_recv
                // again.
                std::lock_guard lock(registry->mutex);
                // If one subscription was confirmed on a connection that is now closed and another
                // on one still open, only the first becomes Pending.
                for (auto& [id, subscription] : registry->entries) {
                    // One lost connection of several leaves the others' subscriptions be:
                    // subscribing them again would make duplicates at the bus. So does an
                    // entry still subscribing: its own subscribe, retries included, makes
                    // it, and the re-establishment would make it a second time.
                    if (subscription.lives_on_open_connection()) continue;
                    if (subscription.state == SubscriptionState::Subscribing) continue;
                    subscription.state = SubscriptionState::Pending;
                    // With the old id gone, the entry matches no events until it is confirmed
                    // again.
                    subscription.server_subscription_id.reset();
                    subscription.connection.reset();
                }
                break;
            }
            case ConnectionStateChange::Kind::Reconnecting:
                client_log()->debug("🔄 Reconnecting (attempt {}, delay {})", change->attempt,
                             format_duration(change->delay));
                break;
        }
    }
    client_log()->info("📡 Connection state monitor stopped");
}

}  // namespace

// The state behind a client value, shared by its copies and by running subscribe() calls.
// retry_with_backoff() takes a copy of retry_policy, but the copies point to the same circuit
// breaker, so failures of one subscribe() count for the others as well.
struct EventBusClient::Inner {
    EventBusConfig config;
    RetryPolicy retry_policy;
    std::shared_ptr<ConnectionPool> pool;
    std::shared_ptr<Registry> registry;
    EventSender event_sender;
};

asio::awaitable<Result<EventBusClient, EventBusError>> EventBusClient::start(
    EventBusConfig config, std::shared_ptr<Clock> clock) {
    // Validation comes before anything is created, so a bad configuration leaves no pool or task
    // behind.
    if (auto valid = config.validate(); !valid) co_return unexpected(std::move(valid).error());
    if (!clock) clock = steady_clock();
    client_log()->info("🚀 Starting Event Bus Client for service: {}", config.service_id);
    auto executor = base_executor(co_await asio::this_coro::executor);

    auto [state_tx, state_rx] = net::make_channel<ConnectionStateChange>(kUnbounded);
    auto pool = ConnectionPool::create(PoolSettings::from_config(config), std::move(state_tx),
                                       clock, executor);
    auto policy = RetryPolicy::from_config(config, clock);
    auto [event_tx, event_rx] = net::make_channel<EventNotification>(kUnbounded);
    auto registry = std::make_shared<Registry>();
    auto inner = std::make_shared<Inner>(
        Inner{config, std::move(policy), pool, registry, std::move(event_tx)});

    pool->start(inner->event_sender);
    // The spawned tasks own their arguments or share them by shared_ptr, since they run on after
    // start() has returned.
    asio::co_spawn(executor, event_processing_loop(std::move(event_rx), registry), asio::detached);
    client_log()->info("✅ Event Bus Client started successfully");
    // Without this option nothing reads the state channel, and subscriptions lost with a
    // connection are not made again.
    if (config.auto_resubscribe) {
        asio::co_spawn(executor,
                       connection_state_monitor(config, pool, registry, std::move(state_rx)),
                       asio::detached);
    }
    co_return EventBusClient(std::move(inner));
}

asio::awaitable<Result<uuid, EventBusError>> EventBusClient::subscribe(
    EventFilter filter, std::unique_ptr<EventHandler> handler) {
    // The copy keeps the shared state alive while this coroutine is suspended, even if the client
    // value is dropped. The client must still exist when the coroutine first runs, because inner_
    // is read only then.
    auto inner = inner_;
    const uuid local_id = new_subscription_id();
    {
        std::lock_guard lock(inner->registry->mutex);
        // The entry has to exist before the request goes out: confirm() ignores ids it cannot
        // find.
        inner->registry->entries.insert_or_assign(
            local_id, Subscription{filter,
                                   std::nullopt,
                                   SubscriptionState::Subscribing,
                                   {},
                                   std::shared_ptr<EventHandler>(std::move(handler)),
                                   {}});
    }
    // Made once, outside the attempt, so that every retry names the same subscription_id to the
    // bus.
    const std::string request_id = zorvan::uuid_v4_text();
    // Named rather than written into the co_await: GCC 12 destroys closure and
    // aggregate temporaries of a co_await expression twice.
    std::function<asio::awaitable<Result<Confirmed, EventBusError>>()> attempt =
        [pool = inner->pool, token = inner->config.capability_token, request_id,
         service = inner->config.service_id, filter, registry = inner->registry, local_id] {
            return send_subscribe_request(pool, token, request_id, service, filter, registry,
                                          local_id);
        };
    std::string operation_name = "subscribe";
    auto outcome = co_await retry_with_backoff<Confirmed>(
        inner->retry_policy, std::move(operation_name), std::move(attempt));
    if (!outcome) {
        std::lock_guard lock(inner->registry->mutex);
        // Looked up anew, as the lock was not held while the attempts were running and an earlier
        // iterator could be invalid by now.
        auto it = inner->registry->entries.find(local_id);
        if (it != inner->registry->entries.end()) {
            it->second.state = SubscriptionState::Failed;
            it->second.failure = outcome.error().user_message();
        }
        co_return unexpected(std::move(outcome).error());
    }
    // If the connection has closed since the bus answered, this does not make the entry Active.
    // The id is returned all the same, so a successful result can belong to a subscription that is
    // still Pending.
    inner->registry->confirm(local_id, outcome->server_id, outcome->connection);
    client_log()->info("📨 Created subscription: {}", uuid_text(local_id));
    co_return local_id;
}

const EventBusConfig& EventBusClient::config() const {
    return inner_->config;
}

// Returns a copy made under the lock, a snapshot that may be out of date as soon as the caller
// reads it.
std::optional<SubscriptionInfo> EventBusClient::subscription(const uuid& id) const {
    std::lock_guard lock(inner_->registry->mutex);
    auto it = inner_->registry->entries.find(id);
    if (it == inner_->registry->entries.end()) return std::nullopt;
    return SubscriptionInfo{it->second.state, it->second.server_subscription_id,
                            it->second.failure};
}

}  // namespace zorvan::event_bus_client
