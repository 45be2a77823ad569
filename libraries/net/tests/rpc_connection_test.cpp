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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zorvan/common/bounded_json.hpp"
#include "zorvan/net/async.hpp"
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

// Polls pred about once a millisecond and gives up after 30 seconds, a limit that only a failing
// test reaches. The predicate is tried before the clock is looked at, so a condition that already
// holds costs no sleep. It runs on the test thread and has to take any lock its data needs.
template <typename P>
bool eventually(P pred) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Starts a listener with default options. Each test adds its route next and only then connects to
// listener->port(), so that the route is in place when the client's upgrade arrives.
std::unique_ptr<Listener> start_listener() {
    auto listener = Listener::start({});
    EXPECT_TRUE(listener.has_value()) << (listener ? "" : listener.error());
    return std::move(listener).value();
}

// Runs the connect task to its end and returns the connection, or null after recording the error
// text. An expectation in a helper does not stop the calling test, which is why the callers assert
// the pointer before they use it.
std::shared_ptr<RpcConnection> open(Runtime& rt, std::uint16_t port, RpcOptions options = {}) {
    auto opened = testing::run(
        rt, RpcConnection::connect("ws://127.0.0.1:" + std::to_string(port) + "/", {},
                                   std::move(options)));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text);
    return opened ? std::move(opened).value() : nullptr;
}

// Connected from a task on strand, as a client whose own task connects and calls.
std::shared_ptr<RpcConnection> open_on(asio::any_io_executor strand, std::uint16_t port,
                                       RpcOptions options = {}) {
    ClientOptions socket_options;
    socket_options.no_delay = true;  // back-to-back frames are not held for an ACK
    auto opened = asio::co_spawn(
        strand,
        testing::wrapped(RpcConnection::connect("ws://127.0.0.1:" + std::to_string(port) + "/",
                                                socket_options, std::move(options))),
        asio::use_future);
    testing::wait_or_abort(opened);
    // The future holds the connect outcome inside an optional, hence the dereference before the
    // outcome itself is looked at.
    auto result = std::move(*opened.get());
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text);
    return result ? std::move(result).value() : nullptr;
}

// Starts a task on the given executor and returns without waiting for it. It is the counterpart of
// testing::start for calls that have to run on the connection's own strand, and gives the same
// kind of future, so testing::result_of reads both.
template <typename T>
std::future<std::optional<T>> start_on(asio::any_io_executor strand, asio::awaitable<T> task) {
    return asio::co_spawn(strand, testing::wrapped(std::move(task)), asio::use_future);
}

// The text of a success reply. The peers pass in the id exactly as they read it from the request,
// number or string, because the connection finds the waiting request by it.
std::string reply_text(const json& id, json result) {
    return json_rpc::serialize(json_rpc::success_reply(id, std::move(result)));
}

// Holds the ids of "hold" requests until a "release" comes, then answers them and the
// release, in that order; "echo" is answered at once with its params.
asio::awaitable<void> holding_peer(ServerConnection conn, std::shared_ptr<std::atomic<int>> held) {
    // This list belongs to one connection's coroutine, while the held counter adds up over the
    // connections that share it. A release therefore answers only requests held on its own
    // connection.
    std::vector<json> waiting;
    for (;;) {
        auto in = co_await conn.read();
        if (in.kind != WsIncoming::Kind::Text) co_return;
        auto request = json_rpc::parse(in.data);
        if (!request) co_return;
        const std::string method = (*request)["method"];
        if (method == "hold") {
            waiting.push_back((*request)["id"]);
            // Raised after the id is stored: a test that sees the count knows that a later release
            // will answer this request.
            ++*held;
            continue;
        }
        if (method == "release") {
            // Pushed ahead of the release's own reply, so that a test which has that reply knows
            // the late ones were read before it.
            for (const auto& id : waiting) conn.push_text(reply_text(id, "late"));
            waiting.clear();
        }
        conn.push_text(reply_text((*request)["id"], (*request)["params"]));
    }
}

// Calls 0, 1 and 2 are answered as 2, 1, 0, and each must still get its own params back, which
// only matching by id can do. The writers are run in turn because one sends numbers as ids and the
// others send strings.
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
        // The handler keeps its own reference to the counter, so the counter's life does not hang
        // on the order in which the test's locals go.
        auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
        // Answers the three requests only once all are in, last first.
        listener->route_websocket("/", [arrived](ServerConnection conn) -> asio::awaitable<void> {
            std::vector<json> requests;
            while (requests.size() < 3) {
                auto in = co_await conn.read();
                if (in.kind != WsIncoming::Kind::Text) co_return;
                requests.push_back(*json_rpc::parse(in.data));
                ++*arrived;
            }
            for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
                json reply = json_rpc::success_reply((*it)["id"], (*it)["params"]);
                reply["id_type"] = (*it)["id"].type_name();
                conn.push_text(json_rpc::serialize(reply));
            }
            (void)co_await conn.read();
        });
        // Locals are destroyed in reverse order: the calls and the connection go first, then the
        // runtime, then the listener, so the client side is gone before its peer.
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
            // At the peer before the next is sent, so the peer's reversal is a real one.
            // (The connection's table is no sign of that: a request enters it before it
            // is queued, and the last one leaves it as soon as its reply is read.)
            ASSERT_TRUE(eventually([&] { return arrived->load() == calls.size(); }));
        }
        for (int i = 0; i < 3; ++i) {
            auto outcome = testing::result_of(calls[static_cast<std::size_t>(i)]);
            ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
            EXPECT_EQ(*outcome, json({{"n", i}}));
        }
        // Read without waiting: the hook has to have run for a reply by the time that reply's call
        // has resumed.
        EXPECT_EQ(hooked->load(), 3);
        EXPECT_EQ(conn->pending_requests(), 0u);
        EXPECT_EQ(conn->unmatched_replies(), 0u);
    }
}

// The peer holds request 41 until the call has given up after 100ms, then answers it. That reply
// must be counted and reported as unmatched, while the connection goes on serving the next call.
TEST(RpcConnection, TimedOutRequestLeavesTheTableAndItsLateReplyIsDropped) {
    auto listener = start_listener();
    auto held = std::make_shared<std::atomic<int>>(0);
    listener->route_websocket("/", [held](ServerConnection conn) { return holding_peer(conn, held); });
    Runtime rt(2);
    RpcOptions options;
    auto unmatched = std::make_shared<std::mutex>();
    auto unmatched_ids = std::make_shared<std::vector<json>>();
    // The hook runs on a runtime thread and the vector is read on the test thread, so both take
    // the mutex.
    options.on_unmatched = [unmatched, unmatched_ids](const json& id) {
        std::lock_guard lock(*unmatched);
        unmatched_ids->push_back(id);
    };
    auto conn = open(rt, listener->port(), options);
    ASSERT_TRUE(conn);

    RpcCallOptions limited;
    limited.timeout = 100ms;
    // An id chosen here, so that the late reply can be recognized by it in unmatched_ids.
    limited.id = RpcId(std::int64_t{41});
    auto slow = testing::run(rt, conn->call("hold", json::object(), limited));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind, RpcFailure::Kind::Timeout);
    // The request must have reached the peer within its 100ms, or there would be no late reply to
    // drop later.
    EXPECT_EQ(held->load(), 1);
    EXPECT_EQ(conn->pending_requests(), 0u);

    // The peer answers the held request before this one, on the same connection.
    auto released = testing::run(rt, conn->call("release", {{"k", "v"}}));
    ASSERT_TRUE(released.has_value()) << released.error().text;
    EXPECT_EQ(*released, json({{"k", "v"}}));
    // No wait is needed: the late reply travelled ahead of the release's, so it has been handled
    // by now.
    EXPECT_EQ(conn->unmatched_replies(), 1u);
    std::lock_guard lock(*unmatched);
    EXPECT_EQ(*unmatched_ids, std::vector<json>{json(41)});
    EXPECT_FALSE(conn->ended());
}

// Three held requests have limits of 1500ms, 30s from the connection and 100ms, sent in that
// order. The last one must fail first and the middle one not at all, so a timer that followed the
// order of sending would be caught.
TEST(RpcConnection, EachRequestTimesOutAtItsOwnLimitWhateverTheOrderTheyWereSent) {
    auto listener = start_listener();
    auto held = std::make_shared<std::atomic<int>>(0);
    listener->route_websocket("/", [held](ServerConnection conn) { return holding_peer(conn, held); });
    Runtime rt(2);
    RpcOptions options;
    options.request_timeout = 30s;
    auto conn = open(rt, listener->port(), options);
    ASSERT_TRUE(conn);

    // The later request has the earlier deadline; the one without a limit of its own
    // has the connection's.
    RpcCallOptions long_limit;
    long_limit.timeout = 1500ms;
    RpcCallOptions short_limit;
    short_limit.timeout = 100ms;
    auto first = testing::start(rt, conn->call("hold", json::object(), long_limit));
    // The long limit is already running before the short one is started, so the earlier deadline
    // really is the one that comes in second.
    ASSERT_TRUE(eventually([&] { return held->load() == 1; }));
    auto unlimited = testing::start(rt, conn->call("hold", json::object()));
    auto second = testing::start(rt, conn->call("hold", json::object(), short_limit));

    auto short_outcome = testing::result_of(second);
    ASSERT_FALSE(short_outcome.has_value());
    EXPECT_EQ(short_outcome.error().kind, RpcFailure::Kind::Timeout);
    // A wait of zero only asks for the state: the future's timeout status means that the first
    // call has no result yet. The 1400ms between the two limits leave room for this check.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(conn->pending_requests(), 2u);

    auto long_outcome = testing::result_of(first);
    ASSERT_FALSE(long_outcome.has_value());
    EXPECT_EQ(long_outcome.error().kind, RpcFailure::Kind::Timeout);
    EXPECT_EQ(conn->pending_requests(), 1u);

    // The last one is still waiting: the peer's answer reaches it.
    auto released = testing::run(rt, conn->call("release", json::object()));
    ASSERT_TRUE(released.has_value()) << released.error().text;
    // The release made the peer answer all three held ids. Two of them have left the table, so
    // only this call receives its answer.
    auto answered = testing::result_of(unlimited);
    ASSERT_TRUE(answered.has_value()) << answered.error().text;
    EXPECT_EQ(*answered, json("late"));
    EXPECT_EQ(conn->pending_requests(), 0u);
}

// Two connections to one listener each hold a request, and the server side of the first is
// dropped. The first call must fail while the second stays in its own table and can still be
// answered, so nothing about the end may be shared between connections.
TEST(RpcConnection, OneConnectionEndingFailsOnlyItsOwnRequests) {
    auto listener = start_listener();
    auto held = std::make_shared<std::atomic<int>>(0);
    listener->route_websocket("/", [held](ServerConnection conn) { return holding_peer(conn, held); });
    Runtime rt(2);
    auto first = open(rt, listener->port());
    ASSERT_TRUE(first);
    // The first client's arrival is awaited before the second connects, because connection(0)
    // below has to be the first client's server side.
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
    // Checked without waiting: when the failed call resumes, its connection already counts as
    // ended and has nothing left in its table.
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

// The peer sends 100 ticks and then the reply. With room for 256 all are kept; with room for 10
// the first ten stay and the later ones are dropped, as n counting up from 0 shows. The test takes
// nothing out before the reply, so a full channel must not hold up the reader, or the reply would
// never arrive.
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
            // Sent last, so the reply serves as the mark that the ticks before it have been read.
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
        // The receiving end can be taken once; a second take yields nothing.
        EXPECT_FALSE(conn->take_notifications().has_value());

        auto subscribed = testing::run(rt, conn->call("subscribe", json::object()));
        ASSERT_TRUE(subscribed.has_value()) << subscribed.error().text;
        // Everything before the reply has been read by the time it is.
        int n = 0;
        // Ends at the first miss, which here means that the channel is empty. Each item must carry
        // the next number, so a gap or a swap fails at the place where it occurs.
        while (auto next = notifications->try_recv()) {
            EXPECT_EQ(next->method, "tick");
            EXPECT_EQ(next->params, json({{"n", n}}));
            ++n;
        }
        EXPECT_EQ(n, c.expected);

        conn->drop();
        // The sending end closes on another thread some time after the drop, so this polls. A miss
        // alone proves nothing, as an empty channel that is still open gives one too; the error
        // has to be Disconnected.
        ASSERT_TRUE(eventually([&] {
            auto next = notifications->try_recv();
            return !next && next.error() == TryRecvError::Disconnected;
        }));
    }
}

// Computes the Sec-WebSocket-Accept value as RFC 6455 defines it: the client's key followed by the
// protocol's fixed GUID, hashed with SHA-1 and written in base64. The key goes in as the text from
// the header and is not decoded first.
std::string accept_key(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char out[64];
    // The 20 digest bytes become 28 characters. EVP_EncodeBlock also writes a terminating zero,
    // which n does not count, so the string is built from n.
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Accepts one connection and completes the WebSocket upgrade by hand.
bool accept_upgraded(tcp::acceptor& acceptor, tcp::socket& socket) {
    // Errors are taken as codes because this runs on a peer's own thread, where an exception that
    // escapes would end the whole process.
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return false;
    asio::streambuf buffer;
    // Bytes read past the blank line would be lost with the buffer. None are expected, since a
    // WebSocket client sends frames only after it has the answer to its upgrade.
    asio::read_until(socket, buffer, "\r\n\r\n", ec);
    if (ec) return false;
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    const std::string field = "Sec-WebSocket-Key: ";
    // The match is exact, letter case and the single space included, so it rests on how the client
    // spells this header. Without a match the upgrade is given up and the socket closes.
    auto at = head.find(field);
    if (at == std::string::npos) return false;
    auto end = head.find("\r\n", at);
    // The value runs from behind the field name to the line end. That line end is always found,
    // because the head was read up to its closing blank line.
    std::string key = head.substr(at + field.size(), end - at - field.size());
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key(key) + "\r\n\r\n";
    asio::write(socket, asio::buffer(answer), ec);
    return !ec;
}

// Reads one client frame (two header bytes, the extended length, the mask, the payload);
// its opcode, or nothing once the client has gone.
std::optional<int> read_client_frame(tcp::socket& socket) {
    boost::system::error_code ec;
    unsigned char header[2];
    asio::read(socket, asio::buffer(header), ec);
    if (ec) return std::nullopt;
    // The low seven bits hold the length itself up to 125. The value 126 says that the next two
    // bytes hold it, and 127 that the next eight do.
    std::uint64_t length = header[1] & 0x7F;
    if (length >= 126) {
        unsigned char extended[8];
        std::size_t bytes = length == 126 ? 2 : 8;
        asio::read(socket, asio::buffer(extended, bytes), ec);
        if (ec) return std::nullopt;
        length = 0;
        // The bytes come with the highest first: 0x01 0x2C gives 1, then 1 * 256 + 44 = 300.
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
    }
    // A set top bit means that a four-byte mask precedes the payload. Both are read only to bring
    // the stream to the start of the next frame; the content is not used and stays masked.
    std::vector<unsigned char> rest(length + ((header[1] & 0x80) ? 4 : 0));
    asio::read(socket, asio::buffer(rest), ec);
    if (ec) return std::nullopt;
    // Drops the top bit, which marks a final frame, and the reserved bits: 0x89 gives 0x9, a ping.
    return header[0] & 0x0F;
}

// A peer that completes the upgrade by hand, then reads frames and never answers a ping.
class SilentPeer {
  public:
    // Port 0 lets the system choose a free port, which port() then reports. The acceptor is
    // listening once it is built, so a client may connect before the thread has come to its
    // accept.
    SilentPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    // Once a client is connected, serve returns only when that client goes, and the join waits for
    // it. The peer must therefore be declared before the runtime and the connection that use it,
    // so that they are destroyed first.
    ~SilentPeer() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int pings() const { return pings_.load(); }

  private:
    void serve() {
        tcp::socket socket(io_);
        if (!accept_upgraded(acceptor_, socket)) return;
        // Frames until the client goes.
        for (;;) {
            auto opcode = read_client_frame(socket);
            if (!opcode) return;
            // 0x9 is the ping opcode. Other frames are read and passed over, so a request sent to
            // this peer never gets a reply.
            if (*opcode == 0x9) ++pings_;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    // Written by the serving thread and read by the test thread.
    std::atomic<int> pings_{0};
    // Assigned in the constructor's body, when the acceptor and the counter that serve uses are
    // already built.
    std::thread thread_;
};

// A peer that sends a close message at once and, once the client has answered it, keeps
// the TCP connection open until released: the client's closing handshake, and with it
// its read and any write, waits for the peer's end of the stream.
class ClosingPeer {
  public:
    ClosingPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    // The release has to come before the join: a thread that is waiting for it would otherwise
    // never return, and the destructor would hang. A test may thus end without calling release
    // itself.
    ~ClosingPeer() {
        release();
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    bool answered() const { return answered_.load(); }
    // Can be called again, as the destructor does after a test has. The flag stays set, so a
    // release that comes before the thread has begun to wait is not lost.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    void serve() {
        tcp::socket socket(io_);
        if (!accept_upgraded(acceptor_, socket)) return;
        boost::system::error_code ec;
        // A final frame with opcode 0x8 and an empty, unmasked payload: a close without a code.
        // The tests therefore expect the plain reason, with no code in it.
        const unsigned char close_frame[] = {0x88, 0x00};
        asio::write(socket, asio::buffer(close_frame), ec);
        if (ec) return;
        for (;;) {
            auto opcode = read_client_frame(socket);
            if (!opcode) return;
            // Frames the client sent before it answered the close, such as a first ping, are
            // passed over until its own close frame comes.
            if (*opcode == 0x8) break;
        }
        // Set once the client's close frame is here, so a test that sees it knows that the client
        // has read this peer's close and is in the closing handshake.
        answered_ = true;
        std::unique_lock lock(mutex_);
        // The predicate covers both a release that has already happened and a spurious wakeup.
        cv_.wait(lock, [this] { return released_; });
        // Ends the TCP stream, which is what the client's closing handshake has been waiting for.
        socket.close(ec);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> answered_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    std::thread thread_;
};

// What on_ending was told, and whether a request waiting then had already resumed.
struct EndRecord {
    // Guards the members below: the hook fills them on a runtime thread while the test sets and
    // reads them.
    std::mutex mutex;
    std::vector<RpcEnd> ends;
    // Points at a local of the test. It is null until a call has been started and is set back to
    // null before that local goes out of scope.
    std::future<std::optional<RpcOutcome>>* waiting = nullptr;
    bool resumed_first = false;
};

// Makes options whose on_ending hook notes each end and, if the test has named a waiting request,
// asks whether its future is ready. The hook shares ownership of the record, so the record lasts
// as long as the options or the connection keep the hook.
RpcOptions recording_ends(const std::shared_ptr<EndRecord>& record) {
    RpcOptions options;
    options.on_ending = [record](const RpcEnd& end) {
        std::lock_guard lock(record->mutex);
        record->ends.push_back(end);
        // A wait of zero seconds only looks. A future that is ready at this point means that the
        // request was failed before the end was told, which is the wrong order.
        if (record->waiting &&
            record->waiting->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            record->resumed_first = true;
        }
    };
    return options;
}

// Ends a connection in four ways, two from each side, while a request is waiting. Each time the
// hook must be called once, with a fitting kind, before the request resumes, and the hook,
// end_reason() and the failed call must all give the same reason.
TEST(RpcConnection, TheEndIsToldByItsCauseBeforeWaitingRequestsFail) {
    struct Case {
        const char* name;
        std::function<void(ServerConnection&, RpcConnection&)> end;
        std::vector<RpcEnd::Kind> kinds;  // any of these
        std::string reason;               // empty: not compared
    };
    using Kind = RpcEnd::Kind;
    // A drop by the peer can show up as the end of the stream or as a failed read, so that row
    // accepts either kind and leaves the reason uncompared.
    const std::vector<Case> cases = {
        {"peer closes", [](ServerConnection& s, RpcConnection&) { s.close_in_background(4000); },
         {Kind::PeerClosed}, "closed by the peer with code 4000"},
        {"peer drops", [](ServerConnection& s, RpcConnection&) { s.drop(); },
         {Kind::StreamEnded, Kind::ReadFailed}, ""},
        {"dropped here", [](ServerConnection&, RpcConnection& c) { c.drop(); }, {Kind::Dropped},
         "dropped"},
        {"closed here", [](ServerConnection&, RpcConnection& c) { c.close(); }, {Kind::Closed},
         "closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = start_listener();
        auto held = std::make_shared<std::atomic<int>>(0);
        listener->route_websocket("/",
                                  [held](ServerConnection conn) { return holding_peer(conn, held); });
        Runtime rt(2);
        auto record = std::make_shared<EndRecord>();
        auto conn = open(rt, listener->port(), recording_ends(record));
        ASSERT_TRUE(conn);
        std::future<std::optional<RpcOutcome>> waiting;
        {
            // Held while the call is started and its future stored, so the hook sees either no
            // pointer or a pointer to a complete future, never one that is being assigned.
            std::lock_guard lock(record->mutex);
            waiting = testing::start(rt, conn->call("hold", json::object()));
            record->waiting = &waiting;
        }
        ASSERT_TRUE(eventually([&] { return held->load() == 1; }));
        auto server_side = listener->connection(0);
        ASSERT_TRUE(server_side.has_value());
        c.end(*server_side, *conn);

        auto lost = testing::result_of(waiting);
        ASSERT_FALSE(lost.has_value());
        EXPECT_EQ(lost.error().kind, RpcFailure::Kind::ConnectionLost);
        // The record is read after the end has been waited for, so a second report made on the way
        // there would show up in the count.
        testing::run(rt, conn->wait_ended());
        std::lock_guard lock(record->mutex);
        ASSERT_EQ(record->ends.size(), 1u);
        const RpcEnd& end = record->ends[0];
        EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), end.kind), c.kinds.end())
            << static_cast<int>(end.kind);
        EXPECT_EQ(end.reason, conn->end_reason());
        EXPECT_EQ(end.reason, lost.error().text);
        if (!c.reason.empty()) {
            EXPECT_EQ(end.reason, c.reason);
        }
        EXPECT_FALSE(record->resumed_first);
        // The hook may keep the record alive past this round, while the future it points at goes
        // with the loop body.
        record->waiting = nullptr;
    }
}

TEST(RpcConnection, AWriteThatFailsOnAClosingSocketLeavesTheCloseToTheReaderWithinTheGrace) {
    // The request's write waits behind the closing handshake and fails as it ends, at
    // the moment the reader learns of the close: which of the two the connection hears
    // first varies from run to run, the end it tells does not. Written by the writer, or
    // by the calling task itself when it runs on the connection's strand.
    for (int run = 0; run < 20; ++run) {
        // Even runs call from the test through the runtime, odd runs from the connection's strand,
        // ten of each.
        const bool on_strand = run % 2 == 1;
        SCOPED_TRACE(run);
        ClosingPeer peer;
        Runtime rt(2);
        auto strand = asio::make_strand(rt.io_context());
        auto record = std::make_shared<EndRecord>();
        RpcOptions options = recording_ends(record);
        // Far longer than the close takes even on a loaded machine, so the end that is told has to
        // come from the reader and not from the grace running out.
        options.write_failure_grace = 30s;
        auto conn = on_strand ? open_on(strand, peer.port(), options) : open(rt, peer.port(), options);
        ASSERT_TRUE(conn);
        // From here on the client is in its closing handshake, so the call made next meets a
        // socket that is already closing.
        ASSERT_TRUE(eventually([&] { return peer.answered(); }));
        auto waiting = on_strand ? start_on(strand, conn->call("m", json::object()))
                                 : testing::start(rt, conn->call("m", json::object()));
        // Gives the request time to get as far as its write. Without the pause, the release could
        // end the connection before there is a write that fails.
        std::this_thread::sleep_for(20ms);
        peer.release();
        auto lost = testing::result_of(waiting);
        ASSERT_FALSE(lost.has_value());
        EXPECT_EQ(lost.error().kind, RpcFailure::Kind::ConnectionLost);
        // The peer's close frame carried no code, so the reason names none.
        EXPECT_EQ(lost.error().text, "closed by the peer");
        std::lock_guard lock(record->mutex);
        ASSERT_EQ(record->ends.size(), 1u);
        EXPECT_EQ(record->ends[0].kind, RpcEnd::Kind::PeerClosed);
    }
}

TEST(RpcConnection, OnceThePeersCloseIsReadPingsEndTheConnectionAsThatClose) {
    // The peer holds its end of the stream open after its close, so the closing handshake
    // never ends by itself; pings meanwhile are neither answered nor can they be sent,
    // without a grace after a failed write. What ended the connection is the peer's close.
    ClosingPeer peer;
    Runtime rt(2);
    auto record = std::make_shared<EndRecord>();
    // The grace after a failed write is left at its default; only the ping interval is set.
    RpcOptions options = recording_ends(record);
    // The peer's close must be read within the first ping's period, also on a loaded
    // machine; a period of 5ms ran out first there.
    options.ping_interval = 250ms;
    auto conn = open(rt, peer.port(), options);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(eventually([&] { return peer.answered(); }));
    // The peer is not released before this returns, so the pings have to bring about the end. If
    // they did not, the wait would not finish.
    testing::run(rt, conn->wait_ended());
    std::lock_guard lock(record->mutex);
    ASSERT_EQ(record->ends.size(), 1u);
    // The failed or unanswered ping is only the occasion. The close was read first, so it is what
    // the end has to be told as.
    EXPECT_EQ(record->ends[0].kind, RpcEnd::Kind::PeerClosed) << record->ends[0].reason;
    EXPECT_EQ(conn->end_reason(), "closed by the peer");
}

// Follows one call and a few pings through the hooks. With notifications turned off, the tick has
// to arrive as raw text at on_unrecognized and not in the channel. The last part ends the
// connection and checks that on_waiting stays silent for a call that is refused.
TEST(RpcConnection, HooksSeeTheFramesBothWaysAndNotificationsCanBeTurnedOff) {
    auto listener = start_listener();
    // Sends a notification before each reply.
    listener->route_websocket("/", [](ServerConnection conn) -> asio::awaitable<void> {
        for (;;) {
            auto in = co_await conn.read();
            if (in.kind != WsIncoming::Kind::Text) co_return;
            auto request = *json_rpc::parse(in.data);
            conn.push_text(R"({"jsonrpc":"2.0","method":"tick","params":{}})");
            conn.push_text(reply_text(request["id"], "ok"));
        }
    });
    Runtime rt(2);
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> texts;
        std::vector<std::string> unrecognized;
        int written_texts = 0;
        int written_pings = 0;
        int pongs = 0;
    };
    auto seen = std::make_shared<Seen>();
    RpcOptions options;
    options.notifications = false;
    options.ping_interval = 250ms;  // a pong must come within one period, also on a loaded machine
    options.on_text = [seen](std::string_view text) {
        std::lock_guard lock(seen->mutex);
        seen->texts.emplace_back(text);
    };
    options.on_unrecognized = [seen](std::string_view text) {
        std::lock_guard lock(seen->mutex);
        seen->unrecognized.emplace_back(text);
    };
    options.on_written = [seen](RpcWritten frame) {
        std::lock_guard lock(seen->mutex);
        // The conditional yields the chosen counter itself and not a copy, so the increment lands
        // in the record.
        ++(frame == RpcWritten::Text ? seen->written_texts : seen->written_pings);
    };
    options.on_control = [seen](ClientControl frame) {
        std::lock_guard lock(seen->mutex);
        if (frame == ClientControl::Pong) ++seen->pongs;
    };
    auto conn = open(rt, listener->port(), options);
    ASSERT_TRUE(conn);
    // The receiving end can be taken even though notifications are off; it just stays empty, as is
    // checked further down.
    auto notifications = conn->take_notifications();
    ASSERT_TRUE(notifications.has_value());

    bool waited = false;
    RpcCallOptions call;
    // The flag is a plain local captured by reference. That works because run returns only once
    // the call has finished, so nothing writes the flag while the test reads it.
    call.on_waiting = [&waited] { waited = true; };
    auto reply = testing::run(rt, conn->call("m", json::object(), call));
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_TRUE(waited);
    // A pong can be read before its ping's write has been reported.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mutex);
        return seen->pongs >= 2 && seen->written_pings >= 2;
    }));
    {
        std::lock_guard lock(seen->mutex);
        // The tick and the reply. Pings and pongs are control frames and do not come through
        // on_text.
        ASSERT_EQ(seen->texts.size(), 2u);
        EXPECT_EQ(seen->texts[0], R"({"jsonrpc":"2.0","method":"tick","params":{}})");
        EXPECT_EQ(json::parse(seen->texts[1])["result"], "ok");
        // The tick is the only text that was neither a reply nor a wanted notification; the reply
        // must not turn up here.
        EXPECT_EQ(seen->unrecognized, std::vector<std::string>{seen->texts[0]});
        EXPECT_EQ(seen->written_texts, 1);
        EXPECT_GE(seen->written_pings, 2);
    }
    EXPECT_FALSE(notifications->try_recv().has_value());

    // A connection that has ended refuses a request before it could wait.
    conn->drop();
    testing::run(rt, conn->wait_ended());
    // Cleared first, so that false at the end means that the second hook was not called.
    waited = false;
    RpcCallOptions refused_call;
    refused_call.on_waiting = [&waited] { waited = true; };
    auto refused = testing::run(rt, conn->call("m", json::object(), refused_call));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, RpcFailure::Kind::ConnectionLost);
    EXPECT_FALSE(waited);
}

// The delivery of one reply is blocked on purpose, and the table shows what happens meanwhile. The
// held call stays in it, the first echo has left it, and two more calls enter it without reaching
// the peer. Ending the connection then has to sort these requests correctly and must not lose the
// reply that is still in delivery.
TEST(RpcConnection, AnAwaitedDeliveryHoldsTheReaderAndWhenTakingTurnsTheWriter) {
    auto listener = start_listener();
    auto held = std::make_shared<std::atomic<int>>(0);
    auto received = std::make_shared<std::atomic<int>>(0);
    listener->route_websocket("/", [held, received](ServerConnection conn) -> asio::awaitable<void> {
        for (;;) {
            auto in = co_await conn.read();
            if (in.kind != WsIncoming::Kind::Text) co_return;
            // Counts each text frame, held ones included, so the held call and the first echo make
            // 2.
            ++*received;
            auto request = *json_rpc::parse(in.data);
            if (request["method"] == "hold") {
                ++*held;
                continue;
            }
            conn.push_text(reply_text(request["id"], request["params"]));
        }
    });
    Runtime rt(2);
    // A full gate: a delivery waits until the test takes the item out.
    auto [gate_tx, gate_rx] = make_channel<int>(1);
    ASSERT_TRUE(gate_tx.try_send(0).has_value());
    auto record = std::make_shared<EndRecord>();
    RpcOptions options = recording_ends(record);
    options.take_turns = true;
    auto delivered = std::make_shared<std::atomic<int>>(0);
    options.await_reply = [gate = gate_tx, delivered](const json&,
                                                      const RpcOutcome&) -> asio::awaitable<void> {
        // The capture is const inside the lambda, so the send goes through a copy, which lives in
        // the coroutine's frame for as long as the send waits.
        auto tx = gate;
        co_await async_send(tx, 1);
        ++*delivered;
    };
    auto conn = open(rt, listener->port(), options);
    ASSERT_TRUE(conn);

    auto held_call = testing::start(rt, conn->call("hold", json::object()));
    ASSERT_TRUE(eventually([&] { return held->load() == 1; }));
    auto echoed = testing::start(rt, conn->call("echo", json("first")));
    ASSERT_TRUE(eventually([&] { return received->load() == 2; }));
    // The reply is in delivery: its request has not resumed, and what is sent meanwhile
    // waits in the queue.
    ASSERT_TRUE(eventually([&] { return conn->pending_requests() == 1; }));
    auto second = testing::start(rt, conn->call("echo", json("second")));
    // Each call's entry in the table is awaited before the next call starts. This fixes the ids:
    // the second echo gets 3 and the third gets 4.
    ASSERT_TRUE(eventually([&] { return conn->pending_requests() == 2; }));
    auto third = testing::start(rt, conn->call("echo", json("third")));
    ASSERT_TRUE(eventually([&] { return conn->pending_requests() == 3; }));
    // Time in which a writer that did not wait its turn would have sent the second echo. The count
    // must stay at 2.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(received->load(), 2);
    EXPECT_EQ(echoed.wait_for(0s), std::future_status::timeout);

    // Ending now fails the three still in the table, oldest first, told apart by whether
    // the writer had taken them; the reply in delivery still reaches its request.
    conn->drop();
    testing::run(rt, conn->wait_ended());
    {
        std::lock_guard lock(record->mutex);
        ASSERT_EQ(record->ends.size(), 1u);
        // Ids count up from 1 in call order. The held call is 1 and had been sent; 3 and 4 were
        // still queued. Id 2 is in neither list, as its reply had arrived and its entry had left
        // the table.
        EXPECT_EQ(record->ends[0].written, std::vector<json>{json(1)});
        EXPECT_EQ(record->ends[0].unwritten, (std::vector<json>{json(3), json(4)}));
    }
    for (auto* lost : {&held_call, &second, &third}) {
        auto outcome = testing::result_of(*lost);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, RpcFailure::Kind::ConnectionLost);
    }
    // The connection has ended, yet this call neither fails nor resumes while its delivery is
    // blocked.
    EXPECT_EQ(echoed.wait_for(0s), std::future_status::timeout);
    // Taking the first item out frees the only slot. The blocked send goes through, the delivery
    // finishes, and the reply reaches its call after the end.
    ASSERT_TRUE(gate_rx.try_recv().has_value());
    auto first = testing::result_of(echoed);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(*first, json("first"));
    EXPECT_EQ(delivered->load(), 1);
}

// With fail_waiting_on_end off, the end of the connection leaves its waiting requests in the
// table. One then fails by its own limit, the other when the test gives up its handle. The peer
// never answers, so a reply cannot be the cause of either.
TEST(RpcConnection, RequestsCanOutliveTheEndUntilTheirTimeLimitOrTheLastHandle) {
    auto listener = start_listener();
    auto held = std::make_shared<std::atomic<int>>(0);
    listener->route_websocket("/", [held](ServerConnection conn) -> asio::awaitable<void> {
        // Counts the connection itself, so held is 1 after the connect and 3 once both requests
        // have arrived.
        ++*held;
        for (;;) {
            auto in = co_await conn.read();
            if (in.kind != WsIncoming::Kind::Text) co_return;
            ++*held;
        }
    });
    Runtime rt(2);
    RpcOptions options;
    options.fail_waiting_on_end = false;
    auto binaries = std::make_shared<std::atomic<int>>(0);
    options.on_binary = [binaries](std::string_view data) {
        if (data == "\x01\x02") ++*binaries;
    };
    auto conn = open(rt, listener->port(), options);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(eventually([&] { return held->load() == 1; }));
    auto server_side = listener->connection(0);
    ASSERT_TRUE(server_side.has_value());
    server_side->push_binary("\x01\x02");
    // Frames that are not text go to on_binary; the comparison in the hook makes sure that the
    // bytes arrive unchanged.
    ASSERT_TRUE(eventually([&] { return binaries->load() == 1; }));

    RpcCallOptions limited;
    limited.timeout = 300ms;
    limited.id = RpcId(std::string("limited"));
    auto timed = testing::start(rt, conn->call("m", json::object(), limited));
    RpcCallOptions unlimited;
    unlimited.id = RpcId(std::string("unlimited"));
    auto open_ended = testing::start(rt, conn->call("m", json::object(), unlimited));
    ASSERT_TRUE(eventually([&] { return held->load() == 3; }));
    auto ids = conn->pending_ids();
    // Sorted because the check is about which ids are waiting and not about the order in which the
    // table gives them.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<json>{json("limited"), json("unlimited")}));

    // The limit of 300ms has been running since the call was made, so the end and the count of two
    // below have to fall within it.
    server_side->drop();
    testing::run(rt, conn->wait_ended());
    // Ended, yet both still wait; a new request is refused.
    EXPECT_EQ(conn->pending_requests(), 2u);
    auto refused = testing::run(rt, conn->call("m", json::object()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, RpcFailure::Kind::ConnectionLost);
    auto timed_out = testing::result_of(timed);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, RpcFailure::Kind::Timeout);
    // The limit of the one request has not touched the other, which has none and goes on waiting
    // on the ended connection.
    EXPECT_EQ(open_ended.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(conn->pending_requests(), 1u);

    // Copied now, because the reason cannot be asked for once the handle is gone.
    const std::string why = conn->end_reason();
    // This is the test's only handle. A request that waits without a limit on an ended connection
    // would otherwise never resume, so giving up the handle has to fail it, with the reason of the
    // end.
    conn.reset();
    auto lost = testing::result_of(open_ended);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind, RpcFailure::Kind::ConnectionLost);
    EXPECT_EQ(lost.error().text, why);
}

// The peer completes the upgrade and then only reads. The call has no limit of its own, so the
// missing pong is what must fail it, and the reason has to name the ping period.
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

// The counterpart to the silent peer: pongs arrive here, so the same check must not end the
// connection. The call at the end shows that it still carries requests as well.
TEST(RpcConnection, PeerThatAnswersPingsKeepsTheConnection) {
    auto listener = start_listener();
    auto held = std::make_shared<std::atomic<int>>(0);
    listener->route_websocket("/", [held](ServerConnection conn) { return holding_peer(conn, held); });
    Runtime rt(2);
    RpcOptions options;
    // Each pong must come within one period, also on a loaded machine.
    options.ping_interval = 250ms;
    auto pongs = std::make_shared<std::atomic<int>>(0);
    options.on_control = [pongs](ClientControl frame) {
        if (frame == ClientControl::Pong) ++*pongs;
    };
    auto conn = open(rt, listener->port(), options);
    ASSERT_TRUE(conn);
    // Past the first ping, each pong was also the one that kept it from ending.
    ASSERT_TRUE(eventually([&] { return pongs->load() >= 4 || conn->ended(); }));
    // The wait above also stops when the connection ends, so a failure is reported here with its
    // reason at once and not after 30 seconds.
    EXPECT_FALSE(conn->ended()) << conn->end_reason();
    auto echoed = testing::run(rt, conn->call("echo", {{"still", true}}));
    ASSERT_TRUE(echoed.has_value()) << echoed.error().text;
    EXPECT_EQ(*echoed, json({{"still", true}}));
}

// Records every text frame in arrival order and answers each request with its params.
struct Recorded {
    // The peer's coroutine adds frames while the test thread counts and reads them.
    std::mutex mutex;
    std::vector<json> frames;
};

asio::awaitable<void> recording_peer(ServerConnection conn, std::shared_ptr<Recorded> recorded) {
    for (;;) {
        auto in = co_await conn.read();
        if (in.kind != WsIncoming::Kind::Text) co_return;
        auto message = json_rpc::parse(in.data);
        if (!message) co_return;
        {
            // Locked in a scope of its own, so the mutex is free again before the reply is pushed
            // and before the coroutine suspends at its next read.
            std::lock_guard lock(recorded->mutex);
            recorded->frames.push_back(*message);
        }
        // Only requests carry an id. The note and raw frames are recorded like the rest but get no
        // answer.
        if (message->contains("id")) conn.push_text(reply_text((*message)["id"], (*message)["params"]));
    }
}

// A call made on the connection's strand may be written by the calling task itself, while notify
// and send_text go through the queue. The peer must still see the frames in the order in which the
// task sent them, so a call that overtakes a queued frame fails the test. Pings and a second
// caller off the strand add traffic in between.
TEST(RpcConnection, CallsFromTheConnectionsOwnStrandKeepTheirOrderBesideQueuedFramesAndPings) {
    auto listener = start_listener();
    auto recorded = std::make_shared<Recorded>();
    listener->route_websocket("/", [recorded](ServerConnection conn) {
        return recording_peer(conn, recorded);
    });
    Runtime rt(2);
    auto strand = asio::make_strand(rt.io_context());
    auto written = std::make_shared<std::atomic<int>>(0);
    auto replies = std::make_shared<std::atomic<int>>(0);
    RpcOptions options;
    // Pings come between the writes (the first at once), and each pong within one
    // period, also on a loaded machine.
    options.ping_interval = 250ms;
    options.on_written = [written](RpcWritten frame) {
        if (frame == RpcWritten::Text) ++*written;
    };
    options.on_reply = [replies](const json&, const RpcOutcome&) { ++*replies; };
    auto conn = open_on(strand, listener->port(), options);
    ASSERT_TRUE(conn);

    // The strand's task mixes calls with frames that go through the queue; another task,
    // off the strand, calls at the same time.
    constexpr int kRounds = 600;
    // The connection comes in as a parameter, which is kept in the coroutine's frame, and the
    // lambda captures nothing. The running coroutine therefore does not depend on the closure.
    auto own = [](std::shared_ptr<RpcConnection> c) -> asio::awaitable<std::string> {
        for (int i = 0; i < kRounds; ++i) {
            // Named: GCC 12 mishandles braced temporaries inside a co_await.
            nlohmann::ordered_json params = nlohmann::ordered_json::object();
            params["own"] = i;
            // Round 0 sends note and echo, round 1 echo alone, round 2 raw and echo, and then the
            // pattern repeats. In two of three rounds a queued frame thus stands directly before a
            // call.
            if (i % 3 == 0 && !co_await c->notify("note", params)) {
                co_return std::string("notify failed");
            }
            std::string raw = R"({"jsonrpc":"2.0","method":"raw","params":{"own":)" +
                              std::to_string(i) + "}}";
            if (i % 3 == 2 && !co_await c->send_text(std::move(raw))) {
                co_return std::string("send_text failed");
            }
            auto outcome = co_await c->call("echo", params);
            if (!outcome) co_return "call " + std::to_string(i) + ": " + outcome.error().text;
            // The outcome holds the key-sorted json type, so the ordered params are converted
            // before the comparison. Waiting for each reply also means that this task has at most
            // one request open at a time.
            if (*outcome != json(params)) co_return "wrong reply " + outcome->dump();
        }
        co_return std::string();
    };
    auto other = [](std::shared_ptr<RpcConnection> c) -> asio::awaitable<std::string> {
        for (int i = 0; i < 50; ++i) {
            nlohmann::ordered_json params = nlohmann::ordered_json::object();
            params["other"] = i;
            auto outcome = co_await c->call("echo", params);
            if (!outcome) co_return outcome.error().text;
            if (*outcome != json(params)) co_return "wrong reply " + outcome->dump();
        }
        co_return std::string();
    };
    auto own_done = start_on(strand, own(conn));
    auto other_done = testing::start(rt, other(conn));
    // Each task returns an empty string when all went well and otherwise the first thing that went
    // wrong, so a failure prints its cause.
    EXPECT_EQ(testing::result_of(own_done), "");
    EXPECT_EQ(testing::result_of(other_done), "");

    // 600 echoes, (600 + 2) / 3 = 200 notes in the rounds 0, 3, 6 and so on, and (600 + 1) / 3 =
    // 200 raw frames in the rounds 2, 5, 8 and so on: 1000 in all. Pings are not text and do not
    // count.
    const int own_frames = kRounds + (kRounds + 2) / 3 + (kRounds + 1) / 3;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(recorded->mutex);
        return recorded->frames.size() == static_cast<std::size_t>(own_frames + 50);
    }));
    std::vector<std::string> expected;
    for (int i = 0; i < kRounds; ++i) {
        if (i % 3 == 0) expected.push_back("note " + std::to_string(i));
        if (i % 3 == 2) expected.push_back("raw " + std::to_string(i));
        expected.push_back("echo " + std::to_string(i));
    }
    std::vector<std::string> seen;
    std::vector<json> other_ids;
    {
        std::lock_guard lock(recorded->mutex);
        for (const auto& frame : recorded->frames) {
            const auto& params = frame["params"];
            // Only the order within one task is fixed. How the two tasks' frames interleave is
            // open, so they are separated by the key in their params and checked one by one.
            if (params.contains("own")) {
                seen.push_back(frame["method"].get<std::string>() + " " +
                               std::to_string(params["own"].get<int>()));
            } else {
                other_ids.push_back(params["other"]);
            }
        }
    }
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(other_ids.size(), 50u);
    // The other task waits for each reply before it sends again, so its numbers must arrive in
    // order too.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(other_ids[static_cast<std::size_t>(i)], json(i));
    // Each text frame must have been reported once, whether the writer or the calling task wrote
    // it: 1000 + 50.
    EXPECT_EQ(written->load(), own_frames + 50);
    // Only calls have replies: 600 + 50. Notes and raw frames must not count here.
    EXPECT_EQ(replies->load(), kRounds + 50);
    EXPECT_EQ(conn->pending_requests(), 0u);
    EXPECT_EQ(conn->unmatched_replies(), 0u);
    EXPECT_FALSE(conn->ended()) << conn->end_reason();
}

// Repeats the timeout and the lost connection for calls made on the connection's strand, where the
// calling task may write the request itself. What the caller and the hooks see has to be the same
// as for calls from outside.
TEST(RpcConnection, ARequestFromTheConnectionsOwnStrandTimesOutOrFailsWithItsConnection) {
    // Timed out: out of the table, its late reply dropped, the next call answered.
    {
        auto listener = start_listener();
        auto held = std::make_shared<std::atomic<int>>(0);
        listener->route_websocket("/", [held](ServerConnection conn) { return holding_peer(conn, held); });
        Runtime rt(2);
        auto strand = asio::make_strand(rt.io_context());
        auto conn = open_on(strand, listener->port());
        ASSERT_TRUE(conn);
        RpcCallOptions limited;
        limited.timeout = 100ms;
        auto slow = start_on(strand, conn->call("hold", json::object(), limited));
        auto timed_out = testing::result_of(slow);
        ASSERT_FALSE(timed_out.has_value());
        EXPECT_EQ(timed_out.error().kind, RpcFailure::Kind::Timeout);
        EXPECT_EQ(conn->pending_requests(), 0u);
        auto release = start_on(strand, conn->call("release", {{"k", "v"}}));
        auto released = testing::result_of(release);
        ASSERT_TRUE(released.has_value()) << released.error().text;
        EXPECT_EQ(*released, json({{"k", "v"}}));
        // The held request's late answer must be counted once and must not disturb the call that
        // was made after it.
        ASSERT_TRUE(eventually([&] { return conn->unmatched_replies() == 1; }));
    }
    // The connection ends: the end is told before the request fails with its reason.
    {
        auto listener = start_listener();
        auto held = std::make_shared<std::atomic<int>>(0);
        listener->route_websocket("/", [held](ServerConnection conn) { return holding_peer(conn, held); });
        Runtime rt(2);
        auto strand = asio::make_strand(rt.io_context());
        auto record = std::make_shared<EndRecord>();
        auto conn = open_on(strand, listener->port(), recording_ends(record));
        ASSERT_TRUE(conn);
        std::future<std::optional<RpcOutcome>> waiting;
        {
            // As with calls from outside, the hook must not see the future while it is being
            // assigned. start_on does not wait for the call, so holding the lock here cannot block
            // on it.
            std::lock_guard lock(record->mutex);
            waiting = start_on(strand, conn->call("hold", json::object()));
            record->waiting = &waiting;
        }
        ASSERT_TRUE(eventually([&] { return held->load() == 1; }));
        auto server_side = listener->connection(0);
        ASSERT_TRUE(server_side.has_value());
        server_side->close_in_background(4000);
        auto lost = testing::result_of(waiting);
        ASSERT_FALSE(lost.has_value());
        EXPECT_EQ(lost.error().kind, RpcFailure::Kind::ConnectionLost);
        EXPECT_EQ(lost.error().text, "closed by the peer with code 4000");
        testing::run(rt, conn->wait_ended());
        std::lock_guard lock(record->mutex);
        ASSERT_EQ(record->ends.size(), 1u);
        // The call got the first id, 1, and the peer has counted it as held, so it must be listed
        // among the written requests.
        EXPECT_EQ(record->ends[0].written, std::vector<json>{json(1)});
        EXPECT_FALSE(record->resumed_first);
        record->waiting = nullptr;
    }
}

// Runs two readers over the same texts. They have to agree on accepting or refusing each one and,
// when they accept, on the value. No expected result is written down, since the json_rpc reader is
// the measure.
TEST(RpcConnection, TheConnectionsStrictReaderReadsAsTheJsonRpcOne) {
    const char* texts[] = {
        R"({"jsonrpc":"2.0","id":"1","result":1})",
        R"({"jsonrpc":"2.0","id":"1","id":"2","result":1})",
        R"({"id":1,"\u0069d":2,"result":1})",
        R"({"jsonrpc":"2.0","id":"1","error":{"code":1,"code":2,"message":"m"}})",
        R"({"id":1,"error":{"data":{"x":1},"code":1,"code":2}})",
        R"({"id":1,"error":{"data":{"x":1,"x":2},"code":1}})",
        R"({"id":1,"error":[{"a":1,"a":2}]})",
        R"({"error":{"code":1},"x":{"code":1,"code":2}})",
        R"({"result":{"error":1},"error":{"code":1,"message":"m"}})",
        R"({"result":{"a":1,"a":2},"id":3})",
        R"([{"a":1,"a":2}])",
        R"([{"error":{"a":1,"a":2}}])",
        R"({"a":{"b":{"c":[1,{"d":null}]}},"e":[true,false,-1,1.5e3,18446744073709551615]})",
        R"("text")",
        "  {\"id\":1}  ",
        "",
        "{",
        "1 2",
        R"({"id":1} trailing)",
        R"({"id":1e400})",
        R"({"id":1,})",
        "not json at all",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto fast = read_rejecting_duplicates(text);
        auto reference = json_rpc::parse_rejecting_duplicates(text);
        // An assertion, because the values are read below only when both readers have one.
        ASSERT_EQ(fast.has_value(), reference.has_value());
        if (fast) {
            EXPECT_EQ(*fast, *reference);
        }
    }
}

// Frames that the connection takes neither as replies nor as notifications must reach
// on_unrecognized_value in order, with their exact text. The value handed over must be what
// parse_json_bounded makes of that text, or null where it reads nothing.
TEST(RpcConnection, TheValueHookGetsEachOtherFrameAsThePlainBoundedReaderReadsIt) {
    // Whether this depth is within the bound is not stated here; parse_json_bounded decides it for
    // the comparison below.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Neither replies nor notifications, each as the hook is to get it.
    const std::vector<std::string> frames = {
        R"({"jsonrpc":"2.0","method":"tick","params":{"n":1}})",
        R"({"jsonrpc":"2.0","method":"a","method":"b","params":[1]})",
        R"({"jsonrpc":"2.0","id":"x","id":"y","result":1})",
        R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"code":2,"message":"m"}})",
        R"({"a":1,"a":2,"b":)" + deep + "}",
        "not json at all",
        R"({"jsonrpc":"2.0","result":2})",
    };
    auto listener = start_listener();
    // Sends every frame above ahead of the reply to each request.
    listener->route_websocket("/", [frames](ServerConnection conn) -> asio::awaitable<void> {
        for (;;) {
            auto in = co_await conn.read();
            if (in.kind != WsIncoming::Kind::Text) co_return;
            auto request = *json_rpc::parse(in.data);
            for (const auto& frame : frames) conn.push_text(frame);
            conn.push_text(reply_text(request["id"], "ok"));
        }
    });
    struct Seen {
        std::mutex mutex;
        // The text of each frame with the value the hook was given; an empty optional stands for a
        // null pointer.
        std::vector<std::pair<std::string, std::optional<json>>> frames;
        int plain_hook_calls = 0;
    };
    auto seen = std::make_shared<Seen>();
    Runtime rt(2);
    RpcOptions options;
    options.writer = RpcOptions::Writer::UuidSortedParams;
    // Makes the connection refuse a reply that repeats a key, so such frames go to the hook. The
    // hook must still get the value as the plain reader gives it, although that reader is not the
    // strict one.
    options.reject_duplicate_keys = true;
    options.notifications = false;
    options.on_unrecognized_value = [seen](std::string_view text, json* value) {
        std::lock_guard lock(seen->mutex);
        std::optional<json> taken;
        // The pointer is to a json that may be changed, so the hook can move the value out and
        // need not copy it.
        if (value != nullptr) taken = std::move(*value);
        seen->frames.emplace_back(std::string(text), std::move(taken));
    };
    // Set beside the value hook to show that only one of the two is called; this one must stay
    // silent.
    options.on_unrecognized = [seen](std::string_view) {
        std::lock_guard lock(seen->mutex);
        ++seen->plain_hook_calls;
    };
    auto conn = open(rt, listener->port(), options);
    ASSERT_TRUE(conn);

    auto reply = testing::run(rt, conn->call("m", json::object()));
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(*reply, "ok");
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->plain_hook_calls, 0);
    // No wait is needed for the seven frames: they were pushed ahead of the reply, which has
    // already been received.
    ASSERT_EQ(seen->frames.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(frames[i]);
        EXPECT_EQ(seen->frames[i].first, frames[i]);
        auto plain = parse_json_bounded(frames[i]);
        ASSERT_EQ(seen->frames[i].second.has_value(), plain.has_value());
        if (plain) {
            EXPECT_EQ(*seen->frames[i].second, *plain);
        }
    }
    // The duplicates were refused as replies: nothing matched or went unmatched.
    EXPECT_EQ(conn->unmatched_replies(), 0u);
    EXPECT_FALSE(conn->ended());
}

// A reply nested 200,000 levels deep must be turned down without harm to the connection: its own
// call fails with a parse error, and the next call works. This is run with the plain and with the
// duplicate-refusing options, as both have to keep to the bound.
TEST(RpcConnection, AReplyNestedPastTheBoundFailsItsRequestAndTheConnectionGoesOn) {
    struct Case {
        RpcOptions::Writer writer;
        bool reject_duplicate_keys;
    };
    const Case cases[] = {{RpcOptions::Writer::IntegerSorted, false},
                          {RpcOptions::Writer::UuidSortedParams, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reject_duplicate_keys ? "duplicates refused" : "plain");
        auto listener = start_listener();
        // "deep" gets a notification and then a reply, each 200,000 levels deep; anything
        // else its params back.
        listener->route_websocket("/", [](ServerConnection conn) -> asio::awaitable<void> {
            // Built as text, so the peer needs no json value of this depth. A reader that called
            // itself once per level could run out of stack on it.
            const std::string deep = std::string(200000, '[') + std::string(200000, ']');
            for (;;) {
                auto in = co_await conn.read();
                if (in.kind != WsIncoming::Kind::Text) co_return;
                auto request = *json_rpc::parse(in.data);
                if (request["method"] == "deep") {
                    conn.push_text(R"({"jsonrpc":"2.0","method":"n","params":)" + deep + "}");
                    // The id is written back through dump(), which keeps it a number or a quoted
                    // string, whichever the writer had sent.
                    conn.push_text(R"({"jsonrpc":"2.0","id":)" + request["id"].dump() +
                                   R"(,"result":)" + deep + "}");
                    continue;
                }
                conn.push_text(reply_text(request["id"], request["params"]));
            }
        });
        Runtime rt(2);
        RpcOptions options;
        options.writer = c.writer;
        options.reject_duplicate_keys = c.reject_duplicate_keys;
        auto conn = open(rt, listener->port(), options);
        ASSERT_TRUE(conn);
        auto notifications = conn->take_notifications();
        ASSERT_TRUE(notifications.has_value());

        auto deep = testing::run(rt, conn->call("deep", json::object()));
        ASSERT_FALSE(deep.has_value());
        // The call is failed at once and not left to wait, so the id has to be found even though
        // the reply as a whole is not accepted.
        EXPECT_EQ(deep.error().kind, RpcFailure::Kind::RpcError);
        EXPECT_EQ(deep.error().code, json_rpc::kParseError);
        EXPECT_EQ(deep.error().text, kTooDeepReply);
        // The reply did belong to a waiting request, so it must not be counted as unmatched
        // either.
        EXPECT_EQ(conn->unmatched_replies(), 0u);

        auto echo = testing::run(rt, conn->call("echo", json{{"a", 1}}));
        ASSERT_TRUE(echo.has_value()) << echo.error().text;
        EXPECT_EQ(*echo, json({{"a", 1}}));
        EXPECT_FALSE(conn->ended());
        // The deep notification came first and was dropped.
        EXPECT_FALSE(notifications->try_recv().has_value());
    }
}

// Pins the exact text each writer produces, down to the order of the keys, and then holds the
// integer writer against json_rpc::write_request on values that are hard to write. The end covers
// invalid UTF-8 and the form of the generated ids.
TEST(RpcConnection, WritersKeepEachClientsBytes) {
    // Keys are out of order on both levels, z before a and y before b, so a writer that sorts only
    // the outer level is caught. The integer writer sorts the envelope as well, which puts id
    // first; the two UUID writers keep it in place with id last.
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
    // The integer writer's text is the sorted serializer's, whatever the params hold.
    const nlohmann::ordered_json tricky[] = {
        nlohmann::ordered_json::object(),
        nlohmann::ordered_json::array(),
        nlohmann::ordered_json(),
        {{"b", {1, -2, 3.25, 1e300, nullptr, true}}, {"a", {{"z", "q\"uote\\"}, {"", "e"}}}},
        {{"ctl", std::string("\x01\t\n\x7f")}, {"utf8", "\xc3\xa9\xe2\x82\xac"},
         {"bad", std::string("a\xff\xc3")}, {"\xff\x80", 0}},
        {{"B", 1}, {"a", 2}, {"_", 3}, {"aa", {{"y", {{"x", {}}}}}}, {"\x7f", 4}},
        {{"arr", {nlohmann::ordered_json::object(), {{"k", 1}, {"j", 2}}, {1, {2, {3}}}}}},
        {{"n", std::numeric_limits<std::int64_t>::min()}, {"u", std::numeric_limits<std::uint64_t>::max()},
         {"f", -0.0}, {"g", 0.1}},
    };
    for (const auto& p : tricky) {
        // Some rows hold invalid UTF-8, for which a plain dump() throws, so the trace text is made
        // with replacement characters.
        SCOPED_TRACE(p.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        // Zero, a negative number and 2 to the power of 40, which does not fit in 32 bits.
        for (std::int64_t id : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1} << 40}) {
            // The last method name holds a quote, a newline and a byte that is not valid UTF-8, so
            // the name needs the same escaping and replacing as the params do.
            for (std::string_view method : {"m", "tools/call", "q\"\n\xff"}) {
                auto text = write_rpc_request(RpcOptions::Writer::IntegerSorted, id, method, p);
                ASSERT_TRUE(text.has_value()) << text.error();
                // Converting to json sorts the keys at every level, so the text on the right is
                // that of the ordinary sorted serializer.
                EXPECT_EQ(*text, json_rpc::write_request(id, method, json(p)));
            }
        }
    }

    // The integer writer replaces invalid UTF-8; the UUID writers refuse it.
    const nlohmann::ordered_json bad = {{"t", std::string("\xff")}};
    EXPECT_TRUE(write_rpc_request(RpcOptions::Writer::IntegerSorted, std::int64_t{1}, "m", bad));
    // The refusal comes back as an error value and not as an exception.
    EXPECT_FALSE(write_rpc_request(RpcOptions::Writer::UuidAsGiven, std::string("u"), "m", bad));

    // 32 hex digits and four hyphens make 36 characters. Index 14 is the version digit, 4 for a
    // random UUID, and index 19 holds the variant, which limits it to 8, 9, a or b. The search
    // string also fixes lower case there.
    const std::string uuid = new_uuid_v4();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
    EXPECT_NE(uuid, new_uuid_v4());
}

}  // namespace
}  // namespace zorvan::net
