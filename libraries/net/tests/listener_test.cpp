/*
 * Runs real listeners on the loopback address and checks what a client sees of them: routing,
 * origin checks, size and connection limits, pushes, and the controls that refuse or cut
 * connections. A test starts a listener, adds its routes and then talks to it, either with raw
 * bytes over a plain socket or through ClientSocket coroutines driven by a Runtime of its own.
 * Handlers run on other threads than the test body, so containers they share are behind a mutex,
 * and changes of the listener's state are awaited with eventually.
 */
#include "zorvan/net/asio.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/listener.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/net/testing/client_frame.hpp"
#include "zorvan/testing/log_capture.hpp"

// A namespace of its own: the test files compiled together each have helpers of these names.
namespace zorvan::net::listener_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

using testing::client_frame;
using testing::eventually;

// Runs a client coroutine on its own strand and blocks the test thread for its result. After 60 s
// a failure is recorded, but get() goes on waiting, so locals the coroutine captured by reference
// stay alive. An exception thrown in the coroutine comes out of get().
template <typename F>
auto run(Runtime& rt, F&& f) {
    auto fut =
        asio::co_spawn(asio::make_strand(rt.io_context()), std::forward<F>(f), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "client task hung";
    return fut.get();
}

std::string url_for(std::uint16_t port, const std::string& path = "/") {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
}

// EXPECT_TRUE is used because the ASSERT macros contain a bare return, which a function with a
// return value does not allow.
std::unique_ptr<Listener> start(Listener::Options options = {}) {
    auto listener = Listener::start(std::move(options));
    EXPECT_TRUE(listener.has_value()) << (listener ? "" : listener.error());
    return std::move(listener).value();
}

// Echoes text messages until the peer goes.
asio::awaitable<void> echo(ServerConnection conn) {
    // conn is a by-value parameter, so it lives in the coroutine frame until the handler returns.
    // A failed send ends the loop just as a close or a read error does.
    for (;;) {
        auto in = co_await conn.read();
        if (in.kind != WsIncoming::Kind::Text) co_return;
        if (!(co_await conn.send_text("echo:" + in.data))) co_return;
    }
}

// extra must consist of whole header lines, each with its own CRLF, because the blank line that
// ends the head follows it directly.
std::string upgrade_request(const std::string& path, const std::string& extra = {}) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
}

// Sends raw bytes over plain TCP and returns the answer: the head of a 101, otherwise
// everything up to the end of the stream.
std::string exchange(std::uint16_t port, const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    // The error_code overloads are used here since a listener that closes without answering is an
    // expected outcome, not an exception. read_until may also take in bytes after the blank line,
    // which is why the head of a 101 is cut out below.
    asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
    if (answer.rfind("HTTP/1.1 101", 0) == 0) return answer.substr(0, answer.find("\r\n\r\n") + 4);
    // This returns when the listener ends the stream, so it counts on the connection being closed
    // after a plain answer. A 101 has to leave earlier: that connection stays open and the read
    // would not end.
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
}

// With no CRLF in the answer, find gives npos and the whole text is returned, so an empty answer
// gives an empty line.
std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

TEST(ListenerTest, RoutesUpgradesAndPlainRequestsByPath) {
    auto listener = start();
    listener->route_websocket("/ws", echo);
    listener->route_http("GET", "/health", [](const HttpRequest& request) {
        return HttpResponse{200,
                            {{"Content-Type", "text/plain"}},
                            "ok " + request.target + " " + request.header("x-probe").value_or("")};
    });
    struct Case {
        std::string request;
        std::string status;
    };
    // The query takes no part in matching: /ws?x=1 reaches /ws. The method does, so POST to a GET
    // route is a 404. A plain GET on a WebSocket path is a 400, as the path exists but the upgrade
    // is missing.
    const std::vector<Case> cases = {
        {upgrade_request("/ws"), "HTTP/1.1 101 Switching Protocols"},
        {upgrade_request("/ws?x=1"), "HTTP/1.1 101 Switching Protocols"},
        {upgrade_request("/nope"), "HTTP/1.1 404 Not Found"},
        {"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /health?q HTTP/1.1\r\nHost: x\r\nX-Probe: yes\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_line(exchange(listener->port(), c.request)), c.status) << c.request;
    }
    auto health =
        exchange(listener->port(), "GET /health?q HTTP/1.1\r\nHost: x\r\nX-Probe: yes\r\n\r\n");
    // The body is "ok /health?q yes": 2 + 1 + 9 + 1 + 3 = 16 bytes. The handler sees the target
    // with its query, and finds X-Probe by a lower-case name.
    EXPECT_NE(health.find("Content-Length: 16\r\n"), std::string::npos) << health;
    EXPECT_EQ(health.substr(health.size() - 16), "ok /health?q yes") << health;
}

TEST(ListenerTest, AnHttpHandlerMayCloseWithoutAReply) {
    auto listener = start();
    listener->route_http("POST", "/broken", [](const HttpRequest&) {
        HttpResponse response;
        response.close_without_reply = true;
        return response;
    });
    // exchange ignores how the stream ended, so the empty string says that not one byte came back,
    // not even a status line.
    EXPECT_EQ(
        exchange(listener->port(), "POST /broken HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"),
        "");
}

// A missing Origin header passes unless require_origin is set; one that is present must be on the
// list. Two Origin headers are refused although the first is allowed, so an allowed value cannot
// hide another one.
TEST(ListenerTest, OriginAllowListDecidesUpgrades) {
    struct Case {
        bool require_origin;
        std::string headers;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {false, "Origin: http://app.local\r\n", true},
        {false, "Origin: http://evil.example\r\n", false},
        {false, "Origin: http://app.local\r\nOrigin: http://evil.example\r\n", false},
        {false, "", true},
        {true, "", false},
        {true, "Origin: http://app.local\r\n", true},
    };
    for (const auto& c : cases) {
        Listener::Options options;
        options.allowed_origins = std::vector<std::string>{"http://app.local"};
        options.require_origin = c.require_origin;
        // The origin rules are passed in at start, so each case needs a listener of its own.
        auto listener = start(options);
        listener->route_websocket("/", echo);
        auto answer = exchange(listener->port(), upgrade_request("/", c.headers));
        if (c.accepted) {
            EXPECT_EQ(status_line(answer), "HTTP/1.1 101 Switching Protocols") << c.headers;
        } else {
            EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden") << c.headers;
            EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "Origin not allowed\n");
        }
    }
}

// The limit is inclusive and holds for messages the listener receives: 16 bytes are echoed, 17 end
// the connection. The echo itself has 5 + 16 = 21 bytes and still goes out.
TEST(ListenerTest, MessageOverTheLimitClosesWith1009) {
    Listener::Options options;
    options.max_message_bytes = 16;
    auto listener = start(options);
    listener->route_websocket("*", echo);
    Runtime rt(2);
    auto out = run(rt, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto conn = co_await ClientSocket::connect(url_for(listener->port()));
        // A coroutine cannot use the ASSERT macros because of their plain return. Returning early
        // leaves the list short, and the size check after run reports it.
        if (!conn) co_return seen;
        (void)co_await conn->send_text(std::string(16, 'a'));
        auto first = co_await conn->read();
        seen.push_back(first.data);
        (void)co_await conn->send_text(std::string(17, 'b'));
        auto second = co_await conn->read();
        // For a Closed result, data holds the close code as text, so the code can be compared as a
        // string.
        seen.push_back(second.kind == ClientIncoming::Kind::Closed ? "closed " + second.data
                                                                   : "other " + second.data);
        co_return seen;
    });
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "echo:" + std::string(16, 'a'));
    EXPECT_EQ(out[1], "closed 1009");
}

TEST(ListenerTest, HeaderAnnouncingTooMuchIsRefusedAtOnce) {
    constexpr std::uint64_t kLimit = 1 << 20;
    Listener::Options options;
    options.max_message_bytes = kLimit;  // no arrival limit: only the header can tell
    auto listener = start(options);
    std::mutex mutex;
    std::vector<WsIncoming> ends;
    // Reads once and keeps the outcome, which shows how the refusal looks to a handler: an Error
    // with a text, not a message.
    listener->route_websocket("*", [&](ServerConnection conn) -> asio::awaitable<void> {
        WsIncoming in = co_await conn.read();
        std::lock_guard lock(mutex);
        ends.push_back(std::move(in));
    });
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The last argument of client_frame is the length the header announces, whatever payload
    // follows. In the third case each frame fits by itself, but 1000 + 1048576 is 1000 over the
    // limit, so the check has to add up the fragments.
    const std::vector<Case> cases = {
        {"the header alone", client_frame(true, 0x1, "", 2 * kLimit)},
        {"the header and some of the payload",
         client_frame(true, 0x1, std::string(1000, ' '), 2 * kLimit)},
        {"a continuation past the limit", client_frame(false, 0x1, std::string(1000, ' '), 1000) +
                                              client_frame(true, 0x0, "", kLimit)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), listener->port()});
        asio::write(socket, asio::buffer(upgrade_request("/")));
        std::string received;
        asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n");
        ASSERT_EQ(status_line(received), "HTTP/1.1 101 Switching Protocols");
        // The same read may have brought in bytes after the upgrade answer, so just the head is
        // removed and the rest is kept as frame data.
        received.erase(0, received.find("\r\n\r\n") + 4);
        asio::write(socket, asio::buffer(c.bytes));
        // The close message comes without more of the message being sent.
        bool closed = false;
        // The completion handler starts the next read, so the lambda has to call itself by name,
        // which takes a std::function. It stops at 4 bytes, the size of the close frame, or on an
        // error, which leaves closed false.
        std::function<void()> read_more = [&] {
            if (received.size() >= 4) {
                closed = true;
                return;
            }
            asio::async_read(socket, asio::dynamic_buffer(received), asio::transfer_at_least(1),
                             [&](boost::system::error_code ec, std::size_t) {
                                 if (!ec) read_more();
                             });
        };
        read_more();
        // Everything runs on this thread, so closed and received need no lock. Asynchronous reads
        // are used for the time limit: a blocking read would hang if the listener waited for the
        // rest of the message.
        io.run_for(20s);
        ASSERT_TRUE(closed) << "no close message";
        // 0x88 is a final close frame, 0x02 its payload length, and 0x03F1 = 3 * 256 + 241 the
        // code.
        EXPECT_EQ(received.substr(0, 4), std::string("\x88\x02\x03\xF1", 4));  // 1009
        socket.close();
        // The close frame can reach this side before the handler has stored its outcome on its own
        // thread.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return !ends.empty();
        }));
        std::lock_guard lock(mutex);
        EXPECT_EQ(ends.back().kind, WsIncoming::Kind::Error);
        EXPECT_EQ(ends.back().data, "The WebSocket message exceeded the locally configured limit");
        // Without this the next case would find the old entry and check it instead of its own.
        ends.clear();
    }
}

// The client sends nothing, so its blocking read returns when the 200 ms run out. The eof means an
// orderly close, not a reset, and a peer that never upgraded is not counted in connections().
TEST(ListenerTest, PeerThatNeverSendsTheUpgradeIsCutOff) {
    Listener::Options options;
    options.handshake_timeout = 200ms;
    auto listener = start(options);
    listener->route_websocket("*", echo);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), listener->port()});
    char byte;
    boost::system::error_code ec;
    auto got = socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(listener->connections(), 0u);
}

TEST(ListenerTest, PushReachesTheRightConnectionInOrder) {
    auto listener = start({});
    std::mutex mutex;
    std::map<std::string, std::uint64_t> ids;  // the name each client said -> its connection
    listener->route_websocket("*", [&](ServerConnection conn) -> asio::awaitable<void> {
        auto hello = co_await conn.read();
        {
            std::lock_guard lock(mutex);
            ids[hello.data] = conn.id();
        }
        // Reading on keeps the handler, and with it the connection, alive while the pushes go out.
        // The loop ends when the client closes.
        while ((co_await conn.read()).kind == WsIncoming::Kind::Text) {
        }
    });
    constexpr int kCount = 200;
    Runtime rt(2);
    // name is copied into the inner lambda because the spawned coroutine outlives this call, while
    // the listener and the runtime are reached by reference. The lambda returns a future at once,
    // so both clients run side by side.
    auto client = [&](std::string name) {
        return asio::co_spawn(
            asio::make_strand(rt.io_context()),
            [&, name]() -> asio::awaitable<std::vector<std::string>> {
                std::vector<std::string> got;
                auto conn = co_await ClientSocket::connect(url_for(listener->port()));
                if (!conn) co_return got;
                (void)co_await conn->send_text(name);
                while (got.size() < kCount) {
                    auto in = co_await conn->read();
                    // Leaving early gives a short list, which fails the size checks below instead
                    // of waiting for messages that will not come.
                    if (in.kind != ClientIncoming::Kind::Text) break;
                    got.push_back(in.data);
                }
                (void)co_await conn->close();
                co_return got;
            },
            asio::use_future);
    };
    auto a = client("a");
    auto b = client("b");
    // Each client sends its name as its first message, and the ids needed for the lookup exist
    // once both handlers have read it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return ids.size() == 2;
    }));
    // No lock is taken here: each handler writes its entry once, and both entries were already
    // seen under the mutex.
    auto to_a = listener->connection(ids["a"]);
    auto to_b = listener->connection(ids["b"]);
    ASSERT_TRUE(to_a && to_b);
    // Two threads push at once, each to its own connection.
    std::thread pusher([&] {
        for (int i = 0; i < kCount; ++i) to_b->push_text("b" + std::to_string(i));
    });
    for (int i = 0; i < kCount; ++i) to_a->push_text("a" + std::to_string(i));
    pusher.join();
    ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
    auto got_a = a.get();
    auto got_b = b.get();
    // The sizes are asserted first because the loop below indexes both lists by the length of one.
    ASSERT_EQ(got_a.size(), static_cast<std::size_t>(kCount));
    ASSERT_EQ(got_b.size(), static_cast<std::size_t>(kCount));
    for (std::size_t i = 0; i < got_a.size(); ++i) {
        EXPECT_EQ(got_a[i], "a" + std::to_string(i));
        EXPECT_EQ(got_b[i], "b" + std::to_string(i));
    }
}

TEST(ListenerTest, TestControlsRefuseDropResetAndClose) {
    auto listener = start({});
    // Holds each connection open until the peer goes.
    listener->route_websocket("*", [](ServerConnection conn) -> asio::awaitable<void> {
        while ((co_await conn.read()).kind == WsIncoming::Kind::Text) {
        }
    });
    listener->set_refusal(Listener::Refusal::Decline);
    auto declined = exchange(listener->port(), upgrade_request("/"));
    EXPECT_EQ(status_line(declined), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(declined.substr(declined.find("\r\n\r\n") + 4), "Service Unavailable");
    listener->set_refusal(Listener::Refusal::None);

    Runtime rt(2);
    struct Case {
        const char* name;
        std::function<void()> act;
        ClientIncoming::Kind expected;
    };
    // The client can tell the ways of ending apart: a close message gives Closed, a stream that
    // ends without one gives Ended, and a TCP reset gives Error.
    const std::vector<Case> cases = {
        {"close", [&] { listener->close_connections(); }, ClientIncoming::Kind::Closed},
        {"close 1001", [&] { listener->close_connections(1001); }, ClientIncoming::Kind::Closed},
        {"drop", [&] { listener->drop_connections(); }, ClientIncoming::Kind::Ended},
        {"reset", [&] { listener->reset_connections(); }, ClientIncoming::Kind::Error},
    };
    std::size_t connected = 0;
    for (const auto& c : cases) {
        auto in = run(rt, [&]() -> asio::awaitable<ClientIncoming> {
            auto conn = co_await ClientSocket::connect(url_for(listener->port()));
            if (!conn)
                co_return ClientIncoming{ClientIncoming::Kind::Error,
                                         "connect: " + conn.error().text};
            // The client may finish connecting before the listener has counted the connection, and
            // act would then find nothing to end.
            EXPECT_TRUE(eventually([&] { return listener->live_connections() == 1; }));
            c.act();
            co_return co_await conn->read();
        });
        ++connected;
        EXPECT_EQ(in.kind, c.expected) << c.name << ": " << in.data;
        if (std::string(c.name) == "close 1001") {
            EXPECT_EQ(in.data, "1001");
        }
        // The count has to fall back to 0 before the next round, or its wait for 1 could be met by
        // the connection of this one.
        EXPECT_TRUE(eventually([&] { return listener->live_connections() == 0; })) << c.name;
    }
    // connections() is a running total and live_connections() the current number: after four
    // rounds they are 4 and 0. The two refused tries raise attempts() to 6 but leave the total at
    // 4.
    EXPECT_EQ(listener->connections(), connected);

    listener->set_refusal(Listener::Refusal::Reset);
    auto reset = run(rt, [&]() -> asio::awaitable<bool> {
        co_return (co_await ClientSocket::connect(url_for(listener->port()))).has_value();
    });
    EXPECT_FALSE(reset);
    EXPECT_EQ(listener->attempts(), connected + 2);  // the declined one and the reset one
    EXPECT_EQ(listener->connections(), connected);
}

TEST(ListenerTest, ConnectionsBeyondTheLimitAreClosed) {
    Listener::Options options;
    options.max_connections = 1;
    auto listener = start(options);
    listener->route_websocket("*", [](ServerConnection conn) -> asio::awaitable<void> {
        while ((co_await conn.read()).kind == WsIncoming::Kind::Text) {
        }
    });
    Runtime rt(2);
    auto out = run(rt, [&]() -> asio::awaitable<std::vector<bool>> {
        auto first = co_await ClientSocket::connect(url_for(listener->port()));
        auto second = co_await ClientSocket::connect(url_for(listener->port()));
        std::vector<bool> got{first.has_value(), second.has_value()};
        if (first) (void)co_await first->close();
        // The place is free when the listener has noticed the close, which can be later than
        // close() returning here. Waiting on a timer gives the thread back between looks. The
        // lambda may capture by reference as it is awaited within the same expression.
        co_await [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (listener->live_connections() != 0) {
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }();
        auto third = co_await ClientSocket::connect(url_for(listener->port()));
        got.push_back(third.has_value());
        co_return got;
    });
    EXPECT_EQ(out, (std::vector<bool>{true, false, true}));
}

// A plain TCP connection that upgrades by hand and stays open until it goes.
class HeldUpgrade {
  public:
    // True when the listener switched protocols.
    bool open(std::uint16_t port) {
        // Each step runs just when the one before succeeded, so ec holds the first error and a
        // failure at any point gives false.
        boost::system::error_code ec;
        socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) asio::write(socket_, asio::buffer(upgrade_request("/")), ec);
        std::string answer;
        if (!ec) asio::read_until(socket_, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
        return !ec && answer.rfind("HTTP/1.1 101", 0) == 0;
    }
    void close() {
        boost::system::error_code ec;
        socket_.close(ec);
    }

  private:
    // Must stay above socket_: members are built in this order and destroyed in reverse, and the
    // socket needs its io_context for its whole life.
    asio::io_context io_;
    tcp::socket socket_{io_};
};

// True when the listener closes a new connection before reading anything from it.
bool closed_unread(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    char byte;
    // This side sends nothing, so no unread data can turn the listener's close into a reset, and
    // eof is the one accepted ending.
    const auto got = socket.read_some(asio::buffer(&byte, 1), ec);
    return got == 0 && ec == asio::error::eof;
}

const std::string kLimitReached = "Connection limit of 1 reached; closing a new connection";

// Past the limit the listener tells it once, however many it closes, and tells it clear
// with their number once a connection has gone; the next time it is reached it is told
// again. Closed connections are not reported as connections.
TEST(ListenerTest, TheLimitIsToldOnceAndClearWithTheNumberRefused) {
    zorvan::testing::LogCapture log("zorvan::net::listener");
    std::atomic<int> reported{0};
    Listener::Options options;
    options.max_connections = 1;
    // With no interval, reaching the limit a second time is told at once; the test after this one
    // covers the opposite.
    options.limit_report_interval = 0ms;
    options.on_connection = [&reported](const Peer&) { reported.fetch_add(1); };
    auto listener = start(options);
    listener->route_websocket("*", echo);

    HeldUpgrade first;
    ASSERT_TRUE(first.open(listener->port()));
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(closed_unread(listener->port())) << i;
    EXPECT_EQ(log.texts(spdlog::level::warn),
              std::vector<std::string>{kLimitReached});

    first.close();
    // The count covers one stretch at the limit: 20 here, and 1 after the second stretch, which
    // shows that it starts again from zero.
    EXPECT_TRUE(log.wait_for(spdlog::level::warn, "Connection limit of 1 cleared"));
    EXPECT_EQ(log.texts(spdlog::level::warn),
              (std::vector<std::string>{
                  kLimitReached,
                  "Connection limit of 1 cleared; 20 connections refused while it was reached"}));

    HeldUpgrade second;
    // Until the listener has let go of the first connection, the second would itself be refused.
    ASSERT_TRUE(eventually([&] { return listener->live_connections() == 0; }));
    ASSERT_TRUE(second.open(listener->port()));
    EXPECT_TRUE(closed_unread(listener->port()));
    second.close();
    // The 2 asks for the second such line, as the first is already in the log and would end the
    // wait at once.
    EXPECT_TRUE(log.wait_for(spdlog::level::warn, "Connection limit of 1 cleared", 2));
    const auto lines = log.texts(spdlog::level::warn);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], kLimitReached);
    EXPECT_EQ(lines[3], "Connection limit of 1 cleared; 1 connection refused while it was reached");
    // Two held connections were reported; the 21 refused ones were not.
    EXPECT_EQ(reported.load(), 2);
}

// A limit that is reached, cleared and reached again within the interval is told once:
// a client that reconnects whenever a place frees cannot fill the log.
TEST(ListenerTest, ALimitReachedAgainWithinTheIntervalIsNotToldAgain) {
    zorvan::testing::LogCapture log("zorvan::net::listener");
    Listener::Options options;
    options.max_connections = 1;
    // An hour is longer than the test can take, so all five rounds fall into one interval: 50
    // refusals give a single line, and the clearing is not told either.
    options.limit_report_interval = 1h;
    auto listener = start(options);
    listener->route_websocket("*", echo);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        HeldUpgrade held;
        // The place of the round before is freed some time after its close, and opening too early
        // would be refused.
        ASSERT_TRUE(eventually([&] { return listener->live_connections() == 0; }));
        ASSERT_TRUE(held.open(listener->port()));
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(closed_unread(listener->port()));
        held.close();
    }
    EXPECT_EQ(log.texts(spdlog::level::warn), std::vector<std::string>{kLimitReached});
}

TEST(ListenerTest, StalledConnectionsGetNoAnswerUntilTheStallEnds) {
    auto listener = start({});
    listener->route_websocket("*", echo);
    listener->set_refusal(Listener::Refusal::Stall);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), listener->port()});
    asio::write(socket, asio::buffer(upgrade_request("/")));
    // A stalled connection already counts as an attempt. Without this wait the stall could end
    // before the listener had taken the connection, and the request would be answered normally.
    ASSERT_TRUE(eventually([&] { return listener->attempts() == 1; }));
    // Ending the stall closes what it held without a word; the unread request makes
    // that close a reset.
    listener->set_refusal(Listener::Refusal::None);
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(ec, asio::error::connection_reset);
    // New connections are served again, so the stall leaves nothing behind on the listener.
    EXPECT_EQ(status_line(exchange(listener->port(), upgrade_request("/"))),
              "HTTP/1.1 101 Switching Protocols");
}

TEST(ListenerTest, StalledResponseSendsTheHeadAndPartOfTheBodyThenNothing) {
    auto listener = start({});
    // The 5 is the number of body bytes sent before the silence, while Content-Length still
    // announces all 100.
    listener->route_http_stalled("GET", "/slow", 5, [](const HttpRequest&) {
        return HttpResponse{200, {{"Content-Type", "image/png"}}, std::string(100, 'x')};
    });
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), listener->port()});
    asio::write(socket, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string answer;
    boost::system::error_code ec;
    const std::size_t head = asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Content-Length: 100\r\n"), std::string::npos) << answer;
    // read_until returns the length of the head, but answer may already hold part of the body.
    // With 2 body bytes there, exactly 3 more are read; asking for more would block, since nothing
    // follows.
    if (answer.size() < head + 5) {
        asio::read(socket, asio::dynamic_buffer(answer),
                   asio::transfer_exactly(head + 5 - answer.size()), ec);
    }
    EXPECT_EQ(answer.substr(head), "xxxxx");
    // Nothing more comes while the connection stays open.
    char more = 0;
    bool read_done = false;
    // A blocking read would not return here. The handler ignores the error code, so read_done also
    // turns true if the connection is closed, and staying false shows both silence and an open
    // connection.
    socket.async_read_some(asio::buffer(&more, 1),
                           [&](boost::system::error_code, std::size_t) { read_done = true; });
    io.run_for(300ms);
    EXPECT_FALSE(read_done);
}

}  // namespace
}  // namespace zorvan::net::listener_test
