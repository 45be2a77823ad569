/*
 * Opens a WebSocket to the event bus, sends JSON-RPC requests over it and routes what comes back.
 * connect() does the handshake and starts a net::RpcConnection whose callbacks sort incoming
 * frames: responses go to the request waiting in send_request(), event notifications to the event
 * channel. The callbacks and the Connection meet in ConnectionShared, which holds the health flags
 * and the time of last activity and can outlive the Connection. connect() must come before
 * requests, and disconnect() ends the connection in two steps, first refusing new requests, then
 * dropping the socket.
 */
#include "connection.hpp"

#include "zorvan/net/asio.hpp"

#include <mutex>

#include "executor.hpp"
#include "zorvan/common/bounded_json.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/random.hpp"
#include "zorvan/event_bus_client/duration_text.hpp"
#include "zorvan/net/async.hpp"
#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/rpc_connection.hpp"

namespace zorvan::event_bus_client {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const std::shared_ptr<spdlog::logger>& connection_log() {
    static const auto logger = zorvan::log::get("event_bus_client::connection");
    return logger;
}

// Time disconnect() waits between asking for the close and dropping the connection.
constexpr Duration kDisconnectGrace = std::chrono::milliseconds(100);

}  // namespace

// State used by both the Connection and the callbacks of its RpcConnection. It is held through
// shared_ptr because a callback or a waiting request may still need it after the Connection object
// is gone.
struct ConnectionShared {
    std::shared_ptr<Clock> clock;
    std::string url_display;
    // Unlike closed, this flag can go back to true: a request time-out clears it, and connect() or
    // set_healthy() can set it.
    std::atomic<bool> healthy{false};
    // Set for good once the socket is gone: whatever was made on it is gone with it.
    std::atomic<bool> closed{false};
    // disconnect() ends the socket by design: its end is not worth a line.
    std::atomic<bool> aborted{false};

    // Guards last_activity, which the reader writes through touch() while is_stale() may read it
    // from another thread.
    mutable std::mutex activity_mutex;
    Clock::TimePoint last_activity;

    // The connection, for the reader's log of the requests that wait.
    std::mutex rpc_mutex;
    // Weak because the callbacks given to the RpcConnection own this struct; a strong pointer back
    // would form a cycle that keeps both alive.
    std::weak_ptr<net::RpcConnection> rpc;

    // Restarts the idle time that is_stale() measures. The clock is read before locking, so the
    // lock covers just the store.
    void touch() {
        auto now = clock->now();
        std::lock_guard lock(activity_mutex);
        last_activity = now;
    }
};

namespace {

// Only the sizes and the method of frames go to the log, never their contents.
std::string describe(std::string_view text, const json* value) {
    // For {"method":"a/b"} the result is "method=a/b, 16 bytes"; a frame that did not parse, or
    // has no string method, gives the size alone.
    std::string out;
    if (value != nullptr && value->is_object()) {
        auto method = value->find("method");
        if (method != value->end() && method->is_string()) {
            out = "method=" + method->get<std::string>() + ", ";
        }
    }
    return out + std::to_string(text.size()) + " bytes";
}

// Treats an explicit null like a missing member, so a response with "error": null beside a result
// still counts as a success.
const json* optional_member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

bool is_i32(const json& v) {
    if (!v.is_number_integer()) return false;
    // Unsigned values are compared as unsigned first: 18446744073709551615 read as int64 would
    // turn into -1 and pass the range test below.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 2147483647ULL;
    auto n = v.get<std::int64_t>();
    return n >= -2147483648LL && n <= 2147483647LL;
}

// {"code", "message", "data"?} or [code, message, data]: the error's text.
std::optional<std::string> read_error(const json& error) {
    const json* code = nullptr;
    const json* message = nullptr;
    if (error.is_object()) {
        auto c = error.find("code");
        auto m = error.find("message");
        if (c != error.end()) code = &*c;
        if (m != error.end()) message = &*m;
    } else if (error.is_array() && error.size() == 3) {
        code = &error[0];
        message = &error[1];
    } else {
        // Any other shape, an array of two elements for instance, is not an error object, and
        // response_from() then rejects the whole message.
        return std::nullopt;
    }
    if (code == nullptr || message == nullptr || !is_i32(*code) || !message->is_string()) {
        return std::nullopt;
    }
    // Code -32601 with message "no such method" becomes "JSON-RPC error -32601: no such method".
    // The data member is not carried over.
    return "JSON-RPC error " + std::to_string(code->get<std::int64_t>()) + ": " +
           message->get<std::string>();
}

// Builds a response from its four parts, where a null pointer means absent. The id must be a
// string, as the ids made by send_request() are; a numeric id means this is not a response. If
// both error and result are present, the error wins.
std::optional<JsonRpcResponse> response_from(const json* jsonrpc, const json* result,
                                             const json* error, const json* id) {
    if (jsonrpc == nullptr || !jsonrpc->is_string() || id == nullptr || !id->is_string()) {
        return std::nullopt;
    }
    // The outcome starts as a successful JSON null, which is what remains when neither result nor
    // error is present.
    JsonRpcResponse response{id->get<std::string>(), json()};
    if (error != nullptr) {
        auto text = read_error(*error);
        if (!text) return std::nullopt;
        response.outcome = unexpected(EventBusError::json_rpc(*text));
    } else if (result != nullptr) {
        response.outcome = *result;
    }
    return response;
}

void log_pending(const std::string& id, ConnectionShared& shared) {
    connection_log()->debug("Received JSON-RPC response with ID: {}", zorvan::log_escaped(id));
    // Collecting and dumping the pending ids is work for the log alone, so it is skipped unless
    // debug is on.
    if (!connection_log()->should_log(spdlog::level::debug)) return;
    std::shared_ptr<net::RpcConnection> rpc;
    {
        // The lock is held just long enough to take a strong reference; pending_ids() runs outside
        // it. If the connection is already gone, the list is logged as "[]".
        std::lock_guard lock(shared.rpc_mutex);
        rpc = shared.rpc.lock();
    }
    std::string ids = "[";
    if (rpc) {
        for (const auto& pending : rpc->pending_ids()) {
            // A size above 1 means an id already follows the opening bracket, so a comma is due.
            // The closing bracket comes from the format string below.
            if (ids.size() > 1) ids += ", ";
            ids += pending.dump();
        }
    }
    connection_log()->debug("Current pending request IDs: {}]", ids);
}

}  // namespace

namespace {

// Accepts a response as an object or as an array of exactly four elements in the order jsonrpc,
// result, error, id. The pointer must not be null. An empty return means the value is something
// else, such as a notification.
std::optional<JsonRpcResponse> read_response_value(const json* value) {
    if (value->is_object()) {
        auto member = [&](const char* name) -> const json* {
            auto it = value->find(name);
            return it == value->end() ? nullptr : &*it;
        };
        return response_from(member("jsonrpc"), optional_member(*value, "result"),
                             optional_member(*value, "error"), member("id"));
    }
    if (value->is_array() && value->size() == 4) {
        auto& a = *value;
        return response_from(&a[0], a[1].is_null() ? nullptr : &a[1],
                             a[2].is_null() ? nullptr : &a[2], &a[3]);
    }
    return std::nullopt;
}

}  // namespace

// Reads a response from raw text, refusing objects with duplicate keys. The connection's
// read_reply callback shares read_response_value() but starts from a value that is already parsed.
std::optional<JsonRpcResponse> read_response(std::string_view text) {
    auto value = net::json_rpc::parse_rejecting_duplicates(text);
    if (!value) return std::nullopt;
    return read_response_value(&*value);
}

namespace {

// A received text frame that is not a response, in arrival order, on the reader, with
// its value as the connection read it (null when it did not parse), which it may take.
void handle_message(std::string_view text, json* parsed, EventSender& events) {
    // Checked first so that the description is not built when debug logging is off.
    if (connection_log()->should_log(spdlog::level::debug)) {
        connection_log()->debug("Failed to parse as JSON-RPC response: {}",
                                zorvan::log_escaped(describe(text, parsed)));
    }

    // A frame that did not parse, or is not a call, skips this block and ends at the warning at
    // the bottom.
    if (auto call = parsed != nullptr ? net::json_rpc::as_call(*parsed) : std::nullopt) {
        const std::string& name = *call->method;
        // The call's members point into the value, which is given up below.
        json* params = const_cast<json*>(call->params);
        if (name == "events/event_notification") {
            connection_log()->info("📬 Received event_notification from Event Bus");
            // These point into the parsed value, and nothing is moved out until both are known to
            // be there. A null params, a subscription_id that is not a string or a missing event
            // leaves a pointer null, and the notification is dropped with a warning.
            json* subscription = nullptr;
            json* event = nullptr;
            if (params != nullptr && params->is_object()) {
                auto s = params->find("subscription_id");
                auto e = params->find("event");
                if (s != params->end() && s->is_string()) subscription = &*s;
                if (e != params->end()) event = &*e;
            }
            if (subscription == nullptr || event == nullptr) {
                connection_log()->warn(
                    "Malformed event notification - missing subscription_id or event in "
                    "params");
                return;
            }
            if (connection_log()->should_log(spdlog::level::info)) {
                // dump() keeps the JSON quoting, so a string type is logged with its quotes, while
                // "None" without quotes means the event had no event_type.
                std::string type = "None";
                if (event->is_object()) {
                    if (auto t = event->find("event_type"); t != event->end()) type = t->dump();
                }
                // This line has to come before the send, which moves the subscription id and the
                // event out of the parsed value.
                connection_log()->info(
                    "📬 Forwarding event to gateway: subscription={}, event_type={}",
                    zorvan::log_escaped(subscription->get_ref<const std::string&>()), type);
            }
            // Nobody receiving any more is not this connection's concern.
            (void)events.try_send(EventNotification{
                std::move(subscription->get_ref<std::string&>()), std::move(*event)});
            return;
        }
        // Other methods are forwarded too, with the method name in the place of the subscription
        // id and the whole params as the event. A call without params has nothing to forward and
        // falls through to the warning.
        connection_log()->info("📬 Received notification with method: {}",
                               zorvan::log_escaped(name));
        if (params != nullptr) {
            (void)events.try_send(EventNotification{name, std::move(*params)});
            return;
        }
    }
    if (connection_log()->should_log(spdlog::level::warn)) {
        connection_log()->warn("Received unrecognized message from Event Bus: {}",
                               zorvan::log_escaped(describe(text, parsed)));
    }
}

// The bus's own bytes and reading, its log lines and its events. Requests still
// waiting when the connection ends fail then ("Response channel closed"): no reply can
// come any more, so waiting for their time-out would only hold their callers.
net::RpcOptions connection_options(const std::shared_ptr<ConnectionShared>& shared,
                                   EventSender events) {
    // Sets up how the RpcConnection writes requests, recognises replies and reports its end. Text
    // that read_reply does not accept goes to handle_message() by way of on_unrecognized_value.
    net::RpcOptions options;
    // send_request() names the same writer when it is not connected, so a request that cannot be
    // serialized fails the same way in both states.
    options.writer = net::RpcOptions::Writer::UuidSortedParams;
    options.reject_duplicate_keys = true;
    options.notifications = false;
    // The raw pointer stays valid because on_text, on_control and on_ending in the same options
    // hold shared copies. Keep at least one of them if these captures change.
    options.read_reply = [raw = shared.get()](const json& message) -> std::optional<net::RpcReply> {
        auto response = read_response_value(&message);
        if (!response) return std::nullopt;
        log_pending(response->id, *raw);
        json id = std::move(response->id);
        if (response->outcome) return net::RpcReply{std::move(id), std::move(*response->outcome)};
        // The text already contains the error code, so the code field is just 0 here.
        // send_request() turns this failure back into a JSON-RPC error from the text.
        net::RpcFailure error{net::RpcFailure::Kind::RpcError,
                              response->outcome.error().text(), 0, {}};
        return net::RpcReply{std::move(id), unexpected(std::move(error))};
    };
    options.on_reply = [](const json&, const net::RpcOutcome&) {
        connection_log()->debug("Found matching pending request, sending response");
    };
    // get_ref() throws if the id is not a string; it holds here because read_reply builds ids from
    // strings alone.
    options.on_unmatched = [](const json& id) {
        connection_log()->debug("No matching pending request found for response ID: {}",
                                zorvan::log_escaped(id.get_ref<const std::string&>()));
    };
    options.on_text = [shared](std::string_view) { shared->touch(); };
    // The lambda owns the event sender and must be mutable, since handle_message() takes the
    // sender by non-const reference.
    options.on_unrecognized_value = [events = std::move(events)](std::string_view text,
                                                                 json* value) mutable {
        handle_message(text, value, events);
    };
    options.on_binary = [](std::string_view) { connection_log()->warn("Received unexpected binary message"); };
    // A pong counts as activity, but a ping from the bus does not renew the idle time.
    options.on_control = [shared](net::ClientControl kind) {
        if (kind == net::ClientControl::Ping) {
            connection_log()->debug("Received ping, sending pong");
        } else {
            connection_log()->debug("Received pong");
            shared->touch();
        }
    };
    options.on_ending = [shared](const net::RpcEnd& end) {
        // Both flags are set before the aborted test, so an end caused by disconnect() is recorded
        // even though it is not logged.
        shared->healthy = false;
        shared->closed = true;
        if (shared->aborted) return;
        switch (end.kind) {
            case net::RpcEnd::Kind::PeerClosed:
                connection_log()->info("WebSocket closed by remote");
                break;
            case net::RpcEnd::Kind::StreamEnded:
                connection_log()->info("WebSocket stream ended");
                break;
            case net::RpcEnd::Kind::ReadFailed:
                connection_log()->error("WebSocket error: {}", end.text);
                break;
            case net::RpcEnd::Kind::SendFailed:
                connection_log()->error("Failed to send WebSocket message: {}", end.text);
                break;
            case net::RpcEnd::Kind::Closed:
                // With a text, this end came from a failed write and is an error; without one it
                // is an ordinary close and shares the debug line below.
                if (!end.text.empty()) {
                    connection_log()->error("Failed to send WebSocket message: {}", end.text);
                    break;
                }
                [[fallthrough]];
            case net::RpcEnd::Kind::Dropped:
                connection_log()->debug("Message sender channel closed");
                break;
            case net::RpcEnd::Kind::Failed:
                connection_log()->error("WebSocket error: {}", end.text);
                break;
            // No line is logged for these two, but the flags above already mark the connection as
            // closed.
            case net::RpcEnd::Kind::PingFailed:
            case net::RpcEnd::Kind::NoPong:
                break;
        }
    };
    return options;
}

// Refuses control characters other than tab, as well as DEL. A carriage return or line feed in the
// token would otherwise end the header line early and corrupt the handshake request.
bool valid_header_value(std::string_view value) {
    for (char c : value) {
        // Where char is signed, a byte such as 0xC3 would be negative and look like a control
        // character; the cast lets bytes from 0x80 up pass.
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

}  // namespace

Connection::Connection(net::Url url, std::optional<std::string> auth_token,
                       std::shared_ptr<Clock> clock)
    : id_(uuid_v4_text()),
      url_(std::move(url)),
      auth_token_(std::move(auth_token)),
      clock_(std::move(clock)),
      shared_(std::make_shared<ConnectionShared>()) {
    shared_->clock = clock_;
    shared_->url_display = url_.display();
    // Without a starting time, a connection that has not yet been opened could count as idle since
    // the clock's epoch.
    shared_->last_activity = clock_->now();
}

// The last handle to the connection ends it.
Connection::~Connection() = default;

Result<std::shared_ptr<Connection>, EventBusError> Connection::create(
    std::string_view url, std::shared_ptr<Clock> clock) {
    return with_auth_token(url, std::nullopt, std::move(clock));
}

Result<std::shared_ptr<Connection>, EventBusError> Connection::with_auth_token(
    std::string_view url, std::optional<std::string> auth_token, std::shared_ptr<Clock> clock) {
    auto parsed = net::parse_url(url);
    if (!parsed) return unexpected(EventBusError::configuration("Invalid URL: " + parsed.error()));
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<Connection>(
        new Connection(std::move(*parsed), std::move(auth_token), std::move(clock)));
}

// Each failure returns before healthy is set and before rpc_ is stored, so a failed connect leaves
// the object as unconnected as it was.
asio::awaitable<Result<void, EventBusError>> Connection::connect(Duration timeout,
                                                                 EventSender events) {
    connection_log()->info("🔌 Connecting to Event Bus: {}", shared_->url_display);
    const bool websocket = url_.websocket();
    net::ClientOptions options;
    options.connect_timeout = timeout;
    // The closing handshake has the same bound as the opening one.
    options.close_timeout = timeout;
    options.host_port = net::ClientOptions::HostPort::UnlessDefault;
    // A configured token always goes with the handshake, whatever the path.
    if (auth_token_) {
        if (!websocket) {
            co_return unexpected(EventBusError::connection_failed(
                "Failed to create request: URL scheme not supported"));
        }
        std::string value = "Bearer " + *auth_token_;
        if (!valid_header_value(value)) {
            co_return unexpected(EventBusError::connection_failed(
                "Invalid auth header: failed to parse header value"));
        }
        options.headers.emplace_back("Authorization", std::move(value));
    }
    auto endpoint = url_.endpoint();
    if (!endpoint) {
        co_return unexpected(
            EventBusError::connection_failed("WebSocket connection failed: " + endpoint.error()));
    }
    const bool authenticated = auth_token_.has_value();

    // The handshake and the RpcConnection run on one strand, so their handlers never overlap even
    // when several threads run the executor.
    auto strand = asio::make_strand(base_executor(co_await asio::this_coro::executor));
    auto opened = co_await asio::co_spawn(
        strand, net::ClientSocket::connect(std::move(*endpoint), std::move(options)),
        asio::use_awaitable);
    if (!opened) {
        // A time-out keeps its own error kind, carrying the bound in milliseconds, so callers can
        // tell it from a refused or failed connection.
        if (opened.error().timed_out) {
            co_return unexpected(EventBusError::timeout(whole_milliseconds(timeout)));
        }
        std::string text = "WebSocket connection failed: " + opened.error().text;
        // A handshake answered with status 401, for example, ends in " (HTTP 401)"; a status of 0
        // adds nothing.
        if (opened.error().http_status != 0) {
            text += " (HTTP " + std::to_string(opened.error().http_status) + ")";
        }
        co_return unexpected(EventBusError::connection_failed(std::move(text)));
    }
    // The idle time should count from the open socket, not from the construction of the object or
    // the start of the handshake.
    shared_->touch();

    // Healthy before the connection runs, so that a socket that dies at once ends unhealthy.
    shared_->healthy = true;
    auto rpc = net::RpcConnection::start(strand, std::move(*opened),
                                         connection_options(shared_, std::move(events)));
    {
        // The reader may already be running here. A response logged before this store finds an
        // empty weak pointer and lists no pending ids.
        std::lock_guard lock(shared_->rpc_mutex);
        shared_->rpc = rpc;
    }
    {
        std::lock_guard lock(rpc_mutex_);
        // Both members refer to the same connection but are released at different times:
        // disconnect() clears rpc_ first to stop new requests and keeps task_ until the grace
        // period is over.
        rpc_ = std::move(rpc);
        task_ = rpc_;
    }
    if (authenticated) {
        connection_log()->info("✅ Connected and authenticated to Event Bus: {}", shared_->url_display);
    } else {
        connection_log()->info("✅ Connected to Event Bus: {}", shared_->url_display);
    }
    co_return Result<void, EventBusError>{};
}

// Sends one request under a fresh UUID and suspends until its reply, its time-out or the end of
// the connection, then maps the RpcFailure kind to an EventBusError.
asio::awaitable<Result<json, EventBusError>> Connection::send_request(std::string method,
                                                                      json params, Duration timeout,
                                                                      ResultHook hook) {
    // Nothing of this object is used once the request waits: its owner may let it go.
    auto shared = shared_;
    const std::string id = uuid_v4_text();
    connection_log()->debug("Registered pending request with ID: {}", id);
    std::shared_ptr<net::RpcConnection> rpc;
    {
        // The copy keeps the RpcConnection alive for this call even if disconnect() empties rpc_
        // meanwhile, and the mutex is not held across the co_await.
        std::lock_guard lock(rpc_mutex_);
        rpc = rpc_;
    }
    if (!rpc) {
        // A request that cannot be written says so, connected or not.
        auto text = net::write_rpc_request(net::RpcOptions::Writer::UuidSortedParams, id, method,
                                           nlohmann::ordered_json(params));
        if (!text) co_return unexpected(EventBusError::serialization(std::move(text).error()));
        connection_log()->debug("Sending request: {} {}", method, id);
        co_return unexpected(EventBusError::connection_failed("Not connected"));
    }

    net::RpcCallOptions call;
    call.id = id;
    call.timeout = timeout;
    bool waited = false;
    // Capturing by reference works because the locals live in this coroutine's frame, which stays
    // suspended while the call is in progress. waited later tells a lost reply from a request that
    // was never accepted.
    call.on_waiting = [&] {
        waited = true;
        connection_log()->debug("Sending request: {} {}", method, id);
        shared->touch();
    };
    // An error reply does not run the hook; it reaches the caller just as the returned error.
    if (hook) {
        call.on_reply = [hook = std::move(hook)](const net::RpcOutcome& outcome) {
            if (outcome) hook(*outcome);
        };
    }
    // The envelope keeps its member order; objects inside params are sorted by name.
    auto outcome = co_await rpc->call(method, nlohmann::ordered_json(params), std::move(call));
    if (outcome) co_return std::move(*outcome);
    const net::RpcFailure& failure = outcome.error();
    switch (failure.kind) {
        case net::RpcFailure::Kind::RpcError:
            // The text already starts with "JSON-RPC error" and the code, put there by
            // read_error().
            co_return unexpected(EventBusError::json_rpc(failure.text));
        case net::RpcFailure::Kind::BadRequest:
            co_return unexpected(EventBusError::serialization(failure.text));
        case net::RpcFailure::Kind::Timeout:
            connection_log()->warn("Request timed out after {} - marking connection unhealthy",
                        format_duration(timeout));
            // The socket may still be open, so closed stays as it is; only the health flag reports
            // that the bus did not answer in time.
            shared->healthy = false;
            co_return unexpected(EventBusError::timeout(whole_milliseconds(timeout)));
        case net::RpcFailure::Kind::ConnectionLost:
            // Refused by a connection that had ended; or, having waited, failed only
            // when the connection itself went.
            if (waited) {
                co_return unexpected(EventBusError::connection_failed("Response channel closed"));
            }
            // on_waiting did not run for this request, so its "Sending request" line is written
            // here before the common failure below.
            connection_log()->debug("Sending request: {} {}", method, id);
            break;
        case net::RpcFailure::Kind::SendFailed:
        case net::RpcFailure::Kind::Neither:
            break;
    }
    co_return unexpected(
        EventBusError::connection_failed("Failed to send message: connection closed"));
}

// Times an ordinary request from before it is queued until its result is back. A time-out marks
// the connection unhealthy inside send_request(), but a pass does not set it healthy again; that
// is left to the caller.
asio::awaitable<Result<Duration, EventBusError>> Connection::health_check(Duration timeout) {
    // Uses std::chrono::steady_clock directly, not the injected clock_, so a substitute clock does
    // not affect the measured time.
    auto started = std::chrono::steady_clock::now();
    auto outcome = co_await send_request("events/health_check", json::object(), timeout);
    if (!outcome) {
        connection_log()->warn("Health check failed: {}",
                               zorvan::log_escaped(outcome.error().user_message()));
        co_return unexpected(std::move(outcome).error());
    }
    Duration took = std::chrono::steady_clock::now() - started;
    connection_log()->debug("Health check passed in {}", format_duration(took));
    co_return took;
}

bool Connection::is_healthy() const {
    // The flag alone is not enough: set_healthy(true) before connect() or after disconnect() must
    // not make a connection without an RpcConnection look usable.
    if (!shared_->healthy) return false;
    std::lock_guard lock(rpc_mutex_);
    return rpc_ != nullptr;
}

// Idle time must exceed the limit: with the last activity at 10 s, now at 70 s and a limit of 60
// s, the connection is not stale yet.
bool Connection::is_stale(Duration max_idle) const {
    auto now = clock_->now();
    Clock::TimePoint last;
    {
        std::lock_guard lock(shared_->activity_mutex);
        last = shared_->last_activity;
    }
    // The clock was read before the lock, so a touch() in between can store a later time. Such a
    // connection counts as idle for zero time, not for a negative one.
    Duration idle = now > last ? Duration(now - last) : Duration::zero();
    return idle > max_idle;
}

bool Connection::is_closed() const {
    return shared_->closed;
}

// Changes the flag alone; a closed connection stays closed whatever is set here.
void Connection::set_healthy(bool healthy) {
    shared_->healthy = healthy;
}

// Refuses new requests, asks for a close, waits, then drops what is left. Unlike send_request(),
// it uses members after its suspension, so the Connection must stay alive until it completes.
asio::awaitable<void> Connection::disconnect() {
    shared_->healthy = false;
    shared_->closed = true;
    std::shared_ptr<net::RpcConnection> rpc;
    {
        std::lock_guard lock(rpc_mutex_);
        // Taking the pointer out under the lock means that just one of several disconnect() calls
        // closes the connection; the others find null and still wait out the grace period.
        rpc = std::exchange(rpc_, nullptr);
    }
    if (rpc) rpc->close();
    // Gives the close frame a moment to leave before the socket goes.
    co_await clock_->sleep(kDisconnectGrace);
    std::shared_ptr<net::RpcConnection> task;
    {
        // Locked anew because the mutex was released before the sleep; holding it there would
        // block send_request(), is_healthy() and pending_requests().
        std::lock_guard lock(rpc_mutex_);
        task = std::exchange(task_, nullptr);
    }
    if (task) {
        // Set before drop() so that on_ending sees it and stays quiet. An end that arrives during
        // the grace period is still logged.
        shared_->aborted = true;
        task->drop();
    }
    connection_log()->info("📴 Disconnected from Event Bus: {}", shared_->url_display);
}

// Counts through task_ instead of rpc_, so requests still waiting during the grace period of
// disconnect() are included. Before connect() and after the drop the count is 0.
std::size_t Connection::pending_requests() const {
    std::shared_ptr<net::RpcConnection> task;
    {
        std::lock_guard lock(rpc_mutex_);
        task = task_;
    }
    return task ? task->pending_requests() : 0;
}

}  // namespace zorvan::event_bus_client
