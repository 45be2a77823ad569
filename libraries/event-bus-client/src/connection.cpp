#include "connection.hpp"

#include "zorvan/net/asio.hpp"

#include <limits>
#include <unordered_map>
#include <vector>

#include "executor.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/random.hpp"
#include "zorvan/event_bus_client/duration_text.hpp"
#include "zorvan/net/async.hpp"
#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/notifier.hpp"

namespace zorvan::event_bus_client {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = zorvan::log::get("event_bus_client::connection");
    return logger;
}

constexpr Duration kDisconnectGrace = std::chrono::milliseconds(100);
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

}  // namespace

// The one-shot reply of one request.
struct ReplySlot {
    std::mutex mutex;
    std::optional<Result<json, EventBusError>> outcome;
    bool sender_gone = false;
    bool timed_out = false;
    ResultHook hook;
    net::Notifier notifier;
};

// The sending end of a reply; dropping it unsent closes the reply.
class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    ReplySender(ReplySender&& other) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            release();
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    ~ReplySender() { release(); }

    void send(Result<json, EventBusError> outcome) {
        auto slot = std::exchange(slot_, nullptr);
        if (!slot) return;
        if (outcome && slot->hook) slot->hook(*outcome);
        {
            std::lock_guard lock(slot->mutex);
            slot->outcome.emplace(std::move(outcome));
        }
        slot->notifier.notify();
    }

  private:
    void release() {
        auto slot = std::exchange(slot_, nullptr);
        if (!slot) return;
        {
            std::lock_guard lock(slot->mutex);
            slot->sender_gone = true;
        }
        slot->notifier.notify();
    }

    std::shared_ptr<ReplySlot> slot_;
};

struct ConnectionShared {
    std::shared_ptr<Clock> clock;
    std::string url_display;
    std::atomic<bool> healthy{false};
    // Set for good once the socket is gone: whatever was made on it is gone with it.
    std::atomic<bool> closed{false};

    mutable std::mutex activity_mutex;
    Clock::TimePoint last_activity;

    mutable std::mutex pending_mutex;
    std::unordered_map<std::string, ReplySender> pending;

    void touch() {
        auto now = clock->now();
        std::lock_guard lock(activity_mutex);
        last_activity = now;
    }
};

struct SocketControl {
    explicit SocketControl(net::Receiver<OutboundFrame> queue) : outbound(std::move(queue)) {}
    net::ClientSocket socket;
    // Read by the writer; closed by whichever half stops first (both run on one strand).
    net::Receiver<OutboundFrame> outbound;
    std::atomic<bool> stopped{false};
    std::atomic<bool> aborted{false};
    net::Notifier wake;
};

namespace {

// Only the sizes and the method of frames go to the log, never their contents.
std::string describe(std::string_view text, const json* value) {
    std::string out;
    if (value != nullptr && value->is_object()) {
        auto method = value->find("method");
        if (method != value->end() && method->is_string()) {
            out = "method=" + method->get<std::string>() + ", ";
        }
    }
    return out + std::to_string(text.size()) + " bytes";
}

const json* optional_member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

bool is_i32(const json& v) {
    if (!v.is_number_integer()) return false;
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
        return std::nullopt;
    }
    if (code == nullptr || message == nullptr || !is_i32(*code) || !message->is_string()) {
        return std::nullopt;
    }
    return "JSON-RPC error " + std::to_string(code->get<std::int64_t>()) + ": " +
           message->get<std::string>();
}

std::optional<JsonRpcResponse> response_from(const json* jsonrpc, const json* result,
                                             const json* error, const json* id) {
    if (jsonrpc == nullptr || !jsonrpc->is_string() || id == nullptr || !id->is_string()) {
        return std::nullopt;
    }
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

void route_response(JsonRpcResponse response, ConnectionShared& shared) {
    log()->debug("Received JSON-RPC response with ID: {}", response.id);
    std::optional<ReplySender> sender;
    {
        std::lock_guard lock(shared.pending_mutex);
        if (log()->should_log(spdlog::level::debug)) {
            std::string ids = "[";
            for (const auto& [id, entry] : shared.pending) {
                if (ids.size() > 1) ids += ", ";
                ids += "\"" + id + "\"";
            }
            log()->debug("Current pending request IDs: {}]", ids);
        }
        auto it = shared.pending.find(response.id);
        if (it != shared.pending.end()) {
            sender.emplace(std::move(it->second));
            shared.pending.erase(it);
        }
    }
    if (!sender) {
        log()->debug("No matching pending request found for response ID: {}", response.id);
        return;
    }
    log()->debug("Found matching pending request, sending response");
    sender->send(std::move(response.outcome));
}

void remove_pending(ConnectionShared& shared, const std::string& id) {
    std::optional<ReplySender> released;
    std::lock_guard lock(shared.pending_mutex);
    auto it = shared.pending.find(id);
    if (it == shared.pending.end()) return;
    released.emplace(std::move(it->second));
    shared.pending.erase(it);
}

}  // namespace

std::optional<JsonRpcResponse> read_response(std::string_view text) {
    auto value = net::json_rpc::parse_rejecting_duplicates(text);
    if (!value) return std::nullopt;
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

namespace {

// Routing of one received text frame, in arrival order, on the socket task.
void handle_message(std::string_view text, ConnectionShared& shared, EventSender& events) {
    shared.touch();
    if (auto response = read_response(text)) {
        route_response(std::move(*response), shared);
        return;
    }
    auto value = json::parse(text.begin(), text.end(), nullptr, false);
    const json* parsed = value.is_discarded() ? nullptr : &value;
    log()->debug("Failed to parse as JSON-RPC response: {}", describe(text, parsed));

    if (auto call = parsed != nullptr ? net::json_rpc::as_call(*parsed) : std::nullopt) {
        const std::string& name = *call->method;
        const json* params = call->params;
        if (name == "events/event_notification") {
            log()->info("📬 Received event_notification from Event Bus");
            const json* subscription = nullptr;
            const json* event = nullptr;
            if (params != nullptr && params->is_object()) {
                auto s = params->find("subscription_id");
                auto e = params->find("event");
                if (s != params->end() && s->is_string()) subscription = &*s;
                if (e != params->end()) event = &*e;
            }
            if (subscription == nullptr || event == nullptr) {
                log()->warn(
                    "Malformed event notification - missing subscription_id or event in "
                    "params");
                return;
            }
            std::string type = "None";
            if (event->is_object()) {
                if (auto t = event->find("event_type"); t != event->end()) type = t->dump();
            }
            log()->info("📬 Forwarding event to gateway: subscription={}, event_type={}",
                        subscription->get_ref<const std::string&>(), type);
            // Nobody receiving any more is not this connection's concern.
            (void)events.try_send(EventNotification{subscription->get<std::string>(), *event});
            return;
        }
        log()->info("📬 Received notification with method: {}", name);
        if (params != nullptr) {
            (void)events.try_send(EventNotification{name, *params});
            return;
        }
    }
    log()->warn("Received unrecognized message from Event Bus: {}", describe(text, parsed));
}

void stop_socket(SocketControl& control, ConnectionShared& shared) {
    // Closed first, so that whoever sees the connection unhealthy also has its
    // requests refused rather than queued for nobody.
    control.outbound.close();
    shared.healthy = false;
    shared.closed = true;
    if (!control.stopped.exchange(true)) {
        control.wake.notify();
        control.socket.drop();
    }
}

asio::awaitable<void> socket_reader(std::shared_ptr<SocketControl> control,
                                    std::shared_ptr<ConnectionShared> shared, EventSender events) {
    try {
        for (;;) {
            auto in = co_await control->socket.read();
            // After an abort or the writer's stop the read fails by design: not worth a line.
            if (control->stopped || control->aborted) break;
            if (in.kind == net::ClientIncoming::Kind::Text) {
                handle_message(in.data, *shared, events);
                continue;
            }
            if (in.kind == net::ClientIncoming::Kind::Binary) {
                log()->warn("Received unexpected binary message");
                continue;
            }
            if (in.kind == net::ClientIncoming::Kind::Closed) {
                log()->info("WebSocket closed by remote");
            } else if (in.kind == net::ClientIncoming::Kind::Ended) {
                log()->info("WebSocket stream ended");
            } else {
                log()->error("WebSocket error: {}", in.data);
            }
            break;
        }
    } catch (const std::exception& e) {
        log()->error("WebSocket error: {}", e.what());
    }
    stop_socket(*control, *shared);
}

asio::awaitable<void> socket_writer(std::shared_ptr<SocketControl> control,
                                    std::shared_ptr<ConnectionShared> shared) {
    auto& outbound = control->outbound;
    try {
        while (!control->stopped) {
            std::optional<OutboundFrame> frame;
            auto status = outbound.pop_or_wait(frame, &control->wake);
            if (status == net::PopStatus::Empty) {
                co_await net::async_wait(control->wake);
                continue;
            }
            if (status == net::PopStatus::Disconnected) {
                log()->debug("Message sender channel closed");
                break;
            }
            // Two statements: GCC 12 mis-destroys results of co_await inside ?:.
            Result<void, std::string> written;
            if (frame->kind == OutboundFrame::Kind::Text) {
                written = co_await control->socket.send_text(std::move(frame->text));
            } else {
                written = co_await control->socket.close();
            }
            if (!written) {
                if (!control->stopped && !control->aborted) {
                    log()->error("Failed to send WebSocket message: {}", written.error());
                }
                break;
            }
        }
    } catch (const std::exception& e) {
        log()->error("Failed to send WebSocket message: {}", e.what());
    }
    stop_socket(*control, *shared);
}

bool valid_header_value(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

}  // namespace

Connection::Connection(ParsedUrl url, std::optional<std::string> auth_token,
                       std::shared_ptr<Clock> clock)
    : id_(uuid_v4_text()),
      url_(std::move(url)),
      auth_token_(std::move(auth_token)),
      clock_(std::move(clock)),
      shared_(std::make_shared<ConnectionShared>()) {
    shared_->clock = clock_;
    shared_->url_display = url_.display();
    shared_->last_activity = clock_->now();
}

// Dropping the connection drops the outbound sender, which ends its socket task.
Connection::~Connection() = default;

Result<std::shared_ptr<Connection>, EventBusError> Connection::create(
    std::string_view url, std::shared_ptr<Clock> clock) {
    return with_auth_token(url, std::nullopt, std::move(clock));
}

Result<std::shared_ptr<Connection>, EventBusError> Connection::with_auth_token(
    std::string_view url, std::optional<std::string> auth_token, std::shared_ptr<Clock> clock) {
    auto parsed = parse_url(url);
    if (!parsed) return unexpected(EventBusError::configuration("Invalid URL: " + parsed.error()));
    return std::shared_ptr<Connection>(
        new Connection(std::move(*parsed), std::move(auth_token), std::move(clock)));
}

asio::awaitable<Result<void, EventBusError>> Connection::connect(Duration timeout,
                                                                 EventSender events) {
    log()->info("🔌 Connecting to Event Bus: {}", shared_->url_display);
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

    auto strand = asio::make_strand(base_executor(co_await asio::this_coro::executor));
    auto opened = co_await asio::co_spawn(
        strand, net::ClientSocket::connect(std::move(*endpoint), std::move(options)),
        asio::use_awaitable);
    if (!opened) {
        if (opened.error().timed_out) {
            co_return unexpected(EventBusError::timeout(whole_milliseconds(timeout)));
        }
        std::string text = "WebSocket connection failed: " + opened.error().text;
        if (opened.error().http_status != 0) {
            text += " (HTTP " + std::to_string(opened.error().http_status) + ")";
        }
        co_return unexpected(EventBusError::connection_failed(std::move(text)));
    }
    shared_->touch();

    auto [tx, rx] = net::make_channel<OutboundFrame>(kUnbounded);
    {
        std::lock_guard lock(outbound_mutex_);
        outbound_.emplace(std::move(tx));
    }
    auto control = std::make_shared<SocketControl>(std::move(rx));
    control->socket = std::move(*opened);
    std::weak_ptr<ConnectionShared> weak_shared = shared_;
    control->socket.on_control([weak_shared](net::ClientControl kind) {
        auto shared = weak_shared.lock();
        if (!shared) return;
        if (kind == net::ClientControl::Ping) {
            log()->debug("Received ping, sending pong");
        } else {
            log()->debug("Received pong");
            shared->touch();
        }
    });
    // Healthy before the task runs, so that a socket that dies at once ends unhealthy.
    shared_->healthy = true;
    asio::co_spawn(strand, socket_reader(control, shared_, std::move(events)), asio::detached);
    asio::co_spawn(strand, socket_writer(control, shared_), asio::detached);
    {
        std::lock_guard lock(socket_task_mutex_);
        socket_task_ = control;
    }
    if (authenticated) {
        log()->info("✅ Connected and authenticated to Event Bus: {}", shared_->url_display);
    } else {
        log()->info("✅ Connected to Event Bus: {}", shared_->url_display);
    }
    co_return Result<void, EventBusError>{};
}

asio::awaitable<Result<json, EventBusError>> Connection::send_request(std::string method,
                                                                      json params, Duration timeout,
                                                                      ResultHook hook) {
    const std::string id = uuid_v4_text();
    auto slot = std::make_shared<ReplySlot>();
    slot->hook = std::move(hook);
    {
        std::optional<ReplySender> replaced;
        std::lock_guard lock(shared_->pending_mutex);
        auto [it, inserted] = shared_->pending.try_emplace(id, slot);
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = ReplySender(slot);
        }
    }
    log()->debug("Registered pending request with ID: {}", id);

    // The envelope keeps its member order; objects inside params are sorted by name.
    std::string text;
    try {
        text = net::json_rpc::write_request(id, method, params);
    } catch (const json::exception& e) {
        remove_pending(*shared_, id);
        co_return unexpected(EventBusError::serialization(e.what()));
    }
    log()->debug("Sending request: {} {}", method, id);

    std::optional<net::Sender<OutboundFrame>> outbound;
    {
        std::lock_guard lock(outbound_mutex_);
        outbound = outbound_;
    }
    if (!outbound) {
        remove_pending(*shared_, id);
        co_return unexpected(EventBusError::connection_failed("Not connected"));
    }
    if (!outbound->try_send(OutboundFrame{OutboundFrame::Kind::Text, std::move(text)})) {
        remove_pending(*shared_, id);
        co_return unexpected(
            EventBusError::connection_failed("Failed to send message: connection closed"));
    }
    outbound.reset();
    shared_->touch();

    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, timeout);
    timer->async_wait([slot](boost::system::error_code ec) {
        if (ec) return;
        {
            std::lock_guard lock(slot->mutex);
            slot->timed_out = true;
        }
        slot->notifier.notify();
    });
    for (;;) {
        {
            std::lock_guard lock(slot->mutex);
            if (slot->outcome) {
                timer->cancel();
                co_return std::move(*slot->outcome);
            }
            if (slot->sender_gone) {
                timer->cancel();
                co_return unexpected(EventBusError::connection_failed("Response channel closed"));
            }
            if (slot->timed_out) break;
        }
        co_await net::async_wait(slot->notifier);
    }
    log()->warn("Request timed out after {} - marking connection unhealthy",
                format_duration(timeout));
    shared_->healthy = false;
    remove_pending(*shared_, id);
    co_return unexpected(EventBusError::timeout(whole_milliseconds(timeout)));
}

asio::awaitable<Result<Duration, EventBusError>> Connection::health_check(Duration timeout) {
    auto started = std::chrono::steady_clock::now();
    auto outcome = co_await send_request("events/health_check", json::object(), timeout);
    if (!outcome) {
        log()->warn("Health check failed: {}", outcome.error().user_message());
        co_return unexpected(std::move(outcome).error());
    }
    Duration took = std::chrono::steady_clock::now() - started;
    log()->debug("Health check passed in {}", format_duration(took));
    co_return took;
}

bool Connection::is_healthy() const {
    if (!shared_->healthy) return false;
    std::lock_guard lock(outbound_mutex_);
    return outbound_.has_value();
}

bool Connection::is_stale(Duration max_idle) const {
    auto now = clock_->now();
    Clock::TimePoint last;
    {
        std::lock_guard lock(shared_->activity_mutex);
        last = shared_->last_activity;
    }
    Duration idle = now > last ? Duration(now - last) : Duration::zero();
    return idle > max_idle;
}

bool Connection::is_closed() const {
    return shared_->closed;
}

void Connection::set_healthy(bool healthy) {
    shared_->healthy = healthy;
}

asio::awaitable<void> Connection::disconnect() {
    shared_->healthy = false;
    shared_->closed = true;
    {
        std::lock_guard lock(outbound_mutex_);
        if (outbound_) (void)outbound_->try_send(OutboundFrame{OutboundFrame::Kind::Close, {}});
        outbound_.reset();
    }
    // Gives the close frame a moment to leave before the socket goes.
    co_await clock_->sleep(kDisconnectGrace);
    std::shared_ptr<SocketControl> control;
    {
        std::lock_guard lock(socket_task_mutex_);
        control = std::exchange(socket_task_, nullptr);
    }
    if (control) {
        control->aborted = true;
        control->socket.drop();
    }
    log()->info("📴 Disconnected from Event Bus: {}", shared_->url_display);
}

std::size_t Connection::pending_requests() const {
    std::lock_guard lock(shared_->pending_mutex);
    return shared_->pending.size();
}

}  // namespace zorvan::event_bus_client
