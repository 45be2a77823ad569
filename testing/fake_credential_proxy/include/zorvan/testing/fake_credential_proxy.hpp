#pragma once
// A stand-in for the credential proxy: plain HTTP on a loopback address with the two
// routes POST /credentials/store and /credentials/delete. It records every request and
// answers from a script: a status and body, after a delay, or never, or by closing the
// connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zorvan/common/result.hpp"
#include "zorvan/net/listener.hpp"

namespace zorvan::testing {

struct ProxyReply {
    enum class Kind { Answer, Silence, Close };
    Kind kind = Kind::Answer;
    unsigned status = 200;
    std::string body = R"({"ok":true})";
    std::chrono::milliseconds delay{0};
};

class FakeCredentialProxy {
  public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: an ephemeral port
    };

    static Result<std::unique_ptr<FakeCredentialProxy>, std::string> start(Options options);
    static Result<std::unique_ptr<FakeCredentialProxy>, std::string> start() { return start(Options{}); }
    ~FakeCredentialProxy();

    std::uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:<port>"

    // Replies for the next requests of a path, in order; then the path's default.
    void script(const std::string& path, std::vector<ProxyReply> replies);
    void set_default(const std::string& path, ProxyReply reply);

    std::vector<net::HttpRequest> requests() const;
    // Waits until at least n requests were recorded.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    FakeCredentialProxy() = default;
    net::HttpResponse answer(const net::HttpRequest& request);

    struct Route {
        std::deque<ProxyReply> scripted;
        ProxyReply fallback;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<net::HttpRequest> requests_;
    Route store_;
    Route delete_;
    std::unique_ptr<net::Listener> listener_;
};

}  // namespace zorvan::testing
