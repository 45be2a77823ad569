#pragma once
// The conversation events of the user interface service: their payload records, the
// three handlers, and the background task that connects to the event bus and subscribes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "conversation.hpp"
#include "zorvan/event_bus_client/config.hpp"
#include "zorvan/event_bus_client/events.hpp"
#include "zorvan/net/channel.hpp"

namespace folioview {

namespace bus = zorvan::event_bus_client;

struct NewConversationEvent {
    std::string conversation_id;
    std::string client_id;
    std::string session_id;
    std::string user_id;
    std::optional<std::string> title;
    std::string triggered_by;
    bool operator==(const NewConversationEvent&) const = default;
};

struct SwitchConversationEvent {
    std::string conversation_id;
    std::string client_id;
    std::string session_id;
    std::string user_id;
    std::optional<std::string> title;
    std::string triggered_by;
    bool operator==(const SwitchConversationEvent&) const = default;
};

struct DeleteConversationEvent {
    std::string conversation_id;
    std::string client_id;
    std::string session_id;
    std::string triggered_by;
    bool operator==(const DeleteConversationEvent&) const = default;
};

// Objects by member name (unknown members ignored) or arrays in field order. A failure
// throws a JSON exception whose text names the record, the field or the length.
void from_json(const nlohmann::json& j, NewConversationEvent& out);
void from_json(const nlohmann::json& j, SwitchConversationEvent& out);
void from_json(const nlohmann::json& j, DeleteConversationEvent& out);

using SwitchSender = zorvan::net::Sender<std::filesystem::path>;

class NewConversationHandler final : public bus::EventDataHandler<NewConversationEvent> {
  public:
    NewConversationHandler(std::shared_ptr<ConversationManager> manager, SwitchSender switches)
        : manager_(std::move(manager)), switches_(std::move(switches)) {}
    boost::asio::awaitable<zorvan::Result<void, bus::EventBusError>> handle(
        NewConversationEvent data, bus::Event event) override;

  private:
    std::shared_ptr<ConversationManager> manager_;
    SwitchSender switches_;
};

class SwitchConversationHandler final : public bus::EventDataHandler<SwitchConversationEvent> {
  public:
    SwitchConversationHandler(std::shared_ptr<ConversationManager> manager, SwitchSender switches)
        : manager_(std::move(manager)), switches_(std::move(switches)) {}
    boost::asio::awaitable<zorvan::Result<void, bus::EventBusError>> handle(
        SwitchConversationEvent data, bus::Event event) override;

  private:
    std::shared_ptr<ConversationManager> manager_;
    SwitchSender switches_;
};

class DeleteConversationHandler final : public bus::EventDataHandler<DeleteConversationEvent> {
  public:
    explicit DeleteConversationHandler(std::shared_ptr<ConversationManager> manager)
        : manager_(std::move(manager)) {}
    boost::asio::awaitable<zorvan::Result<void, bus::EventBusError>> handle(
        DeleteConversationEvent data, bus::Event event) override;

  private:
    std::shared_ptr<ConversationManager> manager_;
};

// The viewer's event bus configuration.
bus::EventBusConfig event_bus_config(std::string url, std::string token);

// Starts the client and makes the three subscriptions in order, logging each outcome;
// run in the background so that start-up never waits for the bus.
boost::asio::awaitable<void> connect_event_bus(bus::EventBusConfig config,
                                               std::shared_ptr<ConversationManager> manager,
                                               SwitchSender switches);

}  // namespace folioview
