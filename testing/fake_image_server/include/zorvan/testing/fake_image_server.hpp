#pragma once
// A stand-in image host: plain HTTP routes on the net library's Listener, on an ephemeral
// loopback port (HTTPS with a certificate when asked). A test registers what each path
// answers: a body with its type, a redirect, a required User-Agent, gzip when the client
// accepts it, a body that stalls part-way, or a body held back until the test lets it go
// (to count how many requests are open at once). Paths nobody registered get 404. Every
// request is recorded with its headers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::testing {

class FakeImageServer {
  public:
    struct Options {
        // Worker threads; held requests occupy one each.
        unsigned threads = 8;
        // When both are set, the server speaks TLS.
        std::optional<std::string> certificate_pem;
        std::optional<std::string> private_key_pem;
    };

    struct Route {
        unsigned status = 200;
        std::string content_type = "image/png";
        std::string body;
        // A redirect: status 302 (unless set otherwise) with this Location.
        std::optional<std::string> location;
        // Otherwise 403 "wrong user agent".
        std::optional<std::string> required_user_agent;
        // The body is sent gzip-encoded to a request whose Accept-Encoding names gzip.
        bool gzip_when_accepted = false;
        // Only this many body bytes follow the head; then the connection goes silent.
        std::optional<std::size_t> stall_after_bytes;
        // The answer waits while the server holds requests (hold()).
        bool held = false;
    };

    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        // The first header of that name (case-insensitive), if any.
        std::optional<std::string> header(const std::string& name) const;
    };

    // Throws std::runtime_error when the listener cannot start.
    explicit FakeImageServer(Options options);
    FakeImageServer();
    ~FakeImageServer();
    FakeImageServer(const FakeImageServer&) = delete;
    FakeImageServer& operator=(const FakeImageServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port><path>" (https with TLS).
    std::string url(const std::string& path) const;

    void add(const std::string& path, Route route);
    // Shorthand: 200 with the body and its type.
    void add_body(const std::string& path, std::string body,
                  std::string content_type = "image/png");
    // hops redirects ("<prefix>/1" to "<prefix>/<hops>", each to the next, the last to
    // target_path); returns the path of the first.
    std::string add_redirects(const std::string& prefix, int hops, const std::string& target_path);

    // While held, answers of routes marked held wait; release() lets them all go.
    void hold();
    void release();

    std::vector<Request> requests() const;
    // TCP connections accepted so far.
    std::size_t connections() const;
    // Held requests waiting now, and the most that ever waited at once.
    std::size_t waiting() const;
    std::size_t most_waiting() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zorvan::testing
