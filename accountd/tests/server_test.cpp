// The WebSocket JSON-RPC front: request handling on its own, then the listener and
// connections over real loopback sockets with the net library's client, or by hand
// where a test needs bytes that client does not send.

#include "server/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_provider.hpp"
#include "blocking_pool.hpp"
#include "test_support.hpp"
#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/net/testing/client_frame.hpp"
#include "zorvan/rpc_client/test_support.hpp"
#include "zorvan/testing/sanitizer_symbols.hpp"

namespace accountd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using zorvan::net::testing::client_frame;
using zorvan::net::testing::run;
using zorvan::rpc_client::testing::HeldPort;
using zorvan::rpc_client::testing::LogCapture;
using zorvan::rpc_client::testing::wait_until;
using Level = spdlog::level::level_enum;

// Upper bound for one blocking step of a test client. The waits end as soon as the awaited event
// happens, so a passing test does not sit it out. Time checks in the tests must stay below it, or
// a wait that merely ran out could pass for an answer.
constexpr auto kClientWait = std::chrono::seconds(30);

// Runs the client's own io_context until the started operation completes; one that
// does not complete in time is cancelled by closing the socket, and reads as timed_out.
template <typename Start>
error_code await_operation(asio::io_context& io, tcp::socket& socket, Start start) {
    // The completion handler writes here by reference, so this function must not return while the
    // operation can still complete. Starting merely queues work; nothing runs until run_for below.
    std::optional<error_code> result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    // An io_context that has run out of work is stopped, and a later run would return at once.
    // Since the same context serves one operation after another, it is restarted before each run.
    io.restart();
    io.run_for(kClientWait);
    if (!result) {
        // Closing the socket cancels the pending operation, and the second run lets its handler
        // finish while result still exists. The handler then stores a cancellation error, which is
        // dropped in favour of timed_out so that callers can tell a timeout from an error of the
        // connection.
        error_code ignored;
        socket.close(ignored);
        io.restart();
        io.run();
        return asio::error::timed_out;
    }
    return *result;
}

// A manager over a fresh store; no capability client, which health.check and the
// failures before any access check do not need.
struct ManagerHarness {
    // The store is opened inside dir, and the same store and pool go to both the auth provider and
    // the manager. The Argon2 costs come from the test settings, which all three fields must
    // follow together. The null argument is the capability client.
    explicit ManagerHarness(ServerConfig limits = {}) {
        UserManagerConfig config;
        config.server = std::move(limits);
        config.auth.argon2_memory_kib = testing::test_argon2().memory_kib;
        config.auth.argon2_passes = testing::test_argon2().passes;
        config.auth.argon2_lanes = testing::test_argon2().lanes;
        blocking = std::make_shared<BlockingPool>(2);
        auto store = testing::open_test_store(dir);
        manager = UserManager{config, store, create_auth_provider(config.auth, store, blocking),
                              nullptr, blocking};
    }
    // The destructor's body runs before the members are destroyed, so the pool is shut down while
    // the manager and the directory with the database still exist.
    ~ManagerHarness() { blocking->shutdown(); }

    // Declared first and therefore destroyed last: the manager, which holds the store, goes before
    // the directory that the database lies in.
    testing::TempDir dir;
    std::shared_ptr<BlockingPool> blocking;
    UserManager manager;
};

// Takes one request text through the handler to its reply text with no socket involved, blocking
// the test thread until the coroutine has finished.
std::string answer(const ManagerHarness& harness, const std::string& request) {
    return testing::run_sync(server::handle_message(request, harness.manager));
}

// ---------------------------------------------------------------------------------------
// Request handling

struct MessageCase {
    const char* name;
    std::string request;
    // Empty when the exact reply is not fixed; the loop in the test then checks the code, the
    // start of the message and the id instead.
    std::string reply;
};

// The opening part of the reply to the unknown method x. It stops after the comma behind the error
// object, so that a case just adds the id it expects and the version member.
const std::string kUnknownX =
    R"({"error":{"code":-32009,"message":"Invalid input: Unknown method: x"},)";

// Method x does not exist, so the cases that use it reach the method lookup and show how the id is
// echoed, whatever its JSON type. Object members come back sorted: an id holding b before a
// returns with a first. A version other than 2.0, or none, makes no difference, whereas a method
// that is not a string counts as missing.
TEST(HandleMessage, AnswersEachRequestShape) {
    ManagerHarness harness;
    const std::vector<MessageCase> cases = {
        {"no id", R"({"jsonrpc":"2.0","method":"x"})", kUnknownX + R"("id":null,"jsonrpc":"2.0"})"},
        {"string id", R"({"jsonrpc":"2.0","id":"abc","method":"x"})",
         kUnknownX + R"("id":"abc","jsonrpc":"2.0"})"},
        {"number id", R"({"jsonrpc":"2.0","id":-7.5,"method":"x"})",
         kUnknownX + R"("id":-7.5,"jsonrpc":"2.0"})"},
        {"object id", R"({"jsonrpc":"2.0","id":{"z":[1,{"b":2,"a":1}]},"method":"x"})",
         kUnknownX + R"("id":{"z":[1,{"a":1,"b":2}]},"jsonrpc":"2.0"})"},
        {"null id", R"({"jsonrpc":"2.0","id":null,"method":"x"})",
         kUnknownX + R"("id":null,"jsonrpc":"2.0"})"},
        {"no jsonrpc", R"({"id":1,"method":"x"})", kUnknownX + R"("id":1,"jsonrpc":"2.0"})"},
        {"other jsonrpc", R"({"jsonrpc":"1.0","id":1,"method":"x"})",
         kUnknownX + R"("id":1,"jsonrpc":"2.0"})"},
        {"method case differs", R"({"id":1,"method":"Health.check"})",
         R"({"error":{"code":-32009,"message":"Invalid input: Unknown method: Health.check"},)"
         R"("id":1,"jsonrpc":"2.0"})"},
        {"method number", R"({"id":3,"method":5})",
         R"({"error":{"code":-32600,"message":"Missing method field"},"id":3,"jsonrpc":"2.0"})"},
        {"method null", R"({"id":"m","method":null})",
         R"({"error":{"code":-32600,"message":"Missing method field"},"id":"m","jsonrpc":"2.0"})"},
        {"method missing", R"({"id":[1],"params":{}})",
         R"({"error":{"code":-32600,"message":"Missing method field"},"id":[1],"jsonrpc":"2.0"})"},
        {"array payload", R"([{"id":1,"method":"x"}])",
         R"({"error":{"code":-32600,"message":"Missing method field"},"id":null,"jsonrpc":"2.0"})"},
        {"number payload", "42",
         R"({"error":{"code":-32600,"message":"Missing method field"},"id":null,"jsonrpc":"2.0"})"},
        {"string payload", R"("health.check")",
         R"({"error":{"code":-32600,"message":"Missing method field"},"id":null,"jsonrpc":"2.0"})"},
        {"health without params", R"({"id":9,"method":"health.check"})",
         R"({"id":9,"jsonrpc":"2.0","result":{"auth_provider":"local","status":"ok","user_count":0}})"},
        {"health with params", R"({"id":9,"method":"health.check","params":[1,2]})",
         R"({"id":9,"jsonrpc":"2.0","result":{"auth_provider":"local","status":"ok","user_count":0}})"},
        {"params not decodable", R"({"id":4,"method":"user.login"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = answer(harness, c.request);
        // Just the user.login request without params lands here: the method is known, but its
        // parameters cannot be decoded.
        if (c.reply.empty()) {
            // The record reader's wording is its own; the code and prefix are fixed.
            auto parsed = nlohmann::json::parse(reply);
            EXPECT_EQ(parsed["error"]["code"], -32013);
            // Calling rfind with position 0 can match nowhere but at the start, which makes this a
            // prefix test. The same idiom is used throughout these tests.
            EXPECT_EQ(
                parsed["error"]["message"].get<std::string>().rfind("Serialization error: ", 0),
                0u);
            EXPECT_EQ(parsed["id"], 4);
        } else {
            EXPECT_EQ(reply, c.reply);
        }
    }
}

TEST(HandleMessage, TextThatIsNotJsonIsAParseError) {
    ManagerHarness harness;
    // In turn: no JSON at all, an object cut off, empty text, a complete object with something
    // behind it, and a trailing comma. The fourth shows that a valid beginning is not enough,
    // although an id could have been read from it.
    for (const std::string text : {"not json", "{\"id\":1,", "", "{\"id\":1} trailing", "[1,]"}) {
        SCOPED_TRACE(text);
        const std::string reply = answer(harness, text);
        auto parsed = nlohmann::json::parse(reply);
        EXPECT_EQ(parsed["error"]["code"], -32700);
        const std::string message = parsed["error"]["message"];
        EXPECT_EQ(message.rfind("Parse error: ", 0), 0u) << message;
        // The parser's own explanation must follow the prefix; its wording is left open.
        EXPECT_GT(message.size(), std::string("Parse error: ").size());
        EXPECT_TRUE(parsed["id"].is_null());
        // Parsing the reply hides the order of its members, so the raw text is checked at both
        // ends too.
        EXPECT_EQ(reply.rfind(R"({"error":{"code":-32700,"message":"Parse error: )", 0), 0u);
        EXPECT_NE(reply.find(R"("},"id":null,"jsonrpc":"2.0"})"), std::string::npos);
    }
}

TEST(HandleMessage, NestingIsBounded) {
    ManagerHarness harness;
    // For 128 levels this puts 127 arrays inside the request object, giving 127 opening and 127
    // closing brackets as the id.
    auto nested_id = [](std::size_t levels) {  // levels counts the request object too
        const std::size_t arrays = levels - 1;
        return R"({"method":"x","id":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    // At exactly 128 levels the text is still parsed, so the failure is the unknown method's
    // -32009 and not a parse error.
    const std::string at_limit = answer(harness, nested_id(128));
    EXPECT_EQ(nlohmann::json::parse(at_limit)["error"]["code"], -32009) << at_limit;
    // One level too many and a million levels must get the same reply. The large case matters
    // because code that recursed once per level could exhaust the stack. The id is null since it
    // belongs to a text that was refused.
    for (std::size_t levels : {129u, 1'000'000u}) {
        SCOPED_TRACE(levels);
        const std::string reply = answer(harness, nested_id(levels));
        EXPECT_EQ(reply, R"({"error":{"code":-32700,"message":"Parse error: nesting exceeds the )"
                         R"(limit of 128 levels"},"id":null,"jsonrpc":"2.0"})");
    }
}

TEST(HandleMessage, EveryStorageErrorAnsweredIsLogged) {
    ManagerHarness harness;
    {
        // The tables go behind the store's back, so that every call into it fails.
        auto raw = sqlite::Connection::open(harness.dir.file("users.db"));
        ASSERT_TRUE(raw.has_value());
        // The database is encrypted, so this second connection needs the key before its first
        // statement. Without it the DROP could not read the schema.
        SqlCipherInit init(testing::kTestKey);
        ASSERT_TRUE(init.on_acquire(*raw).has_value());
        ASSERT_TRUE(raw->execute_batch("DROP TABLE sessions; DROP TABLE users;").has_value());
    }
    // Capturing starts after the tables are gone, so nothing logged while the store was being set
    // up is in the capture.
    LogCapture log("accountd::server");
    const struct {
        std::string request;
        std::string logged;  // empty: no error line
    } cases[] = {
        {R"({"id":1,"method":"user.register",)"
         R"("params":{"username":"a","password":"secret-password"}})",
         "Request user.register failed: Storage error: no such table: users"},
        {R"({"id":2,"method":"user.logout","params":{"session_token":"t"}})",
         "Request user.logout failed: Storage error: no such table: sessions"},
        {R"({"id":3,"method":"user.login",)"
         R"("params":{"username":"a","password":"secret-password"}})",
         "Request user.login failed: Storage error: no such table: users"},
        {R"({"id":4,"method":"x"})", ""},
    };
    for (const auto& [request, logged] : cases) {
        SCOPED_TRACE(request);
        // The capture grows over all cases. Remembering its length beforehand lets the loop look
        // at just the lines that this request added.
        const auto before = log.lines().size();
        const auto reply = nlohmann::json::parse(answer(harness, request));
        std::vector<std::string> errors;
        const auto lines = log.lines();
        for (std::size_t i = before; i < lines.size(); ++i) {
            if (lines[i].level == Level::err) errors.push_back(lines[i].text);
        }
        if (logged.empty()) {
            // An unknown method is a caller's mistake and no storage failure: it is answered with
            // an error but leaves no error line.
            EXPECT_EQ(errors, std::vector<std::string>{});
        } else {
            EXPECT_EQ(reply["error"]["code"], -32010);
            // Comparing the whole vector demands exactly one error line, so a failure logged at
            // two levels of the code would be noticed as well.
            EXPECT_EQ(errors, std::vector<std::string>{logged});
        }
    }
}

// ---------------------------------------------------------------------------------------
// The listener over loopback

// The server on its own runtime, listening on an ephemeral loopback port. A server task
// that ends, by an error or an exception, is reported as a failure.
class ServerHarness {
  public:
    // before_start runs once the manager and its store are there, right before the server
    // task starts.
    explicit ServerHarness(ServerConfig limits = {}, std::string address = "127.0.0.1:0",
                           const std::function<void()>& before_start = {})
        : managed(std::move(limits)), runtime(4) {
        // Both callbacks hold their own shared pointer to the state and do not refer to the
        // harness. One that runs late, while the harness is being torn down, still finds the mutex
        // and the condition variable alive.
        auto state = state_;
        std::function<void(const tcp::endpoint&)> on_listening = [state](const tcp::endpoint& e) {
            std::lock_guard lock(state->mutex);
            state->endpoint = e;
            state->changed.notify_all();
        };
        // By now the manager, the store and the runtime exist, so what the hook changes, such as
        // the number of free descriptors, affects the start of the server and not the setup of the
        // harness.
        if (before_start) before_start();
        asio::co_spawn(
            runtime.io_context(),
            server::start_listening(std::move(address), managed.manager, std::move(on_listening)),
            [state](std::exception_ptr exception, zorvan::Result<void, UserError> result) {
                // Runs on a runtime thread when the server task ends, hence the lock. The
                // exception is looked at first, because with an exception the result carries no
                // meaning. If the task ended without an error, ended is set and failure stays
                // empty.
                std::lock_guard lock(state->mutex);
                state->ended = true;
                if (exception) {
                    // An exception_ptr cannot be read directly; throwing it again is the way to
                    // get at its text.
                    try {
                        std::rethrow_exception(exception);
                    } catch (const std::exception& e) {
                        state->failure = std::string("exception: ") + e.what();
                    } catch (...) {
                        state->failure = "exception";
                    }
                } else if (!result) {
                    state->failure = result.error().to_string();
                }
                state->changed.notify_all();
            });
        std::unique_lock lock(state->mutex);
        // Waits for whichever comes first, the listening callback or the end of the task. A failed
        // bind therefore counts as ready too and does not fail the test here, which lets tests of
        // bad addresses use this harness. Tests that need a server have to check listening() or
        // connect.
        const bool ready = state->changed.wait_for(
            lock, kClientWait, [&] { return state->endpoint.has_value() || state->ended; });
        EXPECT_TRUE(ready);
    }
    // Shuts the pool down while the runtime is still there. The destructor of ManagerHarness calls
    // shutdown again afterwards, so that call has to tolerate being repeated.
    ~ServerHarness() { managed.blocking->shutdown(); }

    bool listening() const {
        std::lock_guard lock(state_->mutex);
        // The endpoint is not cleared when the task ends, so this says that the server got as far
        // as listening, not that it still runs. Use failure() for the latter.
        return state_->endpoint.has_value();
    }
    tcp::endpoint endpoint() const {
        std::lock_guard lock(state_->mutex);
        // Without a listener this is a default endpoint, whose port is 0.
        return state_->endpoint.value_or(tcp::endpoint());
    }
    std::uint16_t port() const { return endpoint().port(); }
    std::optional<std::string> failure() const {
        std::lock_guard lock(state_->mutex);
        return state_->failure;
    }

    // Captures from before the server starts until after its runtime is gone.
    LogCapture log{"accountd::server"};
    ManagerHarness managed;

  private:
    // Shared between the test thread and the runtime's threads. The fields are read and written
    // under the mutex, and both writers notify after a change so that the constructor's wait sees
    // it.
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::optional<tcp::endpoint> endpoint;
        bool ended = false;
        std::optional<std::string> failure;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();

  public:
    // Declared last, so it is destroyed first: the server's coroutines are gone before the manager
    // they use and before the log capture. Moving this member up would break that order.
    zorvan::net::Runtime runtime;
};

// A WebSocket client of the net library on a runtime of its own, driven from the test
// thread; every operation is bounded by a generous wait instead of hanging the test.
class Client {
  public:
    Client() = default;
    // Goes without a close message, as a client that vanishes does.
    ~Client() {
        if (socket_) socket_.drop();
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Empty when connected; otherwise why not.
    std::optional<std::string> connect(const tcp::endpoint& server, const std::string& target = "/",
                                       std::optional<std::string> origin = std::nullopt) {
        // An empty optional means success here and in send() and close(), which is why the tests
        // assert FALSE on these calls.
        zorvan::net::ClientOptions options;
        options.connect_timeout = kClientWait;
        options.close_timeout = kClientWait;
        if (origin) options.headers.emplace_back("Origin", *origin);
        const std::string address = server.address().to_string();
        // An IPv6 address needs brackets in a URL, or its colons would run into the one before the
        // port: ::1 with port 80 becomes [::1]:80.
        const std::string host = server.address().is_v6() ? "[" + address + "]" : address;
        const std::string url = "ws://" + host + ":" + std::to_string(server.port()) + target;
        auto connected = run(runtime_, zorvan::net::ClientSocket::connect(url, options));
        if (!connected) {
            // Kept apart from the text so that a test can check the HTTP status of a refusal, such
            // as 403 for an origin that is not listed.
            refusal_status = connected.error().http_status;
            return "connect failed: " + connected.error().text;
        }
        socket_ = std::move(connected).value();
        return std::nullopt;
    }
    std::optional<std::string> connect(std::uint16_t port) {
        return connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    std::optional<std::string> send(const std::string& text) {
        auto sent = run(runtime_, socket_.send_text(text));
        if (!sent) return sent.error();
        return std::nullopt;
    }
    // Sends a close message with code 1000 and waits for the server's.
    std::optional<std::string> close() {
        auto closed = run(runtime_, socket_.close(1000));
        if (!closed) return closed.error();
        return std::nullopt;
    }
    zorvan::net::ClientIncoming receive() {
        return run(runtime_, socket_.read(std::chrono::milliseconds(kClientWait)));
    }
    // The next message's text; empty when the next thing is no text message.
    std::optional<std::string> receive_text() {
        auto incoming = receive();
        if (incoming.kind != zorvan::net::ClientIncoming::Kind::Text) return std::nullopt;
        return std::move(incoming.data);
    }
    nlohmann::json call(const std::string& text) {
        EXPECT_FALSE(send(text));
        auto reply = receive_text();
        EXPECT_TRUE(reply.has_value());
        // A missing reply turns into a JSON null. Looking up a key in it gives null again, so the
        // caller's comparison fails with a message and no exception ends the test.
        return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
    }

    // The server's status when it declined the upgrade.
    unsigned refusal_status = 0;

  private:
    zorvan::net::Runtime runtime_{1};
    // Goes before the runtime: the socket's stream is registered with its io_context.
    zorvan::net::ClientSocket socket_;
};

// One frame from the server, which never masks.
struct ServerFrame {
    bool final_frame = false;
    // From RFC 6455; the tests here expect 0x1 for text, 0x8 for close and 0xA for a pong.
    unsigned opcode = 0;
    std::string payload;
};

// A TCP connection that speaks WebSocket only by hand, if at all.
class RawClient {
  public:
    // Takes its descriptor now, for a connect that comes later.
    void open() { socket_.open(tcp::v4()); }
    std::uint16_t local_port() const {
        // An error is not reported: the endpoint is then a default one and the port 0.
        error_code ec;
        return socket_.local_endpoint(ec).port();
    }
    error_code connect(const tcp::endpoint& server) {
        // Opens the socket itself if open() has not been called. After open() the existing
        // descriptor is used, which lets a connection be made while the process can get no new
        // one.
        return await([&](auto done) { socket_.async_connect(server, done); });
    }
    error_code connect(std::uint16_t port) {
        return connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    // Waits for the server to end the connection; the error that the read ended with.
    error_code wait_closed() {
        // What still arrives is read and discarded, frames included. A timeout ends the loop as
        // well, so a test that must see an orderly end compares the result with eof.
        for (;;) {
            std::array<char, 512> buffer{};
            error_code ec =
                await([&](auto done) { socket_.async_read_some(asio::buffer(buffer), done); });
            if (ec) return ec;
        }
    }
    error_code send(const std::string& text) {
        // The buffer merely refers to text, which is enough because await does not return before
        // the write is over.
        return await([&](auto done) { asio::async_write(socket_, asio::buffer(text), done); });
    }
    // Everything up to and including delimiter; what came after it stays in pending().
    std::optional<std::string> read_until(const std::string& delimiter) {
        error_code ec = await([&](auto done) {
            asio::async_read_until(socket_, asio::dynamic_buffer(pending_), delimiter, done);
        });
        if (ec) return std::nullopt;
        // One read can bring more than was asked for. With AB, a blank line's four bytes and C in
        // the buffer, end is 6: the first six bytes are returned and C stays for the next reader.
        const std::size_t end = pending_.find(delimiter) + delimiter.size();
        std::string head = pending_.substr(0, end);
        pending_.erase(0, end);
        return head;
    }
    const std::string& pending() const { return pending_; }
    // The next frame, once the opening handshake is done; empty when the stream ends
    // first.
    std::optional<ServerFrame> read_frame() {
        // Reads through pending_, so a frame that arrived together with the handshake response or
        // with an earlier frame is found there first.
        auto head = read_exactly(2);
        if (!head) return std::nullopt;
        ServerFrame frame;
        frame.final_frame = (static_cast<unsigned char>((*head)[0]) & 0x80) != 0;
        frame.opcode = static_cast<unsigned char>((*head)[0]) & 0x0F;
        // The low seven bits hold the length itself up to 125. The values 126 and 127 announce
        // that the real length follows in 2 or 8 bytes.
        std::uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7F;
        if (length >= 126) {
            auto extended = read_exactly(length == 126 ? 2 : 8);
            if (!extended) return std::nullopt;
            length = 0;
            // The length is sent with its highest byte first: 0x04 0x00 gives 4 * 256 + 0 = 1024.
            // The cast keeps a byte of 0x80 or more from becoming negative and filling the upper
            // bits with ones.
            for (char byte : *extended) length = length << 8 | static_cast<unsigned char>(byte);
        }
        auto payload = read_exactly(static_cast<std::size_t>(length));
        if (!payload) return std::nullopt;
        frame.payload = std::move(*payload);
        return frame;
    }
    // Everything the server sends until it closes.
    std::string read_all() {
        // Has its own read loop because await_operation passes on the error alone and not the
        // number of bytes. It does not look at pending_, so anything left there by read_until is
        // not part of the result.
        std::string out;
        for (;;) {
            std::array<char, 512> buffer{};
            std::size_t got = 0;
            std::optional<error_code> result;
            socket_.async_read_some(asio::buffer(buffer), [&](error_code ec, std::size_t n) {
                result = ec;
                got = n;
            });
            io_.restart();
            io_.run_for(kClientWait);
            // The end of the stream arrives as an error code too, which makes this the regular way
            // out, with what was collected so far.
            if (!result || *result) return out;
            out.append(buffer.data(), got);
        }
    }

  private:
    template <typename Start>
    error_code await(Start start) {
        return await_operation(io_, socket_, std::move(start));
    }
    std::optional<std::string> read_exactly(std::size_t count) {
        // Reads from the socket only what pending_ lacks. With 1 byte buffered and 2 wanted, at
        // least 1 more is awaited, and any surplus stays buffered. A count of 0, as for an empty
        // payload, returns at once without reading.
        if (pending_.size() < count) {
            const std::size_t missing = count - pending_.size();
            error_code ec = await([&](auto done) {
                asio::async_read(socket_, asio::dynamic_buffer(pending_),
                                 asio::transfer_at_least(missing), done);
            });
            if (ec) return std::nullopt;
        }
        std::string out = pending_.substr(0, count);
        pending_.erase(0, count);
        return out;
    }

    // Declared before the socket, which is built on it and must be destroyed before it.
    asio::io_context io_;
    tcp::socket socket_{io_};
    // Bytes received but not yet handed out. read_until and read_frame both draw on it, so they
    // can be mixed on one connection.
    std::string pending_;
};

// Completes the opening handshake by hand; false when the server does not switch.
bool raw_upgrade(RawClient& raw, const tcp::endpoint& server) {
    // An error_code is true when it holds an error, so both checks of this kind leave on failure.
    if (raw.connect(server)) return false;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (raw.send(request)) return false;
    // Frames that the server sends right behind its response stay buffered and are found by
    // read_frame.
    auto response = raw.read_until("\r\n\r\n");
    return response && response->rfind("HTTP/1.1 101", 0) == 0;
}
bool raw_upgrade(RawClient& raw, std::uint16_t port) {
    return raw_upgrade(raw, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

// The id of the n-th connection established, from its log line.
std::string connection_id(const LogCapture& log, std::size_t n = 0) {
    const std::string prefix = "WebSocket connection established: ";
    // n counts from 0 but the wait takes a number of lines: for n = 1 it waits until two
    // connections have been established.
    EXPECT_TRUE(log.wait_for(Level::info, prefix, n + 1));
    auto lines = log.texts(Level::info, prefix);
    // If the wait failed, an empty id is returned. The failure is already recorded, and indexing
    // past the end would stop the whole test program.
    if (lines.size() <= n) return {};
    return lines[n].substr(prefix.size());
}

TEST(Server, ListensAndAnswersRequestsInOrder) {
    ServerHarness server;
    ASSERT_TRUE(server.listening());
    // The port the system chose for port 0.
    ASSERT_NE(server.port(), 0);
    // Equality with a vector of one element also shows that the announcement was made just once.
    EXPECT_EQ(server.log.texts(Level::info, "User Manager WebSocket server listening on "),
              std::vector<std::string>{"User Manager WebSocket server listening on 127.0.0.1:" +
                                       std::to_string(server.port())});

    // By hand, so that the port the log names is known and each reply is seen as the
    // frame it left in.
    RawClient client;
    ASSERT_TRUE(raw_upgrade(client, server.port()));
    EXPECT_TRUE(server.log.wait_for(
        Level::info, "New connection from 127.0.0.1:" + std::to_string(client.local_port())));
    const std::string id = connection_id(server.log);
    // The pattern is that of a random UUID, version 4: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;

    // Both requests leave before either reply is read.
    ASSERT_FALSE(client.send(client_frame(R"({"jsonrpc":"2.0","id":1,"method":"health.check"})") +
                             client_frame(R"({"jsonrpc":"2.0","id":2,"method":"nope"})")));
    auto first = client.read_frame();
    auto second = client.read_frame();
    ASSERT_TRUE(first && second);
    // Each reply has to leave as a single unfragmented text frame.
    for (const ServerFrame* frame : {&*first, &*second}) {
        EXPECT_TRUE(frame->final_frame);
        EXPECT_EQ(frame->opcode, 0x1u);
    }
    EXPECT_EQ(
        first->payload,
        R"({"id":1,"jsonrpc":"2.0","result":{"auth_provider":"local","status":"ok","user_count":0}})");
    EXPECT_EQ(
        second->payload,
        R"({"error":{"code":-32009,"message":"Invalid input: Unknown method: nope"},"id":2,"jsonrpc":"2.0"})");
}

TEST(Server, AcceptsAnyPathAndEachConnectionGetsItsOwnId) {
    ServerHarness server;
    Client a;
    Client b;
    ASSERT_FALSE(a.connect(server.endpoint(), "/some/where?x=1"));
    ASSERT_FALSE(b.connect(server.endpoint(), "/"));
    EXPECT_EQ(a.call(R"({"id":"a","method":"health.check"})")["id"], "a");
    EXPECT_EQ(b.call(R"({"id":"b","method":"health.check"})")["id"], "b");
    // Which client got which id does not matter here; the two just have to differ.
    EXPECT_NE(connection_id(server.log, 0), connection_id(server.log, 1));
}

TEST(Server, ServesOthersWhileAConnectionIsStillInItsHandshake) {
    ServerHarness server;
    // Connects over TCP and then sends nothing, so its handshake stays unfinished. If the accept
    // loop waited for it, the next client could not get its upgrade.
    RawClient silent;
    ASSERT_FALSE(silent.connect(server.port()));
    Client client;
    ASSERT_FALSE(client.connect(server.port()));
    EXPECT_EQ(client.call(R"({"id":1,"method":"health.check"})")["result"]["status"], "ok");
}

TEST(Server, ConnectionStaysOpenAfterAFrameThatIsNotJson) {
    ServerHarness server;
    Client client;
    ASSERT_FALSE(client.connect(server.port()));
    // The three calls share one connection: a text that does not parse, a request without a
    // method, and a good one. The last reply shows that neither error ended the connection.
    auto fault = client.call("this is not json");
    EXPECT_EQ(fault["error"]["code"], -32700);
    EXPECT_TRUE(fault["id"].is_null());
    auto missing = client.call(R"({"id":5})");
    EXPECT_EQ(missing["error"]["message"], "Missing method field");
    EXPECT_EQ(missing["id"], 5);
    EXPECT_EQ(client.call(R"({"id":6,"method":"health.check"})")["id"], 6);
}

TEST(Server, BinaryFrameGetsNoReply) {
    ServerHarness server;
    RawClient client;
    ASSERT_TRUE(raw_upgrade(client, server.port()));
    // A perfectly good request apart from its frame type. Were it answered, its reply would come
    // first and carry the id "binary".
    const std::string binary = R"({"id":"binary","method":"health.check"})";
    // The arguments are the final flag, the opcode, the payload and the length that the header
    // announces. Other tests announce more than they send. The text frame behind the binary one
    // proves the silence without waiting for a timeout.
    ASSERT_FALSE(client.send(client_frame(true, 0x2, binary, binary.size()) +
                             client_frame(R"({"id":"text","method":"health.check"})")));
    auto reply = client.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, 0x1u);
    EXPECT_EQ(nlohmann::json::parse(reply->payload)["id"], "text");
}

TEST(Server, PingIsAnsweredWithThePayload) {
    ServerHarness server;
    RawClient client;
    ASSERT_TRUE(raw_upgrade(client, server.port()));
    const std::string payload = "are you there?";
    // Both frames go out in one write, so the order of the answers is the server's doing and not a
    // matter of when the client sent them.
    ASSERT_FALSE(client.send(client_frame(true, 0x9, payload, payload.size()) +
                             client_frame(R"({"id":1,"method":"health.check"})")));
    // The pong comes ahead of the reply.
    auto pong = client.read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xAu);
    EXPECT_EQ(pong->payload, payload);
    auto reply = client.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(nlohmann::json::parse(reply->payload)["id"], 1);
}

TEST(Server, CloseFrameIsLoggedAndAnswered) {
    ServerHarness server;
    Client client;
    ASSERT_FALSE(client.connect(server.port()));
    const std::string id = connection_id(server.log);
    // The close handshake completes: the server answers with its own close frame.
    EXPECT_FALSE(client.close());
    // The server writes this line on its own threads, possibly after the client has seen the close
    // frame, hence the wait.
    ASSERT_TRUE(wait_until(
        [&] { return server.log.contains(Level::info, "Connection " + id + " closed"); }));
    // The lines are collected in the order they were logged and compared as a whole. This pins the
    // sequence, the reason first and then the end, and rules out further lines about this
    // connection.
    std::vector<std::string> closing;
    for (const auto& line : server.log.lines()) {
        if (line.text.rfind("Connection " + id, 0) == 0) closing.push_back(line.text);
    }
    EXPECT_EQ(closing, (std::vector<std::string>{"Connection " + id + " closed by client",
                                                 "Connection " + id + " closed"}));
    EXPECT_TRUE(server.log.texts(Level::err).empty());
}

TEST(Server, DroppedConnectionEndsQuietly) {
    ServerHarness server;
    // The client lives inside the lambda, so its destructor has dropped the socket by the time the
    // id is returned. The id has to be fetched before that, while the connection is known to be
    // established.
    const std::string id = [&] {
        Client client;
        EXPECT_FALSE(client.connect(server.port()));
        return connection_id(server.log);
    }();  // the client goes away without a close frame
    ASSERT_TRUE(wait_until(
        [&] { return server.log.contains(Level::info, "Connection " + id + " closed"); }));
    EXPECT_FALSE(server.log.contains(Level::info, "Connection " + id + " closed by client"));
}

TEST(Server, MessageAboveTheLimitClosesTheConnection) {
    ServerConfig limits;
    limits.max_message_bytes = 1024;
    ServerHarness server(limits);
    {
        // Exactly at the limit is still served.
        Client client;
        ASSERT_FALSE(client.connect(server.port()));
        std::string request = R"({"id":1,"method":"x","pad":""})";
        // Two characters from the end is just before the closing quote of pad, so the spaces land
        // inside that string and the JSON stays valid. The request has 30 bytes without padding;
        // 994 spaces bring it to 1024.
        request.insert(request.size() - 2, std::string(1024 - request.size(), ' '));
        ASSERT_EQ(request.size(), 1024u);
        // An error for the unknown method shows that the message went through to the request
        // handler and was not stopped by the size check.
        EXPECT_EQ(client.call(request)["error"]["code"], -32009);
    }
    struct SizeCase {
        std::size_t size;
        bool binary;
    };
    // A large excess leaves much unread: the close frame must still reach the client.
    // Binary frames go by hand, since the client sends text only.
    const std::vector<SizeCase> cases = {{1025, false}, {4u << 20, false}, {1025, true}};
    // Index 0 in the log belongs to the client that stayed at the limit, so the increment before
    // use makes the first case look for index 1.
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string large = R"({"id":2,"method":"x","pad":""})";
        large.insert(large.size() - 2, std::string(c.size - large.size(), ' '));
        if (c.binary) {
            RawClient client;
            ASSERT_TRUE(raw_upgrade(client, server.port()));
            const std::string id = connection_id(server.log, ++n);
            ASSERT_FALSE(client.send(client_frame(true, 0x2, large, large.size())));
            auto frame = client.read_frame();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->opcode, 0x8u);
            // A close frame starts with its code in two bytes, high byte first: 3 * 256 + 241 =
            // 1009.
            EXPECT_EQ(frame->payload.substr(0, 2), std::string("\x03\xF1", 2));  // 1009
            // Answered, as a client does, so that the server need not wait for it.
            ASSERT_FALSE(
                client.send(client_frame(true, 0x8, frame->payload, frame->payload.size())));
            ASSERT_TRUE(wait_until(
                [&] { return server.log.contains(Level::info, "Connection " + id + " closed"); }));
            continue;
        }
        Client client;
        ASSERT_FALSE(client.connect(server.port()));
        const std::string id = connection_id(server.log, ++n);
        ASSERT_FALSE(client.send(large));
        auto incoming = client.receive();
        EXPECT_EQ(incoming.kind, zorvan::net::ClientIncoming::Kind::Closed) << incoming.data;
        // For a closed connection the data holds the close code as text.
        EXPECT_EQ(incoming.data, "1009");
        ASSERT_TRUE(wait_until(
            [&] { return server.log.contains(Level::info, "Connection " + id + " closed"); }));
    }
    // One error line per refused message, whatever its size or frame type. The message at the
    // limit adds none.
    EXPECT_EQ(server.log.count(Level::err,
                               "WebSocket error: The WebSocket message exceeded the locally "
                               "configured limit"),
              cases.size());
}

TEST(Server, HeaderAnnouncingMoreThanTheLimitIsRefusedAtOnce) {
    ServerConfig limits;                 // 1 MiB
    limits.message_timeout_secs = 3600;  // the refusal cannot wait for the arrival limit
    ServerHarness server(limits);
    auto client = std::make_unique<RawClient>();
    ASSERT_TRUE(raw_upgrade(*client, server.port()));
    const std::string id = connection_id(server.log);
    // The header promises 2 MiB while 8 bytes of payload follow. A server that waited for the rest
    // would do so for an hour, far beyond the client's own wait, so a close frame here can come
    // from nothing but the announced length.
    ASSERT_FALSE(client->send(client_frame(true, 0x1, R"({"id":1,)", 2u << 20)));
    auto frame = client->read_frame();
    ASSERT_TRUE(frame) << "no close message";
    EXPECT_EQ(frame->opcode, 0x8u);
    EXPECT_EQ(frame->payload.substr(0, 2), std::string("\x03\xF1", 2));  // 1009
    // The client has not answered the close frame, yet the server ends the stream in an orderly
    // way.
    EXPECT_EQ(client->wait_closed(), asio::error::eof);
    // Held by pointer so that the client can go away at this point, before the test waits for the
    // server to log the end of the connection.
    client.reset();
    ASSERT_TRUE(wait_until(
        [&] { return server.log.contains(Level::info, "Connection " + id + " closed"); }));
    EXPECT_EQ(server.log.count(Level::err,
                               "WebSocket error: The WebSocket message exceeded the locally "
                               "configured limit"),
              1u);
}

TEST(Server, ConnectionsBeyondTheLimitAreClosed) {
    ServerConfig limits;
    limits.max_connections = 2;
    ServerHarness server(limits);
    auto first = std::make_unique<Client>();
    Client second;
    ASSERT_FALSE(first->connect(server.port()));
    ASSERT_FALSE(second.connect(server.port()));

    Client third;
    // Here TRUE means that the connection attempt failed. The server closes the third connection,
    // so the upgrade does not complete.
    EXPECT_TRUE(third.connect(server.port()));
    EXPECT_TRUE(server.log.wait_for(
        Level::warn, "Connection limit of 2 reached; closing connection from 127.0.0.1:"));
    // The refusal must not touch the connections that are already open.
    EXPECT_EQ(second.call(R"({"id":1,"method":"health.check"})")["id"], 1);

    // A connection that ends gives its place back.
    EXPECT_FALSE(first->close());
    first.reset();
    std::unique_ptr<Client> fourth;
    // The place becomes free some time after the client has seen the close, so connecting is
    // retried, with a fresh client for each attempt.
    EXPECT_TRUE(wait_until([&] {
        fourth = std::make_unique<Client>();
        return !fourth->connect(server.port());
    }));
    EXPECT_EQ(fourth->call(R"({"id":4,"method":"health.check"})")["id"], 4);
}

// No descriptor limit holds four billion connections: the limit is lowered to what the
// descriptors leave room for, with one warning, and the server serves.
TEST(Server, AConnectionLimitPastTheDescriptorLimitIsLowered) {
    ServerConfig limits;
    limits.max_connections = std::numeric_limits<std::uint32_t>::max();
    ServerHarness server(limits);
    const auto warnings = server.log.texts(Level::warn, "max_connections 4294967295 lowered to ");
    // Exactly one warning: the limit is lowered once for the server and not again for a
    // connection.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(" open files leaves room for no more"), std::string::npos)
        << warnings[0];
    Client client;
    ASSERT_FALSE(client.connect(server.port()));
    EXPECT_EQ(client.call(R"({"id":1,"method":"health.check"})")["id"], 1);
}

// Leaves the process exactly `free` more descriptors until it goes: the soft limit comes
// down to just above what is open now, and every number below it but those is taken.
class DescriptorsLeft {
  public:
    explicit DescriptorsLeft(std::size_t free) {
        // Has to come first, while descriptors are still to be had.
        zorvan::testing::read_sanitizer_symbols();
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &original_), 0);
        // POSIX hands out the lowest free number, so opening a file and closing it again tells
        // where the free numbers begin. All numbers below it are in use.
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(lowest_free, 0);
        ::close(lowest_free);
        rlimit lowered = original_;
        // The soft limit is one above the highest number allowed. With 20 as the lowest free
        // number and free = 3 it becomes 23, which leaves 20, 21 and 22 to be handed out.
        // Descriptors already open above the limit stay open.
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free) + free;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO))
            fillers_.push_back(fd);
        // Gives back as many of the taken numbers as are meant to be free. In the example, dup
        // took 20 to 22 and all three are closed again. The second condition covers the case that
        // fewer were taken than asked for.
        for (std::size_t i = 0; i < free && !fillers_.empty(); ++i) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~DescriptorsLeft() { restore(); }
    DescriptorsLeft(const DescriptorsLeft&) = delete;
    DescriptorsLeft& operator=(const DescriptorsLeft&) = delete;

    void restore() {
        ::setrlimit(RLIMIT_NOFILE, &original_);
        for (int fd : fillers_) ::close(fd);
        // With the list emptied, a second call closes nothing. Otherwise it could close numbers
        // that belong to something else by then.
        fillers_.clear();
    }

  private:
    rlimit original_{};
    std::vector<int> fillers_;
};

// The server's start-up opens descriptors up to its last step: with too few of them it
// fails, and says so, or it listens and goes on serving. It never tells that it listens
// and then ends.
TEST(Server, ListensOnlyOnceNothingMoreCanFail) {
#ifdef ZORVAN_UBSAN
    GTEST_SKIP() << "UBSan's check of a virtual call needs a free descriptor";
#endif
    // Without this the test would also pass if no round ever got as far as listening.
    bool listened = false;
    for (std::size_t free = 0; free <= 10; ++free) {
        SCOPED_TRACE(free);
        // Empty at first, because the shortage must begin inside the harness, after the manager
        // and the runtime have opened their own files. It is lifted as soon as the harness has
        // seen the server listen or end, since the client needs descriptors too.
        std::optional<DescriptorsLeft> left;
        ServerHarness server({}, "127.0.0.1:0", [&] { left.emplace(free); });
        left.reset();
        const auto told = server.log.texts(Level::info, "User Manager WebSocket server listening");
        // With too few descriptors the start must fail with a reason and without the announcement.
        // A server that announced itself and then ended would break one of these two checks.
        if (!server.listening()) {
            EXPECT_TRUE(server.failure().has_value());
            EXPECT_TRUE(told.empty());
            continue;
        }
        listened = true;
        EXPECT_EQ(told.size(), 1u);
        Client client;
        ASSERT_FALSE(client.connect(server.port()));
        EXPECT_EQ(client.call(R"({"id":1,"method":"health.check"})")["id"], 1);
        // No failure after a served request shows that the server task has not ended with an error
        // in the meantime.
        EXPECT_EQ(server.failure(), std::nullopt);
    }
    EXPECT_TRUE(listened);
}

TEST(Server, KeepsAcceptingAfterAFailedAccept) {
#ifdef ZORVAN_UBSAN
    GTEST_SKIP() << "UBSan's check of a virtual call needs a free descriptor";
#endif
    // Started with descriptors to spare, unlike in the test above: the shortage sets in while the
    // server is already accepting.
    ServerHarness server;
    ASSERT_TRUE(server.listening()) << server.failure().value_or("");
    RawClient waiting;
    waiting.open();
    {
        // The server has started, and the client has its descriptor: nothing opens one
        // while none is left.
        DescriptorsLeft none(0);
        ASSERT_FALSE(waiting.connect(server.port()));  // completes in the kernel's backlog
        EXPECT_TRUE(server.log.wait_for(Level::err, "Accept failed: Too many open files"));
        // Refused at once with the descriptor the listener keeps in reserve, not left to
        // wait.
        EXPECT_EQ(waiting.wait_closed(), asio::error::eof);
    }

    // Once descriptors are there again the listener goes on serving.
    Client client;
    ASSERT_FALSE(client.connect(server.port()));
    EXPECT_EQ(client.call(R"({"id":1,"method":"health.check"})")["id"], 1);
    // A failed accept is logged but must not end the server task, which would show up here.
    EXPECT_EQ(server.failure(), std::nullopt);
}

TEST(Server, HandshakeMustFinishInTime) {
    ServerConfig limits;
    limits.handshake_timeout_secs = 1;
    ServerHarness server(limits);
    RawClient silent;
    ASSERT_FALSE(silent.connect(server.port()));
    // The client sends nothing after connecting, so the handshake limit of 1 s is what ends the
    // connection. Comparing with eof excludes the client's own timeout.
    EXPECT_EQ(silent.wait_closed(), asio::error::eof);
    ASSERT_TRUE(server.log.wait_for(Level::err, "Connection error: "));
    auto errors = server.log.texts(Level::err, "Connection error: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Connection error: Internal error: WebSocket handshake failed: ", 0),
              0u)
        << errors[0];
    // A connection counts as established after its handshake, so this one must not have got an id.
    EXPECT_TRUE(server.log.texts(Level::info, "WebSocket connection established: ").empty());
}

TEST(Server, OpenConnectionHasNoIdleTimeout) {
    ServerConfig limits;
    limits.handshake_timeout_secs = 1;
    ServerHarness server(limits);
    Client client;
    ASSERT_FALSE(client.connect(server.port()));
    // Past the handshake's time limit, which must not carry over to the open connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(client.call(R"({"id":1,"method":"health.check"})")["id"], 1);
}

TEST(Server, MessageMustArriveInTimeOnceBegun) {
    ServerConfig limits;
    limits.message_timeout_secs = 1;
    ServerHarness server(limits);
    // Connected before the stalled clients and silent throughout: no limit applies to it.
    Client idle;
    ASSERT_FALSE(idle.connect(server.port()));

    const std::string request = R"({"id":1,"method":"health.check"})";
    struct StallCase {
        const char* name;
        std::string bytes;
        bool answers_first;  // a whole request goes ahead of the unfinished message
    };
    // The cases stop at different points: within the payload, within the header, between two
    // fragments, and after a request that was complete. In the second, a length of 1024 needs
    // extended length bytes, which the cut leaves out. In the third, the frame itself is whole,
    // but its final flag is off, so the message is not.
    const std::vector<StallCase> cases = {
        {"frame promising 1 KiB, 10 bytes sent",
         client_frame(true, 0x1, std::string(10, ' '), 1024), false},
        {"two bytes of a frame header", client_frame(true, 0x1, "", 1024).substr(0, 2), false},
        {"first fragment only", client_frame(false, 0x1, "{\"id\":1,", 8), false},
        {"a request, then the start of the next",
         client_frame(request) + client_frame(true, 0x1, "{\"id\":2", 200), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw;
        ASSERT_TRUE(raw_upgrade(raw, server.port()));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_FALSE(raw.send(c.bytes));
        std::string received = raw.pending();
        if (c.answers_first) {
            // A health reply ends with two closing braces, one for the result and one for the
            // reply, and has no such pair earlier. This reads exactly up to its end.
            auto reply_frame = raw.read_until("}}");
            ASSERT_TRUE(reply_frame);
            received += *reply_frame;
            EXPECT_NE(received.find(R"("status":"ok")"), std::string::npos) << received;
        }
        EXPECT_TRUE(raw.wait_closed());
        const auto waited = std::chrono::steady_clock::now() - sent;
        // The lower bound sits a little under the 1 s limit to allow for timer differences. The
        // upper one stays below the client's 30 s wait, so a connection that was not closed by the
        // server cannot pass.
        EXPECT_GE(waited, std::chrono::milliseconds(900));
        EXPECT_LT(waited, std::chrono::seconds(20));
    }
    ASSERT_TRUE(server.log.wait_for(Level::err, "WebSocket error: ", cases.size()));
    // Together with the total checked at the end, this means that each stalled client caused one
    // error line and that there were no others.
    EXPECT_EQ(server.log.count(Level::err, "WebSocket error: message not completed within 1 s"),
              cases.size());

    // Idle for longer than the limit several times over, and still served.
    EXPECT_EQ(idle.call(request)["result"]["status"], "ok");
    EXPECT_EQ(server.log.texts(Level::err, "WebSocket error: ").size(), cases.size());
}

TEST(Server, RequestThatIsNoUpgradeIsRefused) {
    ServerHarness server;
    RawClient raw;
    ASSERT_FALSE(raw.connect(server.port()));
    ASSERT_FALSE(raw.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The server answers and then closes, which is what ends the reading.
    const std::string response = raw.read_all();
    EXPECT_EQ(response.rfind("HTTP/1.1 400", 0), 0u) << response;
    ASSERT_TRUE(server.log.wait_for(Level::err, "Connection error: "));
    EXPECT_EQ(
        server.log
            .texts(Level::err, "Connection error: Internal error: WebSocket handshake failed: ")
            .size(),
        1u);
}

TEST(Server, OriginMustBeListed) {
    ServerConfig limits;
    limits.allowed_origins = {"http://app.example:3000", "https://console.example"};
    ServerHarness server(limits);
    struct OriginCase {
        std::optional<std::string> origin;
        bool accepted;
    };
    // Origins are compared as plain text: a slash at the end or capital letters already make a
    // different one, and the literal text null gets no exception. A request without an Origin
    // header is accepted even though a list is set.
    const std::vector<OriginCase> cases = {
        {std::nullopt, true},
        {"http://app.example:3000", true},
        {"https://console.example", true},
        {"http://app.example:3000/", false},
        {"HTTP://APP.EXAMPLE:3000", false},
        {"http://evil.example", false},
        {"null", false},
    };
    std::size_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin.value_or("(none)"));
        Client client;
        auto failure = client.connect(server.endpoint(), "/", c.origin);
        if (c.accepted) {
            ASSERT_FALSE(failure) << *failure;
            EXPECT_EQ(client.call(R"({"id":1,"method":"health.check"})")["id"], 1);
        } else {
            ++refused;
            EXPECT_TRUE(failure);
            EXPECT_EQ(client.refusal_status, 403u);
            // The number of refusals so far is also the number of error lines to expect. Waiting
            // for it in each round keeps a late line from being missed in the final count.
            ASSERT_TRUE(server.log.wait_for(Level::err, "Connection error: ", refused));
        }
    }
    EXPECT_EQ(server.log.count(Level::err,
                               "Connection error: Internal error: WebSocket handshake "
                               "failed: Origin not allowed"),
              refused);
}

TEST(Server, ResolvesAHostName) {
    ServerHarness server({}, "localhost:0");
    ASSERT_TRUE(server.listening()) << server.failure().value_or("");
    // The address the name resolved to, and the port chosen.
    const std::string address = server.endpoint().address().to_string();
    EXPECT_TRUE(server.log.contains(
        Level::info, "User Manager WebSocket server listening on " +
                         (server.endpoint().address().is_v6() ? "[" + address + "]" : address) +
                         ":" + std::to_string(server.port())));
    EXPECT_TRUE(server.endpoint().address().is_loopback());
    Client client;
    ASSERT_FALSE(client.connect(server.endpoint()));
    EXPECT_EQ(client.call(R"({"id":1,"method":"health.check"})")["id"], 1);
}

TEST(Server, Ipv6PeerIsLoggedInBrackets) {
    ServerHarness server({}, "[::1]:0");
    // A machine without IPv6 skips the test. The harness itself reports no failure then, because a
    // server task that has ended satisfies its wait.
    if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback: " << server.failure().value_or("");
    RawClient client;
    ASSERT_TRUE(raw_upgrade(client, server.endpoint()));
    EXPECT_TRUE(server.log.wait_for(
        Level::info, "New connection from [::1]:" + std::to_string(client.local_port())));
}

TEST(Server, AddressThatCannotBeBoundIsAnError) {
    // Keeps the port occupied until the end of the test, so the first case finds it in use.
    HeldPort taken(HeldPort::Mode::Silent);
    const std::string in_use = "127.0.0.1:" + std::to_string(taken.port());
    struct BindCase {
        std::string address;
        std::string error;
    };
    // The three cases fail at different stages: a port held by another socket, a port one above
    // the largest possible 65535, and an address with no port at all. The error names the address
    // as it was given.
    const std::vector<BindCase> cases = {
        {in_use, "Internal error: Failed to bind to " + in_use + ": Address already in use"},
        {"127.0.0.1:65536",
         "Internal error: Failed to bind to 127.0.0.1:65536: invalid port value"},
        {"127.0.0.1", "Internal error: Failed to bind to 127.0.0.1: invalid socket address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ServerHarness server({}, c.address);
        EXPECT_FALSE(server.listening());
        // Compares an optional with a string, so a server that reported no failure would not match
        // either.
        EXPECT_EQ(server.failure(), c.error);
        EXPECT_TRUE(
            server.log.texts(Level::info, "User Manager WebSocket server listening").empty());
    }
}

}  // namespace
}  // namespace accountd
