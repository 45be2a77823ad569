/*
 * Connects conversation events from the bus to the documents on disk. The connecting coroutine
 * starts a bus client and subscribes a typed handler for switching, creating and deleting. The
 * from_json functions fill the event records, throwing on input that does not fit, and the
 * handlers then work through the shared ConversationManager. Creating and switching also send the
 * resulting path to the switch channel; deleting does not. Handler failures are logged and
 * returned as unrecoverable bus errors.
 */
#include "conversation_events.hpp"

#include <fmt/format.h>

#include "settings.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/event_bus_client/client.hpp"
#include "zorvan/net/asio.hpp"

namespace folioview {
namespace fs = std::filesystem;
using json = nlohmann::json;
using zorvan::Result;
using zorvan::unexpected;

namespace {

// Fetched once, on first use, and shared by the handlers and the connecting coroutine.
const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("folioview");
    return log;
}

// A decoding failure whose text is exactly the description, without the JSON library's prefix.
class DecodeError : public json::exception {
  public:
    // The base constructor is protected and stores the text as given, so deriving is the way to
    // use it. Code that catches json::exception catches this as well.
    explicit DecodeError(const std::string& text) : json::exception(0, text.c_str()) {}
};

// Describes the value found, for the "invalid type" messages. The number 7 gives "integer `7`",
// and a string is dumped with its quotes and escapes; arrays and objects are named without their
// content.
std::string unexpected_kind(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.dump());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string:
            return fmt::format("string {}", v.dump());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        // Reached by the library's remaining types, binary and discarded.
        default:
            break;
    }
    return "value";
}

// Describes one member of a record and where to store it. Exactly one of the two pointers is set;
// decode_record looks at opt first and otherwise writes through text without a null check.
struct Field {
    const char* name;
    std::string* text;                // required text
    std::optional<std::string>* opt;  // optional text (null allowed)
};

// Fills a record from an object by name or from an array by position, so the order of fields is
// the array layout. Unknown object members are ignored. The targets are written one after another,
// so a throw can leave the record partly filled.
void decode_record(const json& j, const char* record, std::vector<Field> fields) {
    auto take = [](const json& v, const Field& f) {
        if (f.opt) {
            // Null leaves the optional as it was, which is empty in a freshly made record.
            if (v.is_null()) return;
            if (!v.is_string()) {
                throw DecodeError("invalid type: " + unexpected_kind(v) + ", expected a string");
            }
            *f.opt = v.get<std::string>();
            return;
        }
        if (!v.is_string()) {
            throw DecodeError("invalid type: " + unexpected_kind(v) + ", expected a string");
        }
        *f.text = v.get<std::string>();
    };
    if (j.is_object()) {
        for (const auto& f : fields) {
            auto it = j.find(f.name);
            if (it == j.end()) {
                // Only the object form may leave out an optional member; in an array its place
                // must be filled, if only with null.
                if (f.opt) continue;
                throw DecodeError(fmt::format("missing field `{}`", f.name));
            }
            take(*it, f);
        }
        return;
    }
    if (j.is_array()) {
        // Checked before indexing. Five values for a six-member record give "invalid length 5,
        // expected struct NewConversationEvent with 6 elements" when that is the record's name.
        if (j.size() != fields.size()) {
            throw DecodeError(fmt::format("invalid length {}, expected struct {} with {} elements",
                                          j.size(), record, fields.size()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) take(j[i], fields[i]);
        return;
    }
    throw DecodeError("invalid type: " + unexpected_kind(j) + ", expected struct " + record);
}

// A template because the new and switch events are separate types with the same six members.
// Reordering this table changes which array position fills which member; title, the fifth, is the
// sole optional one.
template <typename T>
void decode_six(const json& j, const char* record, T& out) {
    decode_record(j, record,
                  {{"conversation_id", &out.conversation_id, nullptr},
                   {"client_id", &out.client_id, nullptr},
                   {"session_id", &out.session_id, nullptr},
                   {"user_id", &out.user_id, nullptr},
                   {"title", nullptr, &out.title},
                   {"triggered_by", &out.triggered_by, nullptr}});
}

void send_switch(SwitchSender& switches, fs::path path) {
    // The loop is gone only at shutdown; the request is dropped then.
    (void)switches.try_send(std::move(path));
}

}  // namespace

// The JSON library finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the event types.
void from_json(const json& j, NewConversationEvent& out) {
    decode_six(j, "NewConversationEvent", out);
}
void from_json(const json& j, SwitchConversationEvent& out) {
    decode_six(j, "SwitchConversationEvent", out);
}
// Has neither user nor title, so the array form takes four values, with triggered_by last.
void from_json(const json& j, DeleteConversationEvent& out) {
    decode_record(j, "DeleteConversationEvent",
                  {{"conversation_id", &out.conversation_id, nullptr},
                   {"client_id", &out.client_id, nullptr},
                   {"session_id", &out.session_id, nullptr},
                   {"triggered_by", &out.triggered_by, nullptr}});
}

// The event's conversation and client ids are only logged. The document is made under the
// manager's own client id, from the session id.
boost::asio::awaitable<Result<void, bus::EventBusError>> NewConversationHandler::handle(
    NewConversationEvent data, bus::Event) {
    logger()->info("✨ Creating new conversation: {} (client: {}, triggered by {}, user: {})",
                   data.conversation_id, data.client_id, data.triggered_by, data.user_id);
    auto path = co_await manager_->create_conversation(data.session_id, data.user_id);
    if (!path) {
        logger()->error("❌ Failed to create conversation: {}", path.error());
        co_return unexpected(
            bus::EventBusError::unrecoverable("Failed to create conversation: " + path.error()));
    }
    logger()->info("✅ Created new conversation: {}", path_text(*path));
    // Sent once the file is known to exist, and after the log line, because the path is moved away
    // here.
    send_switch(switches_, std::move(*path));
    co_return Result<void, bus::EventBusError>{};
}

// Unlike creation, this passes on the event's client id, so the viewer can move to a document in
// another client's folder. Nothing is awaited; it is a coroutine to fit the handler interface.
boost::asio::awaitable<Result<void, bus::EventBusError>> SwitchConversationHandler::handle(
    SwitchConversationEvent data, bus::Event) {
    logger()->info("🔄 Switching to conversation: {} (client: {}, triggered by {}, user: {})",
                   data.conversation_id, data.client_id, data.triggered_by, data.user_id);
    auto path = manager_->switch_conversation(data.conversation_id, data.client_id, data.session_id,
                                              data.user_id);
    if (!path) {
        logger()->error("❌ Failed to switch conversation: {}", path.error());
        co_return unexpected(
            bus::EventBusError::unrecoverable("Failed to switch conversation: " + path.error()));
    }
    logger()->info("✅ Switched to conversation: {}", path_text(*path));
    send_switch(switches_, std::move(*path));
    co_return Result<void, bus::EventBusError>{};
}

// Deletes the local document only; the context service is not told. An event for a file that is
// already gone succeeds, so receiving the same deletion twice does no harm.
boost::asio::awaitable<Result<void, bus::EventBusError>> DeleteConversationHandler::handle(
    DeleteConversationEvent data, bus::Event) {
    logger()->info("🗑️ Deleting conversation: {} (client: {}, triggered by {})",
                   data.conversation_id, data.client_id, data.triggered_by);
    // Logs the reason and wraps it for the bus, so the failing exits below report alike.
    auto fail = [](const std::string& error) {
        logger()->error("❌ Failed to delete conversation file: {}", error);
        return unexpected(
            bus::EventBusError::unrecoverable("Failed to delete conversation: " + error));
    };
    // Built by the same function that creating and switching use, so an id refused there is
    // refused here before anything is removed.
    auto path =
        conversation_file_path(manager_->conversations_dir(), data.client_id, data.session_id);
    if (!path) co_return fail(path.error());
    std::error_code ec;
    (void)fs::symlink_status(*path, ec);
    // A missing file also sets ec, so it has to be told apart from real failures such as a denied
    // permission. The status call does not follow links, so a link whose target is gone still
    // counts as present.
    if (ec && ec != std::errc::no_such_file_or_directory) co_return fail(ec.message());
    if (!ec) {
        // Removes a symbolic link itself, not its target. Should the file vanish after the check
        // above, the outcome is still success: either remove reports no error, or the test below
        // lets "no such file" through.
        fs::remove(*path, ec);
        if (!ec) {
            logger()->info("✅ Deleted conversation file: {}", path_text(*path));
            co_return Result<void, bus::EventBusError>{};
        }
        if (ec != std::errc::no_such_file_or_directory) co_return fail(ec.message());
    }
    // Only a file that is not there is nothing to delete.
    logger()->info("⚠️ Conversation file not found, nothing to delete: {}", path_text(*path));
    co_return Result<void, bus::EventBusError>{};
}

// The address and token come from the caller; the other settings are fixed here. The backoff
// bounds are 1 and 60 seconds, and the idle timeout of 600 seconds spans twenty health check
// intervals.
bus::EventBusConfig event_bus_config(std::string url, std::string token) {
    using std::chrono::seconds;
    bus::EventBusConfig c;
    c.service_id = "markdown-viewer";
    c.event_bus_url = std::move(url);
    c.capability_token = std::move(token);
    c.retry_base_delay = seconds(1);
    c.max_retry_attempts = 5;
    c.min_backoff = seconds(1);
    c.max_backoff = seconds(60);
    c.auto_reconnect = true;
    c.unlimited_retries = true;
    c.auto_resubscribe = true;
    c.max_subscriptions = 100;
    c.subscription_queue_size = 1000;
    c.max_connections = 5;
    c.connection_timeout = seconds(30);
    c.health_check_interval = seconds(30);
    c.idle_timeout = seconds(600);
    return c;
}

boost::asio::awaitable<void> connect_event_bus(bus::EventBusConfig config,
                                               std::shared_ptr<ConversationManager> manager,
                                               SwitchSender switches) {
    // Copied because config is moved into start on the next line, while both log messages still
    // need the address.
    const std::string url = config.event_bus_url;
    auto started = co_await bus::EventBusClient::start(std::move(config));
    if (!started) {
        logger()->warn(
            "Could not connect to Event Bus ({}): {} - continuing without event integration", url,
            started.error().user_message());
        // A bus that cannot be reached ends the setup without an error to the caller, so the
        // viewer can run without events.
        co_return;
    }
    logger()->info("Connected to Event Bus at {}", url);
    bus::EventBusClient client = std::move(*started);
    // Limits a subscription to one event type, and to events whose source is the ui-service.
    auto filter = [](const char* type) {
        bus::EventFilter f;
        f.event_types = {type};
        f.source_services = {"ui-service"};
        return f;
    };
    struct Subscription {
        const char* type;
        std::unique_ptr<bus::EventHandler> handler;
    };
    // A plain array because the handlers are held by unique_ptr: a vector filled from a braced
    // list would have to copy them. The handlers share one manager, and the delete handler gets no
    // switch sender as it has no path to announce.
    Subscription subscriptions[] = {
        {"ui:switch_conversation",
         std::make_unique<bus::TypedEventHandler<SwitchConversationEvent>>(
             std::make_unique<SwitchConversationHandler>(manager, switches))},
        {"ui:new_conversation", std::make_unique<bus::TypedEventHandler<NewConversationEvent>>(
                                    std::make_unique<NewConversationHandler>(manager, switches))},
        {"ui:delete_conversation",
         std::make_unique<bus::TypedEventHandler<DeleteConversationEvent>>(
             std::make_unique<DeleteConversationHandler>(manager))},
    };
    // Subscribes one at a time. A refusal is logged and the loop goes on, so the other event types
    // can still work.
    for (auto& s : subscriptions) {
        // Ownership of the handler passes to the client here; the type stays behind in s for the
        // messages below.
        auto id = co_await client.subscribe(filter(s.type), std::move(s.handler));
        if (id) {
            logger()->info("📨 Subscribed to {}: {}", s.type, bus::uuid_text(*id));
        } else {
            logger()->warn("Failed to subscribe to {}: {}", s.type, id.error().user_message());
        }
    }
}

}  // namespace folioview
