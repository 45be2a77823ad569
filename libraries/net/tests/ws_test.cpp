/*
 * Runs ClientSocket against a Listener over loopback, with a listener for each test at the port it
 * reports. The client side is a coroutine on a Runtime with two workers, while the test thread
 * blocks in run, so lambdas may capture the test's locals by reference. Server counters change
 * independently of the client and are therefore polled. Coroutines return strings or kinds for the
 * test thread to check, because the ASSERT macros contain a plain return, which a coroutine cannot
 * have.
 */
#include "zorvan/net/asio.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "zorvan/net/async.hpp"
#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/listener.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"

namespace zorvan::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::string url_for(std::uint16_t port, const std::string& path = "/") {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
}

// The server counts a connection just after answering the handshake, so a client
// may get there first.
using testing::eventually;

// The counterpart of eventually for use inside a coroutine: it waits on a timer between checks, so
// the worker stays free for other tasks. It has no time limit of its own.
template <typename P>
asio::awaitable<void> until(P pred) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!pred()) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Runs one client task on a strand of its own and waits for it.
template <typename F>
auto run(Runtime& rt, F&& f) {
    // The strand keeps the task's steps from running on both workers at once. Passing the callable
    // and not its awaitable lets co_spawn keep the closure, and so its captures, until the
    // coroutine ends.
    auto fut =
        asio::co_spawn(asio::make_strand(rt.io_context()), std::forward<F>(f), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "client task hung";
    // An exception that escaped the task is thrown again here, on the test thread.
    return fut.get();
}

// Echoes text messages; "close" makes it send a close message, "drop" drops the socket.
std::unique_ptr<Listener> serve(std::string path, Listener::WsHandler handler) {
    // An empty path is registered as "*", and tests that use it connect to "/".
    auto server = Listener::start({});
    EXPECT_TRUE(server.has_value());
    (*server)->route_websocket(path.empty() ? "*" : std::move(path), std::move(handler));
    return std::move(server).value();
}

std::unique_ptr<Listener> echo_server(std::string path = {}) {
    return serve(std::move(path), [](ServerConnection conn) -> asio::awaitable<void> {
        for (;;) {
            auto in = co_await conn.read();
            // Whatever is not text ends the handler, and with it this connection's loop.
            if (in.kind != WsIncoming::Kind::Text) co_return;
            if (in.data == "close") {
                co_await conn.close();
                co_return;
            }
            if (in.data == "drop") {
                conn.drop();
                co_return;
            }
            if (!(co_await conn.send_text("echo:" + in.data))) co_return;
        }
    });
}

TEST(WsTest, TextRoundTripPingAndClose) {
    auto server = echo_server("/mcp");
    Runtime rt(2);
    auto out = run(rt, [&]() -> asio::awaitable<std::string> {
        auto conn = co_await ClientSocket::connect(url_for(server->port(), "/mcp"));
        if (!conn) co_return "connect: " + conn.error().text;
        if (!(co_await conn->send_text("héllo"))) co_return "send failed";
        // The ping goes out before the echo is read, so the read below must still deliver the text
        // message and nothing belonging to the ping.
        if (!(co_await conn->ping())) co_return "ping failed";
        auto in = co_await conn->read();
        if (in.kind != ClientIncoming::Kind::Text) co_return "not text";
        auto closed = co_await conn->close();
        // Every outcome becomes a string, so a step that failed shows up by name in the comparison
        // below.
        co_return in.data + (closed ? " closed" : " close failed: " + closed.error());
    });
    EXPECT_EQ(out, "echo:héllo closed");
    // Still 1 after the client has closed: connections() counts those made, not those open.
    EXPECT_TRUE(eventually([&] { return server->connections() == 1; }));
}

// A close message from the server is read as Closed, while a socket that goes away without one is
// read as Ended.
TEST(WsTest, PeerCloseAndDropAreToldApart) {
    auto server = echo_server();
    Runtime rt(2);
    auto kinds =
        run(rt, [&]() -> asio::awaitable<std::pair<ClientIncoming::Kind, ClientIncoming::Kind>> {
            auto a = co_await ClientSocket::connect(url_for(server->port()));
            auto b = co_await ClientSocket::connect(url_for(server->port()));
            if (!a || !b)
                co_return std::pair{ClientIncoming::Kind::Error, ClientIncoming::Kind::Error};
            (void)co_await a->send_text("close");
            // This read must come before the late send: it is where the client learns that the
            // peer has closed.
            auto first = co_await a->read();
            // Nothing may be sent once the peer has closed.
            auto late = co_await a->send_text("late");
            EXPECT_FALSE(late.has_value());
            (void)co_await b->send_text("drop");
            auto second = co_await b->read();
            co_return std::pair{first.kind, second.kind};
        });
    EXPECT_EQ(kinds.first, ClientIncoming::Kind::Closed);
    EXPECT_EQ(kinds.second, ClientIncoming::Kind::Ended);
}

TEST(WsTest, RefusedDeclinedResetAndWrongPathFailToConnect) {
    auto server = echo_server("/mcp");
    Runtime rt(2);
    auto connect = [&](std::string url) {
        return run(rt, [url]() -> asio::awaitable<std::string> {
            ClientOptions options;
            options.connect_timeout = 5s;
            auto conn = co_await ClientSocket::connect(url, options);
            co_return conn ? std::string("connected") : conn.error().text;
        });
    };
    EXPECT_EQ(connect(url_for(server->port(), "/other")),
              "The WebSocket handshake was declined by the remote peer");
    // The path is the right one from here on, so a failure comes from the refusal setting and not
    // from routing.
    server->set_refusal(Listener::Refusal::Decline);
    EXPECT_EQ(connect(url_for(server->port(), "/mcp")),
              "The WebSocket handshake was declined by the remote peer");
    server->set_refusal(Listener::Refusal::Reset);
    // Just the failure is checked, not how the reset is worded.
    EXPECT_NE(connect(url_for(server->port(), "/mcp")), "connected");
    server->set_refusal(Listener::Refusal::None);
    EXPECT_EQ(connect(url_for(server->port(), "/mcp")), "connected");
    // The wrong path, the decline, the reset and the success make four attempts, of which only the
    // last becomes a connection.
    EXPECT_EQ(server->attempts(), 4u);
    EXPECT_TRUE(eventually([&] { return server->connections() == 1; }));

    // Fails on the URL itself, before any server is involved.
    EXPECT_EQ(connect("http://127.0.0.1/"), "invalid WebSocket URL: http://127.0.0.1/");

    // A port nobody listens on: bound but not listening, so the connection is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io);
    holder.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port, and the holder keeps it taken during the check.
    holder.bind({asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_EQ(connect(url_for(holder.local_endpoint().port())), "Connection refused");
}

TEST(WsTest, ConnectAndReadTimeOut) {
    // A listener that never answers the opening handshake.
    asio::io_context io;
    // This constructor also binds and listens, so the system completes the TCP connection although
    // nothing calls accept. The client then waits for a handshake reply, and connect_timeout has
    // to cover that wait too.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    Runtime rt(2);
    auto out = run(rt, [&]() -> asio::awaitable<std::string> {
        ClientOptions options;
        options.connect_timeout = 200ms;
        auto conn =
            co_await ClientSocket::connect(url_for(silent.local_endpoint().port()), options);
        co_return conn ? std::string("connected") : conn.error().text;
    });
    EXPECT_EQ(out, "The socket was closed due to a timeout");

    auto server = echo_server();
    // The echo server speaks only when spoken to, so this read has nothing to receive and must end
    // by its own limit of 100 ms.
    auto read = run(rt, [&]() -> asio::awaitable<ClientIncoming> {
        auto conn = co_await ClientSocket::connect(url_for(server->port()));
        if (!conn) co_return ClientIncoming{ClientIncoming::Kind::Error, conn.error().text};
        co_return co_await conn->read(100ms);
    });
    EXPECT_EQ(read.kind, ClientIncoming::Kind::Error);
    // A failed connect is also returned as Error, so the text is needed to tell the two apart.
    EXPECT_EQ(read.data, "read timed out");
}

TEST(WsTest, ServerDropsAndClosesLiveConnections) {
    // Holds each connection open until the peer goes.
    auto server = serve({}, [](ServerConnection conn) -> asio::awaitable<void> {
        for (;;) {
            auto in = co_await conn.read();
            if (in.kind != WsIncoming::Kind::Text && in.kind != WsIncoming::Kind::Binary) co_return;
        }
    });
    Runtime rt(2);
    auto kinds = run(rt, [&]() -> asio::awaitable<std::vector<ClientIncoming::Kind>> {
        std::vector<ClientIncoming::Kind> out;
        auto a = co_await ClientSocket::connect(url_for(server->port()));
        if (!a) co_return out;
        // The client can be connected before the server has registered the connection, and closing
        // too early could miss it.
        co_await until(
            [&] { return server->connections() == 1 && server->live_connections() == 1; });
        server->close_connections();
        out.push_back((co_await a->read()).kind);
        auto b = co_await ClientSocket::connect(url_for(server->port()));
        if (!b) co_return out;
        // Two made and one live means that the first connection is gone and the second is
        // registered, so the drop below meets only the second.
        co_await until(
            [&] { return server->connections() == 2 && server->live_connections() == 1; });
        server->drop_connections();
        out.push_back((co_await b->read()).kind);
        co_return out;
    });
    // A failed connect returns early with fewer kinds, so the size is checked before indexing.
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], ClientIncoming::Kind::Closed);
    // How a drop is reported is left open; it must just not look like a message or an orderly
    // close.
    EXPECT_NE(kinds[1], ClientIncoming::Kind::Text);
    EXPECT_NE(kinds[1], ClientIncoming::Kind::Closed);
}

}  // namespace
}  // namespace zorvan::net
