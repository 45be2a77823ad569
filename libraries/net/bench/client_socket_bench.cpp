// Round trips per second over the client socket, beside a minimal Beast client, both
// against the same minimal Beast echo server on loopback.

#include "zorvan/net/asio.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Trips each client makes per benchmark iteration, so that the cost of spawning and joining the
// coroutines is spread over many messages.
constexpr int kTripsPerBatch = 100;

// Echo peer on its own io_context and two threads, apart from the runtime that drives the clients.
// Each connection gets its own strand, so its handlers never run at the same time.
class EchoServer {
  public:
    // Port 0 lets the system pick a free port, which port() reports. The acceptor listens once
    // constructed, so clients may connect at once. The accept loop is spawned before the threads
    // start, so run() finds work and does not return early.
    EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~EchoServer() {
        // The accept loop never ends by itself, so without stop() the joins would wait forever.
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
            asio::co_spawn(socket.get_executor(), echo(std::move(socket)), asio::detached);
        }
    }
    // Takes the socket by value, so the coroutine owns the connection and closes it when it ends,
    // usually because a read throws after the client has gone.
    static asio::awaitable<void> echo(tcp::socket socket) {
        try {
            websocket::stream<beast::tcp_stream> ws(std::move(socket));
            co_await ws.async_accept(asio::use_awaitable);
            beast::flat_buffer buffer;
            for (;;) {
                co_await ws.async_read(buffer, asio::use_awaitable);
                // Answers with the type of the message just read; SocketClient accepts only text
                // replies.
                ws.text(ws.got_text());
                co_await ws.async_write(buffer.data(), asio::use_awaitable);
                // Reads append to the buffer, so without this each echo would also repeat the
                // earlier messages.
                buffer.consume(buffer.size());
            }
        } catch (const std::exception&) {
        }
    }

    // Must come before the acceptor, which is built on it and has to be destroyed first.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

const std::string kMessage = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})";

// Offers the members round_trips expects of a client type: a constructor taking a strand, the
// strand itself, and static connect and trips coroutines. The caller keeps the object alive until
// their futures are done.
struct SocketClient {
    explicit SocketClient(asio::strand<asio::io_context::executor_type> s) : strand(s) {}
    asio::strand<asio::io_context::executor_type> strand;
    zorvan::net::ClientSocket socket;

    static asio::awaitable<bool> connect(SocketClient& c, std::uint16_t port) {
        zorvan::net::ClientOptions options;
        // Set for both clients, so that neither is slowed by small writes being held back.
        options.no_delay = true;
        auto s = co_await zorvan::net::ClientSocket::connect(
            "ws://127.0.0.1:" + std::to_string(port) + "/", options);
        if (!s) co_return false;
        c.socket = std::move(*s);
        co_return true;
    }
    static asio::awaitable<bool> trips(SocketClient& c) {
        for (int i = 0; i < kTripsPerBatch; ++i) {
            if (!(co_await c.socket.send_text(kMessage))) co_return false;
            auto in = co_await c.socket.read();
            if (in.kind != zorvan::net::ClientIncoming::Kind::Text) co_return false;
        }
        co_return true;
    }
};

// Baseline with the same shape as SocketClient. Errors here are thrown and come out of the
// future's get(), so the coroutines never return false.
struct BeastClient {
    explicit BeastClient(asio::strand<asio::io_context::executor_type> s) : strand(s) {}
    asio::strand<asio::io_context::executor_type> strand;
    std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;

    static asio::awaitable<bool> connect(BeastClient& c, std::uint16_t port) {
        c.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(c.strand);
        co_await beast::get_lowest_layer(*c.ws).async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
        beast::get_lowest_layer(*c.ws).socket().set_option(tcp::no_delay(true));
        co_await c.ws->async_handshake("127.0.0.1:" + std::to_string(port), "/",
                                       asio::use_awaitable);
        co_return true;
    }
    static asio::awaitable<bool> trips(BeastClient& c) {
        for (int i = 0; i < kTripsPerBatch; ++i) {
            c.ws->text(true);
            co_await c.ws->async_write(asio::buffer(kMessage), asio::use_awaitable);
            // Drops the previous echo but keeps the storage, so later reads can reuse it.
            c.buffer.clear();
            co_await c.ws->async_read(c.buffer, asio::use_awaitable);
        }
        co_return true;
    }
};

template <typename Client>
void round_trips(benchmark::State& state) {
    EchoServer server;
    zorvan::net::Runtime rt(2);
    const auto count = static_cast<std::size_t>(state.range(0));
    // Declared after the runtime so the clients, whose strands use its io_context, are destroyed
    // first.
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(asio::make_strand(rt.io_context())));
        auto& c = *clients.back();
        // Connects one client at a time and blocks until it is done, which keeps handshakes out of
        // the timed loop.
        if (!asio::co_spawn(c.strand, Client::connect(c, server.port()), asio::use_future).get()) {
            state.SkipWithError("connect failed");
            return;
        }
    }
    std::int64_t trips = 0;
    for (auto _ : state) {
        std::vector<std::future<bool>> done;
        // All clients run their batches at once. With 16 clients, one iteration makes 16 * 100 =
        // 1600 trips.
        for (auto& c : clients)
            done.push_back(asio::co_spawn(c->strand, Client::trips(*c), asio::use_future));
        for (auto& d : done) {
            if (!d.get()) state.SkipWithError("round trip failed");
        }
        trips += static_cast<std::int64_t>(count) * kTripsPerBatch;
    }
    // kIsRate divides the total by the measured time, giving trips per second over all clients
    // together.
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
}

void BM_ClientSocket(benchmark::State& state) {
    round_trips<SocketClient>(state);
}
void BM_BeastClient(benchmark::State& state) {
    round_trips<BeastClient>(state);
}

// The arguments are client counts. Real time is needed because the benchmark thread mostly blocks
// on futures, and its own CPU time would make the rate look far too high.
BENCHMARK(BM_ClientSocket)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_BeastClient)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
