#include "mcp_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging_setup.hpp"
#include "text.hpp"
#include "zorvan/common/bounded_json.hpp"

namespace shellbridge {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;

constexpr std::string_view kLatestVersion = "2025-03-26";

// A received line as shown in a failure text: shortened, valid UTF-8.
std::string summarise(const std::string& line) {
    constexpr std::size_t kMax = 200;
    return utf8_lossy(line.size() > kMax ? line.substr(0, kMax) + "..." : line);
}

std::string json_quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

zorvan::Unexpected<ServeError> handshake_error(const std::string& kind, const std::string& detail,
                                               std::string description) {
    return zorvan::unexpected(
        ServeError{ServeError::Kind::Handshake, std::move(description),
                   "ServerInitializeError::" + kind + "(" + json_quoted(detail) + ")"});
}

json error_response(const json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// JSON-RPC 2.0 allows no other request id.
bool valid_id(const json& id) {
    return id.is_string() || id.is_number() || id.is_null();
}

// One received line; `parsed` is false when it was not JSON at all, or nested too deeply
// (`too_deep`).
struct Message {
    json value;
    bool parsed = false;
    bool too_deep = false;
    // Shaped like a request; its id may still be one that JSON-RPC does not allow.
    bool is_call() const {
        return value.is_object() && value.contains("id") && value.contains("method") &&
               value["method"].is_string();
    }
    bool is_request() const { return is_call() && valid_id(value["id"]); }
    bool is_notification() const {
        return value.is_object() && !value.contains("id") && value.contains("method") &&
               value["method"].is_string();
    }
    std::string method() const { return value["method"].get<std::string>(); }
    json params() const {
        auto it = value.find("params");
        return it == value.end() ? json() : *it;
    }
};

Message parse_message(const std::string& line) {
    Message m;
    auto parsed = zorvan::parse_json_bounded(line);
    if (parsed) {
        m.value = std::move(*parsed);
        m.parsed = true;
    } else {
        m.too_deep = parsed.error().kind == zorvan::JsonParseFailure::Kind::TooDeep;
    }
    return m;
}

std::string parse_error_text(const Message& m) {
    if (!m.too_deep) return "Parse error";
    return "Parse error: nesting exceeds the limit of " + std::to_string(zorvan::kMaxJsonNesting) +
           " levels";
}

}  // namespace

struct McpServer::Impl : std::enable_shared_from_this<McpServer::Impl> {
    Impl(asio::io_context& c, Handler h, int in, int out)
        : context(c),
          handler(std::move(h)),
          input_fd(in),
          output_fd(out),
          strand(asio::make_strand(c)),
          wake(strand) {}

    ~Impl() { stop_reader(); }

    asio::io_context& context;
    Handler handler;
    int input_fd;
    int output_fd;
    asio::strand<asio::io_context::executor_type> strand;

    // Owned by the strand.
    asio::steady_timer wake;
    std::deque<std::string> lines;
    bool input_ended = false;
    std::optional<std::string> input_error;
    std::optional<std::string> output_error;
    std::size_t in_flight = 0;

    // Reader thread and the pipe that stops it.
    std::thread reader;
    int stop_pipe[2] = {-1, -1};

    std::mutex write_mutex;

    // Requests the client cancelled: their answers are not sent.
    std::mutex ids_mutex;
    std::unordered_map<std::string, std::size_t> running;
    std::unordered_set<std::string> cancelled;

    std::shared_ptr<spdlog::logger> log = logger(kMcpTarget);

    void notify() { wake.cancel(); }

    awaitable<void> changed() {
        wake.expires_at(asio::steady_timer::clock_type::time_point::max());
        boost::system::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // Called from the reader thread.
    void deliver(std::function<void(Impl&)> change) {
        asio::post(strand, [self = shared_from_this(), change = std::move(change)] {
            change(*self);
            self->notify();
        });
    }

    void start_reader() {
        if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
            input_error = "cannot create a pipe: " + os_error_text(errno);
            return;
        }
        reader = std::thread([this] { read_input(); });
    }

    void stop_reader() {
        if (reader.joinable()) {
            char byte = 0;
            [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &byte, 1);
            reader.join();
        }
        for (int& fd : stop_pipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    void read_input() {
        std::string pending;
        char buffer[65536];
        auto flush_line = [&](std::string line) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) return;
            deliver([line = std::move(line)](Impl& self) { self.lines.push_back(line); });
        };
        while (true) {
            pollfd fds[2] = {{input_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                std::string error = os_error_text(errno);
                deliver([error](Impl& self) { self.input_error = error; });
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            ssize_t n = ::read(input_fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                std::string error = os_error_text(errno);
                deliver([error](Impl& self) { self.input_error = error; });
                return;
            }
            if (n == 0) {
                // A last line without its line feed still counts.
                flush_line(std::move(pending));
                deliver([](Impl& self) { self.input_ended = true; });
                return;
            }
            std::size_t start = 0;
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            while (true) {
                std::size_t lf = chunk.find('\n', start);
                if (lf == std::string_view::npos) break;
                pending.append(chunk.substr(start, lf - start));
                flush_line(std::move(pending));
                pending.clear();
                start = lf + 1;
            }
            pending.append(chunk.substr(start));
        }
    }

    // The next line, or nothing once the input has ended.
    awaitable<std::optional<std::string>> next_line() {
        while (lines.empty() && !input_ended && !input_error && !output_error) {
            co_await changed();
        }
        if (lines.empty()) co_return std::nullopt;
        std::string line = std::move(lines.front());
        lines.pop_front();
        co_return line;
    }

    // Writes one message as one line, whole, under the lock; the error text on failure.
    std::optional<std::string> write_message(const json& message) {
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        line += '\n';
        std::lock_guard lock(write_mutex);
        std::string_view rest = line;
        while (!rest.empty()) {
            ssize_t n = ::write(output_fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    pollfd fd{output_fd, POLLOUT, 0};
                    ::poll(&fd, 1, -1);
                    continue;
                }
                return os_error_text(errno);
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    void send(const json& message) {
        if (auto error = write_message(message)) {
            log->error("Failed to write message: {}", *error);
            deliver([error](Impl& self) {
                if (!self.output_error) self.output_error = error;
            });
        }
    }

    json result_response(const json& id, const std::string& method, const json& params,
                         zorvan::Result<json, RpcError> outcome) {
        if (!outcome) return error_response(id, outcome.error().code, outcome.error().message);
        json result = std::move(*outcome);
        if (method == "initialize" && result.is_object()) {
            auto requested = params.is_object() ? params.find("protocolVersion") : params.end();
            if (params.is_object() && requested != params.end() && requested->is_string()) {
                result["protocolVersion"] = negotiate_version(requested->get<std::string>());
            }
        }
        return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    }

    awaitable<zorvan::Result<json, RpcError>> call_handler(std::string method, json params) {
        try {
            co_return co_await handler(std::move(method), std::move(params));
        } catch (const std::exception& e) {
            log->error("Request failed: {}", e.what());
            co_return zorvan::unexpected(RpcError{kInternalError, e.what()});
        }
    }

    static awaitable<void> run_request(std::shared_ptr<Impl> self, json id, std::string method,
                                       json params) {
        std::string key = id.dump();
        auto outcome = co_await self->call_handler(method, params);
        json response = self->result_response(id, method, params, std::move(outcome));
        bool drop = false;
        {
            std::lock_guard lock(self->ids_mutex);
            if (--self->running[key] == 0) self->running.erase(key);
            drop = self->cancelled.erase(key) > 0;
        }
        if (drop) {
            self->log->debug("Request {} was cancelled; its answer is not sent", key);
            co_return;
        }
        self->send(response);
    }

    void start_request(const Message& m) {
        json id = m.value["id"];
        std::string method = m.method();
        json params = m.params();
        if (method == "tools/call" && params.is_object()) {
            auto task = params.find("task");
            if (task != params.end() && !task->is_null()) {
                auto name = params.find("name");
                log->info("Enqueueing task for tool call: {}",
                          name != params.end() && name->is_string() ? name->get<std::string>()
                                                                    : std::string());
            }
        }
        {
            std::lock_guard lock(ids_mutex);
            ++running[id.dump()];
        }
        ++in_flight;
        asio::co_spawn(
            context,
            run_request(shared_from_this(), std::move(id), std::move(method), std::move(params)),
            [self = shared_from_this()](std::exception_ptr error) {
                if (error) self->log->error("A request task failed");
                asio::post(self->strand, [self] {
                    --self->in_flight;
                    self->notify();
                });
            });
    }

    void handle_notification(const Message& m) {
        std::string method = m.method();
        if (method != "notifications/cancelled") {
            log->debug("Notification {}", method);
            return;
        }
        json params = m.params();
        if (!params.is_object() || !params.contains("requestId")) return;
        std::string key = params["requestId"].dump();
        std::lock_guard lock(ids_mutex);
        if (running.contains(key)) cancelled.insert(key);
    }

    void handle_line(const std::string& line) {
        Message m = parse_message(line);
        if (!m.parsed) {
            send(error_response(json(), kParseError, parse_error_text(m)));
            return;
        }
        if (m.is_call() && !m.is_request()) {
            // An id that cannot be echoed as JSON-RPC allows is not echoed.
            send(error_response(json(), kInvalidRequest, "Invalid Request"));
            return;
        }
        if (m.is_request()) {
            start_request(m);
            return;
        }
        if (m.is_notification()) {
            handle_notification(m);
            return;
        }
        if (m.value.is_object() && !m.value.contains("method") &&
            (m.value.contains("result") || m.value.contains("error"))) {
            // An answer to a request we never sent.
            return;
        }
        json id = m.value.is_object() ? m.value.value("id", json()) : json();
        if (!valid_id(id)) id = json();
        std::string message =
            m.value.is_array() ? "Invalid Request: batches are not supported" : "Invalid Request";
        send(error_response(id, kInvalidRequest, message));
    }

    awaitable<zorvan::Result<void, ServeError>> handshake() {
        auto first = co_await next_line();
        if (!first) {
            if (input_error) {
                co_return handshake_error("TransportError", *input_error,
                                          "failed to read the initialize request: " + *input_error);
            }
            co_return handshake_error("ConnectionClosed", "initialize request",
                                      "connection closed: initialize request");
        }
        Message m = parse_message(*first);
        if (!m.parsed || !m.is_request() || m.method() != "initialize") {
            co_return handshake_error(
                "ExpectedInitializeRequest", summarise(*first),
                "expect initialize request, but received: " + summarise(*first));
        }
        json params = m.params();
        if (!params.is_object() || !params.contains("protocolVersion") ||
            !params["protocolVersion"].is_string()) {
            std::string detail = "missing field `protocolVersion`";
            send(error_response(m.value["id"], kInvalidParams,
                                "invalid initialize request: " + detail));
            co_return handshake_error("InvalidInitializeRequest", detail,
                                      "invalid initialize request: " + detail);
        }
        auto outcome = co_await call_handler("initialize", params);
        json response = result_response(m.value["id"], "initialize", params, std::move(outcome));
        if (auto error = write_message(response)) {
            co_return handshake_error("TransportError", *error,
                                      "failed to send the initialize response: " + *error);
        }

        auto second = co_await next_line();
        if (!second) {
            co_return handshake_error("ConnectionClosed", "initialized notification",
                                      "connection closed: initialized notification");
        }
        Message n = parse_message(*second);
        if (!n.parsed || !n.is_notification() || n.method() != "notifications/initialized") {
            co_return handshake_error(
                "ExpectedInitializedNotification", summarise(*second),
                "expect initialized notification, but received: " + summarise(*second));
        }
        log->debug("Service initialized as server");
        co_return zorvan::Result<void, ServeError>();
    }

    static awaitable<zorvan::Result<void, ServeError>> run(std::shared_ptr<Impl> self) {
        self->start_reader();
        auto shaken = co_await self->handshake();
        if (!shaken) {
            self->stop_reader();
            co_return shaken;
        }
        while (auto line = co_await self->next_line()) self->handle_line(*line);
        // The input has ended: finish what is running, so every request is answered.
        while (self->in_flight > 0 && !self->output_error) co_await self->changed();
        self->stop_reader();
        if (self->output_error) {
            co_return zorvan::unexpected(ServeError{
                ServeError::Kind::Service, "failed to write to standard output",
                "ServiceError::TransportError(" + json_quoted(*self->output_error) + ")"});
        }
        if (self->input_error) {
            co_return zorvan::unexpected(ServeError{
                ServeError::Kind::Service, "failed to read standard input",
                "ServiceError::TransportError(" + json_quoted(*self->input_error) + ")"});
        }
        self->log->debug("Input closed; service ends");
        co_return zorvan::Result<void, ServeError>();
    }
};

McpServer::McpServer(asio::io_context& context, Handler handler, int input_fd, int output_fd)
    : impl_(std::make_shared<Impl>(context, std::move(handler), input_fd, output_fd)) {}

McpServer::~McpServer() = default;

awaitable<zorvan::Result<void, ServeError>> McpServer::serve() {
    co_return co_await asio::co_spawn(impl_->strand, Impl::run(impl_), asio::use_awaitable);
}

std::string McpServer::negotiate_version(const std::string& requested) {
    // Text order: older dates sort first, and so does any shorter prefix.
    if (requested < kLatestVersion) return requested;
    return std::string(kLatestVersion);
}

}  // namespace shellbridge
