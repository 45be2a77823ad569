/*
 * Runs ClientSocket against real peers on loopback: a Listener that echoes, and hand-written TCP
 * or TLS peers for answers a proper server would not give. A test starts its peer first, then runs
 * a client coroutine through run(), which blocks until it has finished, and compares what the
 * client returned with what the peer recorded. Raw peers work on their own thread and hand results
 * back through promises; the echo server uses a mutex-guarded record. The frame helpers build
 * unmasked server frames and decode masked client frames by hand, so the bytes on the wire are
 * checked independently of the client's library.
 */
#include "zorvan/net/asio.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/listener.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/net/testing/test_certificate.hpp"
#include "zorvan/net/ws_incoming.hpp"

namespace zorvan::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using ::testing::HasSubstr;

// Runs one client task on a strand of its own and waits for it.
template <typename F>
auto run(Runtime& rt, F&& f) {
    // The strand keeps the client's handlers from running at the same time on the runtime's
    // threads. Because this function waits for the result, the coroutine may capture the test's
    // locals by reference.
    auto fut =
        asio::co_spawn(asio::make_strand(rt.io_context()), std::forward<F>(f), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "client task hung";
    return fut.get();
}

using testing::eventually;

// A bare TCP peer on loopback that serves one connection on a thread of its own.
class RawPeer {
  public:
    // Members are initialised in declaration order, so the acceptor is already listening when the
    // thread starts, and port() is usable as soon as the constructor returns.
    explicit RawPeer(std::function<void(tcp::socket&)> serve)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          thread_([this, serve = std::move(serve)] {
              tcp::socket socket(io_);
              error_code ec;
              acceptor_.accept(socket, ec);
              if (!ec) serve(socket);
          }) {}
    // Waits for serve to return, so serve must end once the client is gone. Whatever it captures
    // by reference has to be declared before the peer.
    ~RawPeer() { thread_.join(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Reads until the client goes away, answering nothing.
void say_nothing(tcp::socket& socket) {
    char buffer[512];
    error_code ec;
    while (!ec) socket.read_some(asio::buffer(buffer), ec);
}

std::string local_url(const char* scheme, std::uint16_t port, const std::string& path = "/") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

TEST(ClientSocketTest, OneDeadlineCoversAPeerThatNeverAnswers) {
    Runtime rt(2);
    // The TCP connection succeeds in both cases. With ws the client is then left waiting for the
    // upgrade's answer, with wss already for the TLS handshake; the same deadline has to end both.
    for (const char* scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        RawPeer peer(say_nothing);
        auto out = run(rt, [&]() -> asio::awaitable<ClientConnectError> {
            ClientOptions options;
            options.connect_timeout = 200ms;
            auto socket = co_await ClientSocket::connect(local_url(scheme, peer.port()), options);
            // An unexpected success becomes an empty error, which the expectations below reject.
            co_return socket ? ClientConnectError{} : socket.error();
        });
        EXPECT_TRUE(out.timed_out);
        EXPECT_EQ(out.text, "The socket was closed due to a timeout");
    }
}

TEST(ClientSocketTest, UpgradeCarriesExtraHeadersAndReportsADecline) {
    Runtime rt(2);
    std::promise<std::string> request;
    RawPeer peer([&](tcp::socket& socket) {
        std::string text;
        error_code ec;
        asio::read_until(socket, asio::dynamic_buffer(text), "\r\n\r\n", ec);
        request.set_value(text);
        asio::write(
            socket,
            asio::buffer(std::string_view("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")),
            ec);
        // Ends only the sending side and then reads until the client leaves. Closing with unread
        // input could reset the connection and cost the client the 403.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        say_nothing(socket);
    });
    auto out = run(rt, [&]() -> asio::awaitable<ClientConnectError> {
        ClientOptions options;
        options.headers = {{"Authorization", "Bearer tok-1"}, {"X-Trace", "a b"}};
        auto socket =
            co_await ClientSocket::connect(local_url("ws", peer.port(), "/mcp?x=1"), options);
        co_return socket ? ClientConnectError{} : socket.error();
    });
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.text, "The WebSocket handshake was declined by the remote peer");
    EXPECT_EQ(out.http_status, 403u);
    // Already set at this point: the peer stores the request before it sends the answer the client
    // has just reported.
    auto text = request.get_future().get();
    // The query string must travel with the path. In the checks below, the leading line break pins
    // each header to the start of a line.
    EXPECT_THAT(text, HasSubstr("GET /mcp?x=1 HTTP/1.1\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\nAuthorization: Bearer tok-1\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\nX-Trace: a b\r\n"));
}

// What the server saw last on its connection.
struct Seen {
    // Connection handlers append on the server's threads while the test reads on its own.
    std::mutex mutex;
    std::vector<std::pair<WsIncoming::Kind, std::string>> endings;
    // Takes the lock itself, so a caller must not already hold the mutex, which is not recursive.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return endings.size();
    }
};

// The one WebSocket server the tests use: echoes text; "ping-me" makes it ping and
// then say "after-ping"; "silent" gets no answer. It records how each connection ended.
class EchoServer {
  public:
    EchoServer() {
        auto started = Listener::start({});
        EXPECT_TRUE(started.has_value());
        server_ = std::move(started).value();
        // The handler keeps its own shared pointer to the record, so a connection that ends late
        // still has somewhere to write.
        server_->route_websocket("*",
                                 [seen = seen_](ServerConnection conn) -> asio::awaitable<void> {
                                     for (;;) {
                                         auto in = co_await conn.read();
                                         // Anything but text ends the connection's loop, so a
                                         // connection leaves at most one record: its close, its
                                         // end or its error.
                                         if (in.kind != WsIncoming::Kind::Text) {
                                             std::lock_guard lock(seen->mutex);
                                             seen->endings.emplace_back(in.kind, in.data);
                                             co_return;
                                         }
                                         if (in.data == "silent") continue;
                                         if (in.data == "ping-me") {
                                             conn.push_ping();
                                             (void)co_await conn.send_text("after-ping");
                                             continue;
                                         }
                                         if (!(co_await conn.send_text("echo:" + in.data)))
                                             co_return;
                                     }
                                 });
    }
    std::string url() const { return local_url("ws", server_->port()); }
    Seen& seen() { return *seen_; }

  private:
    // Declared before the server, so the server is destroyed first.
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::unique_ptr<Listener> server_;
};

TEST(ClientSocketTest, PingsAndPongsAreReportedDuringReads) {
    EchoServer server;
    Runtime rt(2);
    std::vector<ClientControl> controls;
    auto out = run(rt, [&]() -> asio::awaitable<std::string> {
        auto socket = co_await ClientSocket::connect(server.url());
        if (!socket) co_return "connect: " + socket.error().text;
        // Set before the ping goes out so that its pong cannot be missed.
        socket->on_control([&](ClientControl c) { controls.push_back(c); });
        if (!(co_await socket->ping())) co_return "ping failed";
        (void)co_await socket->send_text("x");
        // The server meets the ping before "x", so the pong arrives ahead of the echo and is
        // reported while this read waits for text.
        auto first = co_await socket->read();
        (void)co_await socket->send_text("ping-me");
        auto second = co_await socket->read();
        (void)co_await socket->close();
        co_return first.data + " " + second.data;
    });
    EXPECT_EQ(out, "echo:x after-ping");
    // Pong answers the client's own ping during the first read; Ping is the server's, sent ahead
    // of "after-ping" and met during the second.
    EXPECT_EQ(controls, (std::vector<ClientControl>{ClientControl::Pong, ClientControl::Ping}));
}

TEST(ClientSocketTest, ReadWithATimeLimitEndsTheConnection) {
    EchoServer server;
    Runtime rt(2);
    auto out = run(rt, [&]() -> asio::awaitable<ClientIncoming> {
        auto socket = co_await ClientSocket::connect(server.url());
        if (!socket) co_return ClientIncoming{ClientIncoming::Kind::Error, socket.error().text};
        (void)co_await socket->send_text("silent");
        // The server skips "silent" and goes on reading, so no message can arrive and the limit
        // must expire.
        co_return co_await socket->read(100ms);
    });
    EXPECT_EQ(out.kind, ClientIncoming::Kind::Error);
    EXPECT_EQ(out.data, "read timed out");
    // The server notices the end on its own threads some time after the client has returned, so
    // the test polls for it.
    ASSERT_TRUE(eventually([&] { return server.seen().count() == 1; }));
    EXPECT_EQ(server.seen().endings[0].first, WsIncoming::Kind::Ended);
}

TEST(ClientSocketTest, CloseDropAndResetAreSeenAsSuchByTheServer) {
    // One way to end a connection, with what the server should record for it. For a close, data is
    // the code as text, empty when none was given.
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(ClientSocket&)> end;
        WsIncoming::Kind kind;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"close", [](ClientSocket& s) -> asio::awaitable<void> { (void)co_await s.close(); },
         WsIncoming::Kind::Closed, ""},
        {"close 4000",
         [](ClientSocket& s) -> asio::awaitable<void> { (void)co_await s.close(4000); },
         WsIncoming::Kind::Closed, "4000"},
        {"close in background",
         [](ClientSocket& s) -> asio::awaitable<void> {
             // Returns without waiting, and the socket is destroyed when the client task ends
             // right after; the server must still receive code 4001.
             s.close_in_background(4001);
             co_return;
         },
         WsIncoming::Kind::Closed, "4001"},
        {"drop",
         [](ClientSocket& s) -> asio::awaitable<void> {
             s.drop();
             co_return;
         },
         WsIncoming::Kind::Ended, ""},
        {"reset",
         [](ClientSocket& s) -> asio::awaitable<void> {
             // Unlike drop, which the server sees as a plain end of the connection, this must
             // surface as a failed read on its side.
             s.reset();
             co_return;
         },
         WsIncoming::Kind::Error, "Connection reset by peer"},
    };
    EchoServer server;
    Runtime rt(2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto out = run(rt, [&]() -> asio::awaitable<std::string> {
            auto socket = co_await ClientSocket::connect(server.url());
            if (!socket) co_return "connect: " + socket.error().text;
            (void)co_await socket->send_text("hi");
            // Waiting for the echo proves the connection is up and leaves no answer in flight that
            // could disturb how it ends.
            auto echo = co_await socket->read();
            co_await c.end(*socket);
            co_return echo.data;
        });
        EXPECT_EQ(out, "echo:hi");
        // All cases share one server, so its record only grows. Waiting for i + 1 entries before
        // the next case starts ties entry i to case i.
        ASSERT_TRUE(eventually([&] { return server.seen().count() == i + 1; }));
        // Taken only after the polling is over, since count() locks the same mutex.
        std::lock_guard lock(server.seen().mutex);
        EXPECT_EQ(server.seen().endings[i].first, c.kind);
        EXPECT_EQ(server.seen().endings[i].second, c.data);
    }
}

// Gives the server its certificate chain and key; the authority's certificate is left out, as it
// is the client that needs it for verification.
ssl::context server_context(const testing::TestCertificate& made) {
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(made.certificate_pem));
    context.use_private_key(asio::buffer(made.private_key_pem), ssl::context::pem);
    return context;
}

TEST(ClientSocketTest, SecureUrlsFailOnAWrongHostOrAnUntrustedCertificate) {
    // Each case breaks one condition and keeps the other: a trusted chain issued for another host,
    // or the right host with an authority the client was not given.
    struct Case {
        const char* name;
        const char* certificate_host;
        bool trust_authority;
    };
    const Case cases[] = {
        {"wrong host", "localhost", true},
        {"untrusted", "127.0.0.1", false},
    };
    Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = testing::make_test_certificate(c.certificate_host);
        auto context = server_context(made);
        // Carries the server's view of the handshake. It must be an error too, which shows that
        // the client refused during the handshake and not after it.
        std::promise<error_code> handshake;
        RawPeer peer([&](tcp::socket& socket) {
            ssl::stream<tcp::socket&> tls(socket, context);
            error_code ec;
            tls.handshake(ssl::stream_base::server, ec);
            handshake.set_value(ec);
        });
        auto out = run(rt, [&]() -> asio::awaitable<ClientConnectError> {
            ClientOptions options;
            if (c.trust_authority) options.authority_pems = {made.authority_pem};
            auto socket = co_await ClientSocket::connect(local_url("wss", peer.port()), options);
            co_return socket ? ClientConnectError{} : socket.error();
        });
        EXPECT_FALSE(out.timed_out);
        EXPECT_THAT(out.text, HasSubstr("certificate verify failed"));
        EXPECT_TRUE(handshake.get_future().get()) << "the TLS handshake went through";
    }
}

// Computes the Sec-WebSocket-Accept value of RFC 6455, which a client compares with its own result
// before it accepts the upgrade. The 20-byte SHA-1 digest becomes 28 Base64 characters, so 64
// bytes leave room for them and the terminating zero.
std::string websocket_accept(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// A TLS WebSocket peer written by hand: the 101 answer, then one short masked text
// frame read and echoed.
void tls_echo_once(tcp::socket& socket, ssl::context& context, std::promise<std::string>& host) {
    ssl::stream<tcp::socket&> tls(socket, context);
    error_code ec;
    tls.handshake(ssl::stream_base::server, ec);
    // The promise is set on the failure paths as well, so the test's get() returns and shows the
    // reason in place of a host.
    if (ec) return host.set_value("handshake: " + ec.message());
    std::string request;
    // read_until may take in more than the head. end counts the bytes up to and including the
    // blank line; the ones after it already belong to the first frame.
    std::size_t end = asio::read_until(tls, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    if (ec) return host.set_value("request: " + ec.message());
    auto field = [&](const std::string& name) {
        // The match is case-sensitive and starts at a line break, so it cannot hit the middle of
        // another name. The 4 skips that line break plus the colon and space. An absent header
        // gives an empty string.
        auto at = request.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        at += name.size() + 4;
        return request.substr(at, request.find("\r\n", at) - at);
    };
    host.set_value(field("Host"));
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept(field("Sec-WebSocket-Key")) + "\r\n\r\n";
    asio::write(tls, asio::buffer(answer), ec);
    request.erase(0, end);
    // Header, 4-byte mask, payload; the client's frames are short.
    while (request.size() < 6) {
        char more[256];
        std::size_t n = tls.read_some(asio::buffer(more), ec);
        if (ec) return;
        request.append(more, n);
    }
    // The low seven bits hold the length, the top bit says that a mask follows. For "hello" the
    // byte is 0x85, which gives 5 and a frame of 11 bytes. This form covers payloads below 126
    // bytes.
    std::size_t length = static_cast<unsigned char>(request[1]) & 0x7F;
    while (request.size() < 6 + length) {
        char more[256];
        std::size_t n = tls.read_some(asio::buffer(more), ec);
        if (ec) return;
        request.append(more, n);
    }
    std::string payload = request.substr(6, length);
    // The mask sits in bytes 2 to 5 and repeats every four payload bytes, so payload byte 4 uses
    // request[2] again.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= request[2 + i % 4];
    const std::string reply = "echo:" + payload;
    // 0x81 marks a final text frame. A server sends its frames unmasked, so the second byte is the
    // plain length, 10 for "echo:hello".
    std::string frame = {'\x81', static_cast<char>(reply.size())};
    asio::write(tls, asio::buffer(frame + reply), ec);
    // Keeps the connection open until the client drops it, so that the reply is not cut off by the
    // peer leaving first.
    char rest[256];
    while (!ec) tls.read_some(asio::buffer(rest), ec);
}

TEST(ClientSocketTest, SecureRoundTripWithAGivenAuthority) {
    const auto made = testing::make_test_certificate("127.0.0.1");
    auto context = server_context(made);
    std::promise<std::string> host;
    RawPeer peer([&](tcp::socket& socket) { tls_echo_once(socket, context, host); });
    Runtime rt(2);
    auto out = run(rt, [&]() -> asio::awaitable<std::string> {
        ClientOptions options;
        options.authority_pems = {made.authority_pem};
        options.host_port = ClientOptions::HostPort::UnlessDefault;
        auto socket = co_await ClientSocket::connect(local_url("wss", peer.port()), options);
        if (!socket) co_return "connect: " + socket.error().text;
        (void)co_await socket->send_text("hello");
        auto in = co_await socket->read(10s);
        socket->drop();
        co_return in.data;
    });
    EXPECT_EQ(out, "echo:hello");
    // Not the scheme's default port, so it is named.
    EXPECT_EQ(host.get_future().get(), "127.0.0.1:" + std::to_string(peer.port()));
}

}  // namespace
}  // namespace zorvan::net

namespace zorvan::net {
namespace {

// A server frame as given: first byte, then the length in its shortest form.
std::string server_frame(unsigned char first, const std::string& payload) {
    // Up to 125 bytes the length is the second byte itself. Beyond that, 126 announces two length
    // bytes, high one first: 300 is 0x012C and gives 126, 0x01, 0x2C. Payloads must stay below
    // 65536 bytes.
    std::string frame(1, static_cast<char>(first));
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else {
        frame += static_cast<char>(126);
        frame += static_cast<char>((payload.size() >> 8) & 0xFF);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    return frame + payload;
}

// The client's frames until its close: opcode and unmasked payload of each.
template <typename Stream>
std::vector<std::pair<unsigned, std::string>> client_frames_until_close(Stream& socket,
                                                                        std::string pending) {
    std::vector<std::pair<unsigned, std::string>> frames;
    error_code ec;
    // Reads until pending holds at least count bytes. An error is sticky: after the first one fill
    // reports false, and the caller's loop ends.
    auto fill = [&](std::size_t count) {
        while (!ec && pending.size() < count) {
            char more[512];
            const std::size_t n = socket.read_some(asio::buffer(more), ec);
            pending.append(more, n);
        }
        return !ec;
    };
    while (fill(2)) {
        const std::size_t length = static_cast<unsigned char>(pending[1]) & 0x7F;  // short ones
        // Two header bytes, four mask bytes and the payload: a close frame with just its two-byte
        // code takes 8 bytes in all.
        if (!fill(6 + length)) break;
        std::string payload = pending.substr(6, length);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= pending[2 + i % 4];
        const unsigned opcode = static_cast<unsigned char>(pending[0]) & 0x0F;
        frames.emplace_back(opcode, payload);
        // Removes just this frame; a read may also have brought in the start of the next one,
        // which has to stay.
        pending.erase(0, 6 + length);
        if (opcode == 0x8) break;
    }
    return frames;
}

// Messages that arrive together are read in order whichever way the socket reads each:
// the pings among them are answered, fragments are joined, and a message that breaks
// the protocol still fails the read and is answered with its close code.
TEST(ClientSocketTest, MessagesReadAheadKeepTheirOrderAnswersAndFailures) {
    const std::string long_text(300, 'x');
    // In the first byte, 0x80 marks the final frame and the low four bits are the opcode: 1 text,
    // 2 binary, 9 ping, 0 a continuation. The ping "q" sits between the fragments "c1" and "c2",
    // which the protocol allows for control frames. The 300-byte text needs the longer length
    // form, and "e\xff" is not valid UTF-8.
    const std::string burst = server_frame(0x81, "a") + server_frame(0x89, "p") +
                              server_frame(0x81, "b") + server_frame(0x01, "c1") +
                              server_frame(0x89, "q") + server_frame(0x80, "c2") +
                              server_frame(0x02, "d1") + server_frame(0x80, "d2") +
                              server_frame(0x81, long_text) + server_frame(0x81, "e\xff");
    // The first size sends the answer in large writes with several frames in each. Pieces of 7
    // bytes split frames and headers at awkward places, and the results must be the same.
    for (const std::size_t piece : {burst.size(), std::size_t{7}}) {
        SCOPED_TRACE(piece);
        std::promise<std::vector<std::pair<unsigned, std::string>>> seen;
        RawPeer peer([&](tcp::socket& socket) {
            std::string request;
            error_code ec;
            const std::size_t end =
                asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
            if (ec) return seen.set_value({});
            auto field = [&](const std::string& name) {
                auto at = request.find("\r\n" + name + ": ");
                if (at == std::string::npos) return std::string();
                at += name.size() + 4;
                return request.substr(at, request.find("\r\n", at) - at);
            };
            // The first frames go with the answer's head.
            const std::string bytes =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                websocket_accept(field("Sec-WebSocket-Key")) + "\r\n\r\n" + burst;
            for (std::size_t at = 0; at < bytes.size() && !ec; at += piece) {
                asio::write(socket, asio::buffer(bytes.substr(at, piece)), ec);
            }
            request.erase(0, end);
            seen.set_value(client_frames_until_close(socket, request));
        });
        Runtime rt(2);
        auto reads = run(rt, [&]() -> asio::awaitable<std::vector<ClientIncoming>> {
            std::vector<ClientIncoming> out;
            auto connected = co_await ClientSocket::connect(local_url("ws", peer.port()));
            if (!connected) co_return out;
            ClientSocket socket = std::move(connected).value();
            // Six reads fit the burst: "a", "b", "c1c2", "d1d2", the long text and the failure.
            // Pings do not count as messages. Stopping at the first other kind keeps the test from
            // reading a failed socket.
            for (int i = 0; i < 6; ++i) {
                out.push_back(co_await socket.read());
                if (out.back().kind != ClientIncoming::Kind::Text &&
                    out.back().kind != ClientIncoming::Kind::Binary) {
                    break;
                }
            }
            // The client never calls close here, so the close frame the peer expects has to come
            // from the failed read itself.
            socket.drop();
            co_return out;
        });
        using Kind = ClientIncoming::Kind;
        // Must hold before the entries are indexed, as a failed connection or an early error
        // leaves fewer of them.
        ASSERT_EQ(reads.size(), 6u);
        EXPECT_EQ(reads[0].kind, Kind::Text);
        EXPECT_EQ(reads[0].data, "a");
        EXPECT_EQ(reads[1].data, "b");
        EXPECT_EQ(reads[2].kind, Kind::Text);
        EXPECT_EQ(reads[2].data, "c1c2");
        EXPECT_EQ(reads[3].kind, Kind::Binary);
        EXPECT_EQ(reads[3].data, "d1d2");
        EXPECT_EQ(reads[4].data, long_text);
        EXPECT_EQ(reads[5].kind, Kind::Error);
        const auto frames = seen.get_future().get();
        ASSERT_EQ(frames.size(), 3u);
        // 0xA is a pong, which carries back the payload of the ping it answers.
        EXPECT_EQ(frames[0], (std::pair<unsigned, std::string>{0xA, "p"}));
        EXPECT_EQ(frames[1], (std::pair<unsigned, std::string>{0xA, "q"}));
        EXPECT_EQ(frames[2].first, 0x8u);
        EXPECT_EQ(frames[2].second.substr(0, 2), std::string("\x03\xEF"));  // 1007
    }
}

}  // namespace
}  // namespace zorvan::net

namespace zorvan::net {
namespace {

// A hand-written WebSocket peer, plain or over TLS: it answers the upgrade with the
// given bytes behind the answer's head and gives back the client's frames until its
// close.
template <typename Stream>
std::vector<std::pair<unsigned, std::string>> answer_then_listen(Stream& stream,
                                                                 const std::string& bytes) {
    std::string request;
    error_code ec;
    const std::size_t end = asio::read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    // No frames are returned when the request never arrived whole, which the test reports as a
    // missing close message.
    if (ec) return {};
    auto field = [&](const std::string& name) {
        auto at = request.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        at += name.size() + 4;
        return request.substr(at, request.find("\r\n", at) - at);
    };
    const std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept(field("Sec-WebSocket-Key")) + "\r\n\r\n";
    asio::write(stream, asio::buffer(head + bytes), ec);
    // Bytes behind the request's head already belong to the client's first frame, so they are
    // passed on rather than lost.
    request.erase(0, end);
    return client_frames_until_close(stream, request);
}

// A frame header announcing `length` bytes in the 64-bit form.
std::string long_frame_header(unsigned char first, std::uint64_t length) {
    // 127 announces eight length bytes, highest first. For 16 MiB, which is 0x01000000, they are
    // 00 00 00 00 01 00 00 00.
    std::string header = {static_cast<char>(first), static_cast<char>(127)};
    for (int shift = 56; shift >= 0; shift -= 8)
        header += static_cast<char>((length >> shift) & 0xFF);
    return header;
}

// Keeps a failed TLS handshake apart from a connection that worked but brought no frames.
struct PeerFrames {
    std::vector<std::pair<unsigned, std::string>> frames;
    std::string failure;  // the TLS handshake's, if it failed
};

// Serves one connection, over TLS when a context is given, with answer_then_listen.
RawPeer frame_peer(ssl::context* tls, const std::string& bytes, std::promise<PeerFrames>& seen) {
    // A RawPeer cannot be moved, as its thread holds its address; returning it directly builds it
    // in the caller's variable. bytes and seen are captured by reference and must outlive the
    // peer.
    return RawPeer([tls, &bytes, &seen](tcp::socket& socket) {
        PeerFrames out;
        if (tls == nullptr) {
            out.frames = answer_then_listen(socket, bytes);
        } else {
            ssl::stream<tcp::socket&> stream(socket, *tls);
            error_code ec;
            stream.handshake(ssl::stream_base::server, ec);
            if (ec) {
                out.failure = ec.message();
            } else {
                out.frames = answer_then_listen(stream, bytes);
            }
        }
        // Reached on the failure path too, so the test's get() does not wait in vain.
        seen.set_value(std::move(out));
    });
}

// A message the client refuses is answered with its close code, plain and over TLS: a
// text message whose last UTF-8 sequence is cut short ends with an empty final frame
// (which Beast's own check misses), or a message far larger than the socket buffers
// arrives past the read limit (over TLS the refusal used to meet the rest of it).
TEST(ClientSocketTest, RefusedMessagesAreAnsweredWithTheirCloseCodePlainAndOverTls) {
    const std::string valid = server_frame(0x81, "fine");
    // 256 times the 64 KiB read limit set below, so most of the message is still on its way when
    // the client refuses it.
    constexpr std::uint64_t kHuge = 16u * 1024 * 1024;
    struct Case {
        const char* name;
        std::string bytes;
        std::string close_code;  // the two bytes of the client's close frame
        std::string error;
    };
    const std::string bad_utf8 = "The WebSocket frame payload was not valid utf8";
    // "\xE2\x82" begins a three-byte character and "\xF0\x9F\x98" a four-byte one, each lacking
    // its last byte. The empty final frame adds nothing to complete them, so the error shows only
    // when the message ends.
    const std::vector<Case> cases = {
        {"cut sequence, then an empty final frame",
         valid + server_frame(0x01, "ok\xE2\x82") + server_frame(0x80, ""), "\x03\xEF", bad_utf8},
        {"cut sequence in a middle frame, then an empty final frame",
         valid + server_frame(0x01, "ok") + server_frame(0x00, "\xF0\x9F\x98") +
             server_frame(0x80, ""),
         std::string("\x03\xEF"), bad_utf8},
        {"too big", valid + long_frame_header(0x82, kHuge) + std::string(kHuge, 'z'), "\x03\xF1",
         "The WebSocket message exceeded the locally configured limit"},
    };
    const auto made = testing::make_test_certificate("127.0.0.1");
    auto context = server_context(made);
    Runtime rt(2);
    for (const char* scheme : {"ws", "wss"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(scheme) + ": " + c.name);
            // Declared before the peer, whose thread sets it and is joined in the peer's
            // destructor.
            std::promise<PeerFrames> seen;
            RawPeer peer =
                frame_peer(std::string_view(scheme) == "wss" ? &context : nullptr, c.bytes, seen);
            auto reads = run(rt, [&]() -> asio::awaitable<std::vector<ClientIncoming>> {
                std::vector<ClientIncoming> out;
                ClientOptions options;
                // Set for both schemes, though only wss has a certificate to verify.
                options.authority_pems = {made.authority_pem};
                options.read_limit = 64 * 1024;
                auto connected =
                    co_await ClientSocket::connect(local_url(scheme, peer.port()), options);
                if (!connected) {
                    out.push_back(
                        {ClientIncoming::Kind::Error, "connect: " + connected.error().text});
                    co_return out;
                }
                ClientSocket socket = std::move(connected).value();
                // The valid message in front has to arrive first, which shows that the failure of
                // the second read comes from the refused message and not from the connection.
                out.push_back(co_await socket.read());
                out.push_back(co_await socket.read());
                socket.drop();
                co_return out;
            });
            ASSERT_EQ(reads.size(), 2u);
            EXPECT_EQ(reads[0].kind, ClientIncoming::Kind::Text) << reads[0].data;
            EXPECT_EQ(reads[0].data, "fine");
            EXPECT_EQ(reads[1].kind, ClientIncoming::Kind::Error);
            EXPECT_EQ(reads[1].data, c.error);
            const PeerFrames got = seen.get_future().get();
            EXPECT_EQ(got.failure, "");
            // back() on an empty vector is undefined, so this case is reported and the loop moves
            // on to the next.
            if (got.frames.empty()) {
                ADD_FAILURE() << "no close message reached the peer";
                continue;
            }
            EXPECT_EQ(got.frames.back().first, 0x8u);
            // The code is the first two bytes of a close payload; any reason text behind it is
            // left out of the comparison.
            EXPECT_EQ(got.frames.back().second.substr(0, 2), c.close_code);
        }
    }
}

}  // namespace
}  // namespace zorvan::net
