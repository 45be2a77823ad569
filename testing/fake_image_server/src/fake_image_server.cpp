/*
 * Turns each registered path into a listener handler that carries its own copy of the route and
 * reaches the shared State through a weak pointer. A request is recorded first, then waits if its
 * route is held, and only then is checked for its user agent and answered with a redirect or a
 * body. One mutex guards the request log, the hold flags and the waiting counters, while a
 * condition variable wakes held requests on release or shutdown.
 */
#include "zorvan/testing/fake_image_server.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "zorvan/net/listener.hpp"

namespace zorvan::testing {

namespace {

// The sizes are compared first because this form of std::equal reads b for as long as a runs. The
// casts matter because std::tolower is undefined for negative char values.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string gzip(const std::string& data) {
    z_stream stream{};
    // 15 window bits plus 16: a gzip wrapper rather than zlib's.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound comes after deflateInit2 because it takes the wrapper and settings from the
    // stream. With that much room a single Z_FINISH call can complete the output.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd releases the stream, and deflateEnd runs before the
    // throw so that a failure leaks nothing.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

}  // namespace

std::optional<std::string> FakeImageServer::Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

// State owns the listener, and the listener owns the handlers, so the handlers hold only weak
// pointers; shared ones would form a cycle and keep State alive.
struct FakeImageServer::State {
    std::unique_ptr<net::Listener> listener;
    bool tls = false;

    mutable std::mutex mutex;
    std::condition_variable released;
    bool holding = false;
    bool stopping = false;
    std::size_t waiting = 0;
    std::size_t most_waiting = 0;
    std::vector<Request> requests;
    // Atomic because the connection callback increments it without taking the mutex.
    std::atomic<std::size_t> connections{0};

    net::HttpResponse answer(const Route& route, const std::string& gzipped,
                             const net::HttpRequest& request) {
        {
            std::unique_lock lock(mutex);
            // Recorded before the wait and the user agent check, so requests() also shows requests
            // still held and those answered 403.
            requests.push_back(Request{request.method, request.target, request.headers});
            if (route.held) {
                ++waiting;
                most_waiting = std::max(most_waiting, waiting);
                // The wait gives up the mutex, so other requests and release() can proceed. If
                // nothing is being held it returns at once, but the request has still been
                // counted: most_waiting becomes at least 1. Two requests held together give
                // waiting 2, then 0 after release, while most_waiting stays 2.
                released.wait(lock, [this] { return !holding || stopping; });
                --waiting;
            }
        }
        // A missing header compares as an empty string, so it fails any non-empty requirement.
        if (route.required_user_agent &&
            request.header("User-Agent").value_or("") != *route.required_user_agent) {
            return net::HttpResponse{403, {{"Content-Type", "text/plain"}}, "wrong user agent"};
        }
        net::HttpResponse response;
        response.status = route.status;
        if (route.location) {
            // 200 is the default of Route, so it is taken as unset and becomes 302; a route with
            // status 301 keeps it.
            if (route.status == 200) response.status = 302;
            response.headers.emplace_back("Location", *route.location);
            return response;
        }
        response.headers.emplace_back("Content-Type", route.content_type);
        const auto accepted = request.header("Accept-Encoding").value_or("");
        if (route.gzip_when_accepted && accepted.find("gzip") != std::string::npos) {
            response.headers.emplace_back("Content-Encoding", "gzip");
            response.body = gzipped;
        } else {
            response.body = route.body;
        }
        return response;
    }
};

FakeImageServer::FakeImageServer() : FakeImageServer(Options{}) {}

FakeImageServer::FakeImageServer(Options options) : state_(std::make_shared<State>()) {
    net::Listener::Options listen;
    listen.address = "127.0.0.1";
    listen.port = 0;
    listen.threads = options.threads;
    // The callback is stored in the listener that State will own, hence the weak pointer here too.
    std::weak_ptr<State> weak = state_;
    listen.on_connection = [weak](const net::Peer&) {
        if (auto state = weak.lock()) state->connections.fetch_add(1);
    };
    // One of the two alone leaves the server on plain HTTP. The tls flag only selects the scheme
    // that url() writes.
    if (options.certificate_pem && options.private_key_pem) {
        listen.tls = net::Listener::Tls{*options.certificate_pem, *options.private_key_pem};
        state_->tls = true;
    }
    auto listener = net::Listener::start(std::move(listen));
    if (!listener) throw std::runtime_error("fake image server: " + listener.error());
    state_->listener = std::move(listener).value();
}

// Held requests must be woken before the listener goes, since no release() can come any more. The
// flag is set under the mutex so that a request about to sleep cannot miss it.
FakeImageServer::~FakeImageServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->released.notify_all();
    state_->listener.reset();
}

std::uint16_t FakeImageServer::port() const {
    return state_->listener->port();
}

std::string FakeImageServer::url(const std::string& path) const {
    return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(port()) + path;
}

void FakeImageServer::add(const std::string& path, Route route) {
    // Compressed once at registration, so a zlib failure throws from add() and not while a request
    // is being answered.
    const std::string gzipped = route.gzip_when_accepted ? gzip(route.body) : std::string();
    std::weak_ptr<State> weak = state_;
    auto handler = [weak, route, gzipped](const net::HttpRequest& request) {
        auto state = weak.lock();
        if (!state) return net::HttpResponse{503, {}, {}};
        return state->answer(route, gzipped, request);
    };
    if (route.stall_after_bytes) {
        state_->listener->route_http_stalled("GET", path, *route.stall_after_bytes, handler);
    } else {
        state_->listener->route_http("GET", path, handler);
    }
}

void FakeImageServer::add_body(const std::string& path, std::string body,
                               std::string content_type) {
    Route route;
    route.body = std::move(body);
    route.content_type = std::move(content_type);
    add(path, std::move(route));
}

// With prefix "/r", hops 3 and target "/a.png", /r/1 leads to /r/2, /r/2 to /r/3 and /r/3 to
// /a.png. hops must be at least 1 for the returned path to be registered.
std::string FakeImageServer::add_redirects(const std::string& prefix, int hops,
                                           const std::string& target_path) {
    for (int i = 1; i <= hops; ++i) {
        Route route;
        route.location = i == hops ? target_path : prefix + "/" + std::to_string(i + 1);
        add(prefix + "/" + std::to_string(i), std::move(route));
    }
    return prefix + "/1";
}

void FakeImageServer::hold() {
    std::lock_guard lock(state_->mutex);
    state_->holding = true;
}

// The flag is cleared before the notify because woken requests test it again. Notifying after the
// unlock spares them from blocking on the mutex.
void FakeImageServer::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->holding = false;
    }
    state_->released.notify_all();
}

std::vector<FakeImageServer::Request> FakeImageServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t FakeImageServer::connections() const {
    return state_->connections.load();
}

std::size_t FakeImageServer::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting;
}

std::size_t FakeImageServer::most_waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->most_waiting;
}

}  // namespace zorvan::testing
