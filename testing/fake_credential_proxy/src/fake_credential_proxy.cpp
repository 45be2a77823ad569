/*
 * Runs a listener whose two POST routes both end in answer(), which records the request and takes
 * its reply from the route's queue or, when that is empty, from its fallback. One mutex guards the
 * recorded requests, both routes and the stopping flag. One condition variable serves both the
 * callers waiting for requests and the handlers sitting out a delay or a silence. Destruction
 * raises the flag before the listener goes, so that held handlers can finish.
 */
#include "zorvan/testing/fake_credential_proxy.hpp"

namespace zorvan::testing {

Result<std::unique_ptr<FakeCredentialProxy>, std::string> FakeCredentialProxy::start(Options options) {
    std::unique_ptr<FakeCredentialProxy> proxy(new FakeCredentialProxy());
    proxy->store_.fallback = ProxyReply{};
    // A delete succeeds with an empty body, where a store answers {"ok":true}.
    proxy->delete_.fallback = ProxyReply{ProxyReply::Kind::Answer, 200, "", {}};
    net::Listener::Options listen;
    listen.address = options.address;
    listen.port = options.port;
    // Delayed and silent answers hold a thread each.
    listen.threads = 4;
    auto listener = net::Listener::start(listen);
    if (!listener) return unexpected(std::move(listener).error());
    proxy->listener_ = std::move(*listener);
    // The plain pointer stays good when the unique_ptr is moved out to the caller, since the
    // object itself stays where it is on the heap.
    auto* self = proxy.get();
    for (const char* path : {"/credentials/store", "/credentials/delete"}) {
        proxy->listener_->route_http("POST", path, [self](const net::HttpRequest& request) {
            return self->answer(request);
        });
    }
    return proxy;
}

FakeCredentialProxy::~FakeCredentialProxy() {
    {
        // Set under the lock, so that a handler cannot find the flag false and then fall asleep
        // after the notification has passed. The lock is released again before the reset because a
        // woken handler needs it to return.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    listener_.reset();
}

std::uint16_t FakeCredentialProxy::port() const { return listener_->port(); }

std::string FakeCredentialProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeCredentialProxy::script(const std::string& path, std::vector<ProxyReply> replies) {
    std::lock_guard lock(mutex_);
    // Any path other than the store's selects the delete route.
    auto& route = path == "/credentials/store" ? store_ : delete_;
    for (auto& reply : replies) route.scripted.push_back(std::move(reply));
}

void FakeCredentialProxy::set_default(const std::string& path, ProxyReply reply) {
    std::lock_guard lock(mutex_);
    (path == "/credentials/store" ? store_ : delete_).fallback = std::move(reply);
}

std::vector<net::HttpRequest> FakeCredentialProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeCredentialProxy::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

net::HttpResponse FakeCredentialProxy::answer(const net::HttpRequest& request) {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    // Sent before the reply is chosen, so a waiter learns of a request even when its answer is
    // delayed or never comes.
    changed_.notify_all();
    auto& route = request.path == "/credentials/store" ? store_ : delete_;
    ProxyReply reply = route.fallback;
    if (!route.scripted.empty()) {
        reply = std::move(route.scripted.front());
        route.scripted.pop_front();
    }
    if (reply.kind == ProxyReply::Kind::Silence) {
        // Waiting releases the mutex, so other requests are still recorded and answered meanwhile.
        // Their notifications wake this handler too, and the predicate sends it back to sleep.
        changed_.wait(lock, [&] { return stopping_; });
        net::HttpResponse closed;
        closed.close_without_reply = true;
        return closed;
    }
    if (reply.delay.count() > 0) {
        // Stopping cuts the delay short; the chosen reply is then returned as usual.
        changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
    }
    net::HttpResponse response;
    if (reply.kind == ProxyReply::Kind::Close) {
        response.close_without_reply = true;
        return response;
    }
    response.status = reply.status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(reply.body);
    return response;
}

}  // namespace zorvan::testing
