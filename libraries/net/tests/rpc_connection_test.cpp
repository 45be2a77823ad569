// The JSON-RPC connection task against real loopback peers: the listener, and for a peer
// that never answers pings, a plain TCP peer that upgrades by hand.

#include "zorvan/net/asio.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorvan/net/json_rpc.hpp"
#include "zorvan/net/listener.hpp"
#include "zorvan/net/rpc_connection.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"

namespace zorvan::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

template <typename P>
bool eventually(P pred) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::unique_ptr<Listener> start_listener() {
    auto listener = Listener::start({});
    EXPECT_TRUE(listener.has_value()) << (listener ? "" : listener.error());
    return std::move(listener).value();
}

std::shared_ptr<RpcConnection> open(Runtime& rt, std::uint16_t port, RpcOptions options = {}) {
    auto opened = testing::run(
        rt, RpcConnection::connect("ws://127.0.0.1:" + std::to_string(port) + "/", {},
                                   std::move(options)));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text);
    return opened ? std::move(opened).value() : nullptr;
}

std::string reply_text(const json& id, json result) {
    return json_rpc::serialize(json_rpc::success_reply(id, std::move(result)));
}

// Holds the ids of "hold" requests until a "release" comes, then answers them and the
// release, in that order; "echo" is answered at once with its params.
asio::awaitable<void> holding_peer(ServerConnection conn, std::shared_ptr<std::atomic<int>> held) {
    std::vector<json> waiting;
    for (;;) {
        auto in = co_await conn.read();
        if (in.kind != WsIncoming::Kind::Text) co_return;
        auto request = json_rpc::parse(in.data);
        if (!request) co_return;
        const std::string method = (*request)["method"];
        if (method == "hold") {
            waiting.push_back((*request)["id"]);
            ++*held;
            continue;
        }
        if (method == "release") {
            for (const auto& id : waiting) conn.push_text(reply_text(id, "late"));
            waiting.clear();
        }
        conn.push_text(reply_text((*request)["id"], (*request)["params"]));
    }
}

TEST(RpcConnection, RepliesMatchTheirRequestsByIdOutOfOrder) {
    struct Case {
        RpcOptions::Writer writer;
        const char* id_type;
    };
    const Case cases[] = {{RpcOptions::Writer::IntegerSorted, "number"},
                          {RpcOptions::Writer::UuidAsGiven, "string"},
                          {RpcOptions::Writer::UuidSortedParams, "string"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id_type);
        auto listener = start_listener();
        // Answers the three requests only once all are in, last first.
        listener->route_websocket("/", [](ServerConnection conn) -> asio::awaitable<void> {
            std::vector<json> requests;
            while (requests.size() < 3) {
                auto in = co_await conn.read();
                if (in.kind != WsIncoming::Kind::Text) co_return;
                requests.push_back(*json_rpc::parse(in.data));
            }
            for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
                json reply = json_rpc::success_reply((*it)["id"], (*it)["params"]);
                reply["id_type"] = (*it)["id"].type_name();
                conn.push_text(json_rpc::serialize(reply));
            }
            (void)co_await conn.read();
        });
        Runtime rt(2);
        RpcOptions options;
        options.writer = c.writer;
        auto hooked = std::make_shared<std::atomic<int>>(0);
        options.on_reply = [hooked](const json&, const RpcOutcome&) { ++*hooked; };
        auto conn = open(rt, listener->port(), options);
        ASSERT_TRUE(conn);

        std::vector<std::future<std::optional<RpcOutcome>>> calls;
        for (int i = 0; i < 3; ++i) {
            calls.push_back(testing::start(rt, conn->call("work", {{"n", i}})));
            // In order on the wire, so the peer's reversal is a real one.
            ASSERT_TRUE(eventually([&] { return conn->pending_requests() == calls.size(); }));
        }
        for (int i = 0; i < 3; ++i) {
            auto outcome = testing::result_of(calls[static_cast<std::size_t>(i)]);
            ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
            EXPECT_EQ(*outcome, json({{"n", i}}));
        }
        EXPECT_EQ(hooked->load(), 3);
        EXPECT_EQ(conn->pending_requests(), 0u);
        EXPECT_EQ(conn->unmatched_replies(), 0u);
    }
}

TEST(RpcConnection, TimedOutRequestLeavesTheTableAndItsLateReplyIsDropped) {
    auto listener = start_listener();
    auto held = std::make_shared<std::atomic<int>>(0);
    listener->route_websocket("/", [held](ServerConnection conn) { return holding_peer(conn, held); });
    Runtime rt(2);
    RpcOptions options;
    auto unmatched = std::make_shared<std::mutex>();
    auto unmatched_ids = std::make_shared<std::vector<json>>();
    options.on_unmatched = [unmatched, unmatched_ids](const json& id) {
        std::lock_guard lock(*unmatched);
        unmatched_ids->push_back(id);
    };
    auto conn = open(rt, listener->port(), options);
    ASSERT_TRUE(conn);

    RpcCallOptions limited;
    limited.timeout = 100ms;
    limited.id = RpcId(std::int64_t{41});
    auto slow = testing::run(rt, conn->call("hold", json::object(), limited));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind, RpcFailure::Kind::Timeout);
    EXPECT_EQ(held->load(), 1);
    EXPECT_EQ(conn->pending_requests(), 0u);

    // The peer answers the held request before this one, on the same connection.
    auto released = testing::run(rt, conn->call("release", {{"k", "v"}}));
    ASSERT_TRUE(released.has_value()) << released.error().text;
    EXPECT_EQ(*released, json({{"k", "v"}}));
    EXPECT_EQ(conn->unmatched_replies(), 1u);
    std::lock_guard lock(*unmatched);
    EXPECT_EQ(*unmatched_ids, std::vector<json>{json(41)});
    EXPECT_FALSE(conn->ended());
}

TEST(RpcConnection, OneConnectionEndingFailsOnlyItsOwnRequests) {
    auto listener = start_listener();
    auto held = std::make_shared<std::atomic<int>>(0);
    listener->route_websocket("/", [held](ServerConnection conn) { return holding_peer(conn, held); });
    Runtime rt(2);
    auto first = open(rt, listener->port());
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return listener->connections() == 1; }));
    auto second = open(rt, listener->port());
    ASSERT_TRUE(second);

    // No time limit: only the end of its connection can fail a request.
    auto on_first = testing::start(rt, first->call("hold", json::object()));
    auto on_second = testing::start(rt, second->call("hold", json::object()));
    ASSERT_TRUE(eventually([&] { return held->load() == 2; }));

    auto server_side = listener->connection(0);
    ASSERT_TRUE(server_side.has_value());
    server_side->drop();

    auto lost = testing::result_of(on_first);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind, RpcFailure::Kind::ConnectionLost);
    EXPECT_FALSE(lost.error().text.empty());
    EXPECT_TRUE(first->ended());
    EXPECT_EQ(first->pending_requests(), 0u);
    // A request on an ended connection fails at once, with the same reason.
    auto after = testing::run(rt, first->call("echo", json::object()));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, RpcFailure::Kind::ConnectionLost);
    EXPECT_EQ(after.error().text, lost.error().text);

    EXPECT_FALSE(second->ended());
    EXPECT_EQ(second->pending_requests(), 1u);
    auto released = testing::run(rt, second->call("release", json::object()));
    ASSERT_TRUE(released.has_value()) << released.error().text;
    auto kept = testing::result_of(on_second);
    ASSERT_TRUE(kept.has_value()) << kept.error().text;
    EXPECT_EQ(*kept, json("late"));
}

TEST(RpcConnection, NotificationsReachTheChannelInOrder) {
    struct Case {
        std::size_t capacity;
        int expected;  // the rest are dropped
    };
    for (const Case c : {Case{256, 100}, Case{10, 10}}) {
        SCOPED_TRACE(c.capacity);
        auto listener = start_listener();
        listener->route_websocket("/", [](ServerConnection conn) -> asio::awaitable<void> {
            auto in = co_await conn.read();
            if (in.kind != WsIncoming::Kind::Text) co_return;
            auto request = *json_rpc::parse(in.data);
            for (int i = 0; i < 100; ++i) {
                conn.push_text(json_rpc::serialize(
                    {{"jsonrpc", "2.0"}, {"method", "tick"}, {"params", {{"n", i}}}}));
            }
            conn.push_text(reply_text(request["id"], "subscribed"));
            (void)co_await conn.read();
        });
        Runtime rt(2);
        RpcOptions options;
        options.notification_capacity = c.capacity;
        auto conn = open(rt, listener->port(), options);
        ASSERT_TRUE(conn);
        auto notifications = conn->take_notifications();
        ASSERT_TRUE(notifications.has_value());
        EXPECT_FALSE(conn->take_notifications().has_value());

        auto subscribed = testing::run(rt, conn->call("subscribe", json::object()));
        ASSERT_TRUE(subscribed.has_value()) << subscribed.error().text;
        // Everything before the reply has been read by the time it is.
        int n = 0;
        while (auto next = notifications->try_recv()) {
            EXPECT_EQ(next->method, "tick");
            EXPECT_EQ(next->params, json({{"n", n}}));
            ++n;
        }
        EXPECT_EQ(n, c.expected);

        conn->drop();
        ASSERT_TRUE(eventually([&] {
            auto next = notifications->try_recv();
            return !next && next.error() == TryRecvError::Disconnected;
        }));
    }
}

// A peer that completes the upgrade by hand, then reads frames and never answers a ping.
class SilentPeer {
  public:
    SilentPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentPeer() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int pings() const { return pings_.load(); }

  private:
    static std::string accept_key(const std::string& key) {
        const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
        unsigned char out[64];
        int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
        return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    }

    void serve() {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        asio::streambuf buffer;
        asio::read_until(socket, buffer, "\r\n\r\n", ec);
        if (ec) return;
        std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        buffer.consume(buffer.size());
        const std::string field = "Sec-WebSocket-Key: ";
        auto at = head.find(field);
        if (at == std::string::npos) return;
        auto end = head.find("\r\n", at);
        std::string key = head.substr(at + field.size(), end - at - field.size());
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept_key(key) + "\r\n\r\n";
        asio::write(socket, asio::buffer(answer), ec);
        // Frames until the client goes: two header bytes, the extended length, the mask.
        for (;;) {
            unsigned char header[2];
            asio::read(socket, asio::buffer(header), ec);
            if (ec) return;
            if ((header[0] & 0x0F) == 0x9) ++pings_;
            std::uint64_t length = header[1] & 0x7F;
            if (length >= 126) {
                unsigned char extended[8];
                std::size_t bytes = length == 126 ? 2 : 8;
                asio::read(socket, asio::buffer(extended, bytes), ec);
                if (ec) return;
                length = 0;
                for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
            }
            std::vector<unsigned char> rest(length + ((header[1] & 0x80) ? 4 : 0));
            asio::read(socket, asio::buffer(rest), ec);
            if (ec) return;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<int> pings_{0};
    std::thread thread_;
};

TEST(RpcConnection, PeerThatSendsNoPongIsLeftOnePingPeriodAfterThePing) {
    SilentPeer peer;
    Runtime rt(2);
    RpcOptions options;
    options.ping_interval = 200ms;
    auto conn = open(rt, peer.port(), options);
    ASSERT_TRUE(conn);
    auto waiting = testing::start(rt, conn->call("anything", json::object()));

    testing::run(rt, conn->wait_ended());
    EXPECT_EQ(conn->end_reason(), "no pong within 200ms");
    // The first ping went out at once; the next tick, one period later, ended it.
    EXPECT_EQ(peer.pings(), 1);
    auto lost = testing::result_of(waiting);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind, RpcFailure::Kind::ConnectionLost);
    EXPECT_EQ(lost.error().text, "no pong within 200ms");
}

TEST(RpcConnection, PeerThatAnswersPingsKeepsTheConnection) {
    auto listener = start_listener();
    auto held = std::make_shared<std::atomic<int>>(0);
    listener->route_websocket("/", [held](ServerConnection conn) { return holding_peer(conn, held); });
    Runtime rt(2);
    RpcOptions options;
    options.ping_interval = 100ms;
    auto conn = open(rt, listener->port(), options);
    ASSERT_TRUE(conn);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(conn->ended()) << conn->end_reason();
    auto echoed = testing::run(rt, conn->call("echo", {{"still", true}}));
    ASSERT_TRUE(echoed.has_value()) << echoed.error().text;
    EXPECT_EQ(*echoed, json({{"still", true}}));
}

TEST(RpcConnection, WritersKeepEachClientsBytes) {
    const nlohmann::ordered_json params = {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
    struct Case {
        RpcOptions::Writer writer;
        RpcId id;
        std::string expected;
    };
    const Case cases[] = {
        {RpcOptions::Writer::IntegerSorted, std::int64_t{7},
         R"({"id":7,"jsonrpc":"2.0","method":"m","params":{"a":{"b":3,"y":2},"z":1}})"},
        {RpcOptions::Writer::UuidAsGiven, std::string("u-1"),
         R"({"jsonrpc":"2.0","method":"m","params":{"z":1,"a":{"y":2,"b":3}},"id":"u-1"})"},
        {RpcOptions::Writer::UuidSortedParams, std::string("u-1"),
         R"({"jsonrpc":"2.0","method":"m","params":{"a":{"b":3,"y":2},"z":1},"id":"u-1"})"},
    };
    for (const auto& c : cases) {
        auto text = write_rpc_request(c.writer, c.id, "m", params);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, c.expected);
    }
    // The integer writer replaces invalid UTF-8; the UUID writers refuse it.
    const nlohmann::ordered_json bad = {{"t", std::string("\xff")}};
    EXPECT_TRUE(write_rpc_request(RpcOptions::Writer::IntegerSorted, std::int64_t{1}, "m", bad));
    EXPECT_FALSE(write_rpc_request(RpcOptions::Writer::UuidAsGiven, std::string("u"), "m", bad));

    const std::string uuid = new_uuid_v4();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
    EXPECT_NE(uuid, new_uuid_v4());
}

}  // namespace
}  // namespace zorvan::net
