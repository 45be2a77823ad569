#include "mcp_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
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
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/file_io.hpp"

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
    return zorvan::net::json_rpc::error_reply(id, code, message);
}

// JSON-RPC 2.0 allows no other request id.
bool valid_id(const json& id) {
    return id.is_string() || id.is_number() || id.is_null();
}

// One received line; `parsed` is false when it was not JSON at all, or nested too deeply
// (then `too_deep` holds the reader's description).
struct Message {
    json value;
    bool parsed = false;
    std::optional<std::string> too_deep;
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
    } else if (parsed.error().kind == zorvan::JsonParseFailure::Kind::TooDeep) {
        m.too_deep = std::move(parsed.error().description);
    }
    return m;
}

std::string parse_error_text(const Message& m) {
    // A syntax fault gets the plain text.
    if (!m.too_deep) return "Parse error";
    return "Parse error: " + *m.too_deep;
}

}  // namespace

// The reader thread reads standard input and handles its lines in the order received: it
// answers malformed lines and requests that wait for nothing itself, and hands every other
// request to the runtime as a task of its own, which writes its answer when done. Nothing
// else runs on that thread, so a request costs at most one hand-off to a worker.
struct McpServer::Impl : std::enable_shared_from_this<McpServer::Impl> {
    Impl(asio::io_context& c, Handler h, int in, int out, Immediate i)
        : context(c),
          handler(std::move(h)),
          immediate(std::move(i)),
          input_fd(in),
          output_fd(out),
          strand(asio::make_strand(c)),
          wake(strand) {}

    ~Impl() { stop_reader(); }

    asio::io_context& context;
    Handler handler;
    Immediate immediate;
    int input_fd;
    int output_fd;
    asio::strand<asio::io_context::executor_type> strand;

    // Owned by the strand: how the session ended, set once the reader thread is done.
    asio::steady_timer wake;
    std::optional<zorvan::Result<void, ServeError>> ending;

    // Reader thread and the pipe that stops it; its input state is its own.
    std::mutex reader_mutex;
    std::thread reader;
    std::mutex pipe_mutex;  // the stop pipe's descriptors
    int stop_pipe[2] = {-1, -1};
    std::string input;
    std::size_t line_start = 0;
    std::size_t scanned = 0;
    bool input_ended = false;
    std::optional<std::string> input_error;

    // Output and the requests still running, under one lock.
    std::mutex state_mutex;
    std::condition_variable idle;
    std::deque<std::string> queued;  // lines waiting behind the one being written
    bool writing = false;
    std::size_t in_flight = 0;
    std::optional<std::string> output_error;
    std::atomic<bool> stopping{false};

    // Requests the client cancelled: their answers are not sent.
    std::mutex ids_mutex;
    std::unordered_map<std::string, std::size_t> running;
    std::unordered_set<std::string> cancelled;

    std::shared_ptr<spdlog::logger> log = logger(kMcpTarget);

    awaitable<void> changed() {
        wake.expires_at(asio::steady_timer::clock_type::time_point::max());
        boost::system::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    std::optional<std::string> start_reader() {
        if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return "cannot create a pipe: " + os_error_text(errno);
        reader = std::thread([this] {
            zorvan::Result<void, ServeError> result;
            try {
                result = session();
            } catch (const std::exception& e) {
                log->error("The service failed: {}", zorvan::log_escaped(e.what()));
                result = zorvan::unexpected(ServeError{ServeError::Kind::Service,
                                                       "the service task failed",
                                                       "ServiceError::TaskFailed"});
            }
            asio::post(strand, [self = shared_from_this(), result = std::move(result)]() mutable {
                self->ending = std::move(result);
                self->wake.cancel();
            });
        });
        return std::nullopt;
    }

    // Wakes the reader thread out of its wait for input.
    void interrupt_reader() {
        // One byte is enough: it is never read, so the pipe stays readable.
        std::lock_guard lock(pipe_mutex);
        if (stopping.exchange(true)) return;
        if (stop_pipe[1] >= 0) {
            char byte = 0;
            [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &byte, 1);
        }
    }

    void stop_reader() {
        std::lock_guard lock(reader_mutex);
        if (reader.joinable()) {
            interrupt_reader();
            {
                // A reader waiting for running requests gives up waiting.
                std::lock_guard state(state_mutex);
                idle.notify_all();
            }
            reader.join();
        }
        std::lock_guard pipe(pipe_mutex);
        for (int& fd : stop_pipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // Reads more input; false once there is none to wait for (end, error or stop).
    bool fill() {
        char buffer[65536];
        while (true) {
            pollfd fds[2] = {{input_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                input_error = os_error_text(errno);
                return false;
            }
            if (fds[1].revents != 0) return false;
            if (fds[0].revents == 0) continue;
            ssize_t n = ::read(input_fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                input_error = os_error_text(errno);
                return false;
            }
            if (n == 0) {
                input_ended = true;
                return false;
            }
            input.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
    }

    // The next non-empty line without its line end, or nothing once the input is over.
    std::optional<std::string> next_line() {
        while (!stopping) {
            std::size_t lf = input.find('\n', scanned);
            if (lf != std::string::npos) {
                std::string line = input.substr(line_start, lf - line_start);
                line_start = scanned = lf + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) continue;
                return line;
            }
            input.erase(0, line_start);
            line_start = 0;
            scanned = input.size();
            if (!input_ended && !input_error && fill()) continue;
            if (input_ended && !input.empty()) {
                // A last line without its line feed still counts.
                std::string line = std::move(input);
                input.clear();
                scanned = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) return line;
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Writes one whole line; the error text on failure.
    std::optional<std::string> write_all(std::string_view rest) {
        if (int error = zorvan::write_all(output_fd, rest); error != 0) return os_error_text(error);
        return std::nullopt;
    }

    static std::string line_of(const json& message) {
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        line += '\n';
        return line;
    }

    // Writes one message as one line, whole; the error text on failure. Only while nothing
    // else writes (the handshake).
    std::optional<std::string> write_message(const json& message) {
        return write_all(line_of(message));
    }

    // True when a line of `size` bytes can be written without waiting for the client: a
    // pipe with room takes up to PIPE_BUF bytes at once.
    bool writes_at_once(std::size_t size) const {
        if (size > PIPE_BUF) return false;
        pollfd fd{output_fd, POLLOUT, 0};
        return ::poll(&fd, 1, 0) == 1;
    }

    void output_failed(const std::string& error) {
        log->error("Failed to write message: {}", error);
        {
            std::lock_guard lock(state_mutex);
            if (!output_error) output_error = error;
            idle.notify_all();
        }
        interrupt_reader();
    }

    // Writes `line`, then whatever was queued meanwhile, until nothing is left.
    void drain(std::optional<std::string> line) {
        while (true) {
            if (!line) {
                std::lock_guard lock(state_mutex);
                if (queued.empty()) {
                    writing = false;
                    idle.notify_all();
                    return;
                }
                line = std::move(queued.front());
                queued.pop_front();
            }
            if (auto error = write_all(*line)) output_failed(*error);
            line.reset();
        }
    }

    // Lines go out whole and in the order sent. The thread that finds the output idle
    // writes; one that finds it busy leaves its line to that writer. The reader thread
    // never waits for the client to read: what it cannot write at once a worker writes.
    void send(const json& message, bool may_wait) {
        std::string line = line_of(message);
        std::unique_lock lock(state_mutex);
        if (writing) {
            queued.push_back(std::move(line));
            return;
        }
        writing = true;
        if (!may_wait && !writes_at_once(line.size())) {
            queued.push_back(std::move(line));
            lock.unlock();
            asio::post(context, [self = shared_from_this()] { self->drain(std::nullopt); });
            return;
        }
        lock.unlock();
        drain(std::move(line));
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
        return zorvan::net::json_rpc::success_reply(id, std::move(result));
    }

    awaitable<zorvan::Result<json, RpcError>> call_handler(std::string method, json params) {
        try {
            co_return co_await handler(std::move(method), std::move(params));
        } catch (const std::exception& e) {
            log->error("Request failed: {}", zorvan::log_escaped(e.what()));
            co_return zorvan::unexpected(RpcError{kInternalError, e.what()});
        }
    }

    // The handler's answer, waited for on the reader thread; nothing once stopping.
    std::optional<zorvan::Result<json, RpcError>> call_and_wait(std::string method, json params) {
        auto answer = std::make_shared<std::promise<zorvan::Result<json, RpcError>>>();
        auto ready = answer->get_future();
        asio::co_spawn(context, call_handler(std::move(method), std::move(params)),
                       [answer](std::exception_ptr error, zorvan::Result<json, RpcError> result) {
                           if (error) {
                               result = zorvan::unexpected(
                                   RpcError{kInternalError, "the request task failed"});
                           }
                           answer->set_value(std::move(result));
                       });
        while (ready.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (stopping) return std::nullopt;
        }
        return ready.get();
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
        self->send(response, true);
    }

    void request_done() {
        std::lock_guard lock(state_mutex);
        if (--in_flight == 0) idle.notify_all();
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
                          zorvan::log_escaped(name != params.end() && name->is_string()
                                                  ? name->get_ref<const std::string&>()
                                                  : std::string_view()));
            }
        }
        if (immediate) {
            std::optional<zorvan::Result<json, RpcError>> answer;
            try {
                answer = immediate(method, params);
            } catch (const std::exception& e) {
                log->error("Request failed: {}", zorvan::log_escaped(e.what()));
                answer = zorvan::unexpected(RpcError{kInternalError, e.what()});
            }
            if (answer) {
                send(result_response(id, method, params, std::move(*answer)), false);
                return;
            }
        }
        {
            std::lock_guard lock(ids_mutex);
            ++running[id.dump()];
        }
        {
            std::lock_guard lock(state_mutex);
            ++in_flight;
        }
        asio::co_spawn(
            context,
            run_request(shared_from_this(), std::move(id), std::move(method), std::move(params)),
            [self = shared_from_this()](std::exception_ptr error) {
                if (error) self->log->error("A request task failed");
                self->request_done();
            });
    }

    void handle_notification(const Message& m) {
        std::string method = m.method();
        if (method != "notifications/cancelled") {
            log->debug("Notification {}", zorvan::log_escaped(method));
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
            send(error_response(json(), kParseError, parse_error_text(m)), false);
            return;
        }
        if (m.is_call() && !m.is_request()) {
            // An id that cannot be echoed as JSON-RPC allows is not echoed.
            send(error_response(json(), kInvalidRequest, "Invalid Request"), false);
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
        send(error_response(id, kInvalidRequest, message), false);
    }

    zorvan::Result<void, ServeError> handshake() {
        auto first = next_line();
        if (!first) {
            if (input_error) {
                return handshake_error("TransportError", *input_error,
                                       "failed to read the initialize request: " + *input_error);
            }
            return handshake_error("ConnectionClosed", "initialize request",
                                   "connection closed: initialize request");
        }
        Message m = parse_message(*first);
        if (!m.parsed || !m.is_request() || m.method() != "initialize") {
            return handshake_error("ExpectedInitializeRequest", summarise(*first),
                                   "expect initialize request, but received: " + summarise(*first));
        }
        json params = m.params();
        if (!params.is_object() || !params.contains("protocolVersion") ||
            !params["protocolVersion"].is_string()) {
            std::string detail = "missing field `protocolVersion`";
            if (auto error = write_message(error_response(
                    m.value["id"], kInvalidParams, "invalid initialize request: " + detail))) {
                log->error("Failed to write message: {}", *error);
            }
            return handshake_error("InvalidInitializeRequest", detail,
                                   "invalid initialize request: " + detail);
        }
        std::optional<zorvan::Result<json, RpcError>> outcome;
        if (immediate) outcome = immediate("initialize", params);
        if (!outcome) outcome = call_and_wait("initialize", params);
        if (!outcome) {
            return handshake_error("ConnectionClosed", "initialize request",
                                   "connection closed: initialize request");
        }
        json response = result_response(m.value["id"], "initialize", params, std::move(*outcome));
        if (auto error = write_message(response)) {
            return handshake_error("TransportError", *error,
                                   "failed to send the initialize response: " + *error);
        }

        auto second = next_line();
        if (!second) {
            return handshake_error("ConnectionClosed", "initialized notification",
                                   "connection closed: initialized notification");
        }
        Message n = parse_message(*second);
        if (!n.parsed || !n.is_notification() || n.method() != "notifications/initialized") {
            return handshake_error(
                "ExpectedInitializedNotification", summarise(*second),
                "expect initialized notification, but received: " + summarise(*second));
        }
        log->debug("Service initialized as server");
        return {};
    }

    // The whole session, on the reader thread.
    zorvan::Result<void, ServeError> session() {
        auto shaken = handshake();
        if (!shaken) return shaken;
        while (auto line = next_line()) handle_line(*line);
        // The input has ended: finish what is running and written, so every request is
        // answered.
        std::optional<std::string> write_error;
        {
            std::unique_lock lock(state_mutex);
            idle.wait(lock, [this] {
                return (in_flight == 0 && !writing) || output_error || stopping;
            });
            write_error = output_error;
        }
        if (write_error) {
            return zorvan::unexpected(ServeError{
                ServeError::Kind::Service, "failed to write to standard output",
                "ServiceError::TransportError(" + json_quoted(*write_error) + ")"});
        }
        if (input_error) {
            return zorvan::unexpected(ServeError{
                ServeError::Kind::Service, "failed to read standard input",
                "ServiceError::TransportError(" + json_quoted(*input_error) + ")"});
        }
        log->debug("Input closed; service ends");
        return {};
    }

    static awaitable<zorvan::Result<void, ServeError>> run(std::shared_ptr<Impl> self) {
        if (auto error = self->start_reader()) {
            co_return handshake_error("TransportError", *error,
                                      "failed to read the initialize request: " + *error);
        }
        while (!self->ending) co_await self->changed();
        self->stop_reader();
        co_return std::move(*self->ending);
    }
};

McpServer::McpServer(asio::io_context& context, Handler handler, int input_fd, int output_fd,
                     Immediate immediate)
    : impl_(std::make_shared<Impl>(context, std::move(handler), input_fd, output_fd,
                                   std::move(immediate))) {}

// The reader thread goes first: it refers to this server and posts to its runtime.
McpServer::~McpServer() { impl_->stop_reader(); }

awaitable<zorvan::Result<void, ServeError>> McpServer::serve() {
    co_return co_await asio::co_spawn(impl_->strand, Impl::run(impl_), asio::use_awaitable);
}

std::string McpServer::negotiate_version(const std::string& requested) {
    // Text order: older dates sort first, and so does any shorter prefix.
    if (requested < kLatestVersion) return requested;
    return std::string(kLatestVersion);
}

}  // namespace shellbridge
