#pragma once
// Events as subscribers see them, the filters that select them and the handler
// interfaces the client calls.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"
#include "zorvan/event_bus_client/config.hpp"
#include "zorvan/event_bus_client/error.hpp"

namespace zorvan::event_bus_client {

enum class EventPriority { Low = 0, Normal = 1, High = 2, Critical = 3 };

// "Low", "Normal", "High", "Critical".
std::string_view priority_name(EventPriority priority);

struct EventFilter {
    std::vector<std::string> event_types;
    std::vector<std::string> source_services;
    std::vector<EventPriority> priorities;

    EventFilter with_event_type(std::string event_type) &&;
    EventFilter with_event_type(std::string event_type) const&;
    EventFilter with_source_service(std::string source_service) &&;
    EventFilter with_source_service(std::string source_service) const&;

    bool operator==(const EventFilter&) const = default;
};

struct Event {
    boost::uuids::uuid id{};
    std::string event_type;
    std::string source_service;
    nlohmann::json event_data;
    std::chrono::sys_time<std::chrono::nanoseconds> timestamp;
    EventPriority priority = EventPriority::Normal;
    std::map<std::string, std::string> metadata;

    bool operator==(const Event&) const = default;
};

// Reads an event from a notification's event value; the error says what was wrong.
Result<Event, std::string> parse_event(const nlohmann::json& value);
// As above, taking the texts and the data out of a value the caller gives up.
Result<Event, std::string> parse_event(nlohmann::json&& value);

// The hyphenated lower-case form of a UUID.
std::string uuid_text(const boost::uuids::uuid& id);

// One item of the client's event channel: the bus's subscription id and the event,
// or, for any other notification, its method name and its params.
struct EventNotification {
    std::string subscription_id;
    nlohmann::json event;
};

struct ConnectionStateChange {
    enum class Kind { Connected, Disconnected, Reconnecting };
    Kind kind = Kind::Connected;
    std::uint32_t attempt = 0;  // Reconnecting only
    Duration delay{};           // Reconnecting only

    static ConnectionStateChange connected() { return {Kind::Connected, 0, {}}; }
    static ConnectionStateChange disconnected() { return {Kind::Disconnected, 0, {}}; }
    static ConnectionStateChange reconnecting(std::uint32_t attempt, Duration delay) {
        return {Kind::Reconnecting, attempt, delay};
    }
    bool operator==(const ConnectionStateChange&) const = default;
};

class EventHandler {
  public:
    virtual ~EventHandler() = default;
    virtual boost::asio::awaitable<Result<void, EventBusError>> handle(Event event) = 0;
    // Logs "Error handling event {id}: {error}"; the client itself never calls it.
    virtual boost::asio::awaitable<void> handle_error(Event event, EventBusError error);
};

// Writes the default handle_error record.
void log_handler_error(const Event& event, const EventBusError& error);

// A handler for events whose event_data decodes into T (nlohmann's from_json for T).
template <typename T>
class EventDataHandler {
  public:
    virtual ~EventDataHandler() = default;
    virtual boost::asio::awaitable<Result<void, EventBusError>> handle(T data, Event event) = 0;
    virtual boost::asio::awaitable<void> handle_error(Event event, EventBusError error) {
        log_handler_error(event, error);
        co_return;
    }
};

// Turns an EventDataHandler<T> into an EventHandler: a payload that does not decode
// is an EventBusError::Serialization and the typed handler is not called.
template <typename T>
class TypedEventHandler final : public EventHandler {
  public:
    explicit TypedEventHandler(std::unique_ptr<EventDataHandler<T>> handler)
        : handler_(std::move(handler)) {}

    boost::asio::awaitable<Result<void, EventBusError>> handle(Event event) override {
        std::optional<T> data;
        try {
            data.emplace(event.event_data.template get<T>());
        } catch (const nlohmann::json::exception& e) {
            co_return unexpected(EventBusError::serialization(e.what()));
        }
        co_return co_await handler_->handle(std::move(*data), std::move(event));
    }

  private:
    std::unique_ptr<EventDataHandler<T>> handler_;
};

}  // namespace zorvan::event_bus_client
