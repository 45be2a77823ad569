#pragma once
// The event bus client: subscriptions at the event bus over a pooled, self-healing
// WebSocket JSON-RPC connection. start() and subscribe() are Asio coroutines; the
// client's tasks run on the executor start() was awaited on (its io_context when it
// has one) and keep running after the client value is dropped. Await both from a
// coroutine: Asio 1.74's use_future cannot carry results that have no empty state.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <memory>
#include <optional>
#include <string>

#include "zorvan/common/result.hpp"
#include "zorvan/event_bus_client/clock.hpp"
#include "zorvan/event_bus_client/config.hpp"
#include "zorvan/event_bus_client/error.hpp"
#include "zorvan/event_bus_client/events.hpp"

namespace zorvan::event_bus_client {

enum class SubscriptionState { Subscribing, Pending, Active, Failed };

// What the client knows of one subscription.
struct SubscriptionInfo {
    SubscriptionState state = SubscriptionState::Subscribing;
    std::optional<std::string> server_subscription_id;
    std::string failure;  // the error's display text when Failed
};

class EventBusClient {
  public:
    // Validates the configuration (a failure creates nothing), starts the connection
    // pool and the client's tasks. Opens no connection itself.
    static boost::asio::awaitable<Result<EventBusClient, EventBusError>> start(
        EventBusConfig config, std::shared_ptr<Clock> clock = steady_clock());

    // Registers the handler and subscribes at the bus ("events/subscribe", retried);
    // returns the local subscription id. The handler gets the events the bus sends for
    // this subscription that pass its filter.
    boost::asio::awaitable<Result<boost::uuids::uuid, EventBusError>> subscribe(
        EventFilter filter, std::unique_ptr<EventHandler> handler);

    const EventBusConfig& config() const;
    // Nothing for an id this client never handed out.
    std::optional<SubscriptionInfo> subscription(const boost::uuids::uuid& id) const;

    struct Inner;

  private:
    explicit EventBusClient(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<Inner> inner_;
};

}  // namespace zorvan::event_bus_client
