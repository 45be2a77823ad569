// Round trips per second against one minimal Beast server on loopback that answers each
// request with its reply: a minimal Beast client, the bare client socket sending the same
// request and reading the reply, and a JSON-RPC call through the connection task, with
// and without a request time limit, and from a task on another strand than the
// connection's.

#include "zorvan/net/asio.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/rpc_connection.hpp"
#include "zorvan/net/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Trips one client makes inside a single spawned task. The cost of a co_spawn and a future is thus
// spread over 100 trips. round_trips multiplies by the same constant, so loops and count must keep
// sharing it.
constexpr int kTripsPerBatch = 100;

// The request's id, spliced into a fixed reply; enough to tell replies apart.
std::string reply_to(const std::string& request) {
    // A plain text search, not a JSON parse. For kRequest the key is found at 1, so the value
    // starts at 6 and the comma ends it at 7, giving "1". The closing brace is a terminator too,
    // for an id that comes last. The value is copied verbatim, so a string id keeps its quotes.
    // Without an id the reply carries 0.
    auto at = request.find("\"id\":");
    std::string id = "0";
    if (at != std::string::npos) {
        auto from = at + 5;
        auto to = request.find_first_of(",}", from);
        id = request.substr(from, to - from);
    }
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"ok":true}})";
}

// Runs on its own io_context and two threads, apart from the runtime the clients use. io_ is
// declared first because the acceptor is built on it.
class ReplyServer {
  public:
    // Port 0 lets the system pick a free port, which port() reads back. The accept loop is spawned
    // before the threads start, so that run() finds work and does not return at once.
    ReplyServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~ReplyServer() {
        // run() returns in both threads only after the stop, as the accept loop never ends by
        // itself. The joins must come before the members go: destroying a joinable thread
        // terminates the process.
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            // Each connection gets a strand of its own, so the two threads never run handlers of
            // one connection at the same time.
            auto socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
    // One session, request by request. It has no exit of its own: a failed read or write, such as
    // after the client has gone, throws and ends it quietly.
    static asio::awaitable<void> serve(tcp::socket socket) {
        try {
            websocket::stream<beast::tcp_stream> ws(std::move(socket));
            co_await ws.async_accept(asio::use_awaitable);
            beast::flat_buffer buffer;
            for (;;) {
                co_await ws.async_read(buffer, asio::use_awaitable);
                // Must be a named local: the write only refers to its bytes until it completes.
                std::string reply = reply_to(beast::buffers_to_string(buffer.data()));
                // Beast appends to the buffer, so an unconsumed request would be joined to the
                // next one.
                buffer.consume(buffer.size());
                ws.text(true);
                co_await ws.async_write(asio::buffer(reply), asio::use_awaitable);
            }
        } catch (const std::exception&) {
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

const std::string kRequest = R"({"id":1,"jsonrpc":"2.0","method":"ping","params":{}})";

std::string url_of(std::uint16_t port) {
    return "ws://127.0.0.1:" + std::to_string(port) + "/";
}

// The shape round_trips expects of a client: a constructor taking a strand, a strand member, and
// static connect and trips tasks. They take the client by reference, so it must outlive them.
struct SocketClient {
    explicit SocketClient(asio::strand<asio::io_context::executor_type> s) : strand(s) {}
    asio::strand<asio::io_context::executor_type> strand;
    zorvan::net::ClientSocket socket;

    static asio::awaitable<bool> connect(SocketClient& c, std::uint16_t port) {
        zorvan::net::ClientOptions options;
        options.no_delay = true;
        auto s = co_await zorvan::net::ClientSocket::connect(url_of(port), options);
        if (!s) co_return false;
        c.socket = std::move(*s);
        co_return true;
    }
    static asio::awaitable<bool> trips(SocketClient& c) {
        for (int i = 0; i < kTripsPerBatch; ++i) {
            auto sent = co_await c.socket.send_text(kRequest);
            if (!sent) co_return false;
            auto in = co_await c.socket.read();
            // A close, an end of stream or an error fails the whole batch; the reply's text is not
            // compared.
            if (in.kind != zorvan::net::ClientIncoming::Kind::Text) co_return false;
        }
        co_return true;
    }
};

// Unlike the other clients it reports failure by exception, which comes out of the future's get()
// in round_trips.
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
            co_await c.ws->async_write(asio::buffer(kRequest), asio::use_awaitable);
            // The read appends, so the previous reply is dropped first.
            c.buffer.clear();
            co_await c.ws->async_read(c.buffer, asio::use_awaitable);
        }
        co_return true;
    }
};


// TimeLimit: every request with a time limit, as the clients that set one make them.
// Elsewhere: the connection is opened from a task on another strand than the calls come
// from, so that every call is handed to the connection's strand and back; otherwise the
// calling task opened it, as a client's own task does.
template <bool TimeLimit, bool Elsewhere = false>
struct RpcClientOf {
    // The second strand sits on the same underlying executor, so its work can run in parallel with
    // the first strand's.
    explicit RpcClientOf(asio::strand<asio::io_context::executor_type> s)
        : strand(s), other(asio::make_strand(s.get_inner_executor())) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::strand<asio::io_context::executor_type> other;
    std::shared_ptr<zorvan::net::RpcConnection> connection;

    static asio::awaitable<bool> open(RpcClientOf& c, std::uint16_t port) {
        zorvan::net::ClientOptions options;
        options.no_delay = true;
        // Named: GCC 12 destroys an aggregate temporary inside a co_await twice.
        zorvan::net::RpcOptions rpc_options;
        // A loopback trip normally ends long before 30 seconds, so the figure shows the cost of
        // carrying a limit, not of reaching it.
        if (TimeLimit) rpc_options.request_timeout = std::chrono::seconds(30);
        auto opened =
            co_await zorvan::net::RpcConnection::connect(url_of(port), options, rpc_options);
        if (!opened) co_return false;
        c.connection = std::move(*opened);
        co_return true;
    }
    static asio::awaitable<bool> connect(RpcClientOf& c, std::uint16_t port) {
        if (!Elsewhere) co_return co_await open(c, port);
        // The caller stays suspended until open has finished on the other strand, then resumes on
        // its own; trips still runs on c.strand.
        co_return co_await asio::co_spawn(c.other, open(c, port), asio::use_awaitable);
    }
    static asio::awaitable<bool> trips(RpcClientOf& c) {
        for (int i = 0; i < kTripsPerBatch; ++i) {
            // Each call is awaited before the next, so a client has one request in flight.
            auto outcome = co_await c.connection->call("ping", nlohmann::ordered_json::object());
            if (!outcome) co_return false;
        }
        co_return true;
    }
};

using RpcClient = RpcClientOf<false>;
using TimedRpcClient = RpcClientOf<true>;
using ElsewhereRpcClient = RpcClientOf<false, true>;

// Connects state.range(0) clients untimed, then in each iteration runs one batch per client
// concurrently and waits for them all.
template <typename Client>
void round_trips(benchmark::State& state) {
    ReplyServer server;
    zorvan::net::Runtime rt(2);
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < count; ++i) {
        // Held by pointer because running tasks refer to the client, whose address must not change
        // as the vector grows.
        clients.push_back(std::make_unique<Client>(asio::make_strand(rt.io_context())));
        auto& c = *clients.back();
        if (!asio::co_spawn(c.strand, Client::connect(c, server.port()), asio::use_future).get()) {
            state.SkipWithError("connect failed");
            return;
        }
    }
    std::int64_t trips = 0;
    for (auto _ : state) {
        std::vector<std::future<bool>> done;
        for (auto& c : clients)
            done.push_back(asio::co_spawn(c->strand, Client::trips(*c), asio::use_future));
        // Every future is waited for even after a failed one, so that no batch overlaps the next
        // on the same client.
        for (auto& d : done) {
            if (!d.get()) state.SkipWithError("round trip failed");
        }
        // With 16 clients an iteration adds 16 * 100 = 1600 trips.
        trips += static_cast<std::int64_t>(count) * kTripsPerBatch;
    }
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
    // Clients go while the runtime and server still exist; on the early return, reverse
    // declaration order gives the same sequence.
    clients.clear();
}

void BM_BeastClient(benchmark::State& state) {
    round_trips<BeastClient>(state);
}
void BM_BareSocket(benchmark::State& state) {
    round_trips<SocketClient>(state);
}
void BM_RpcCall(benchmark::State& state) {
    round_trips<RpcClient>(state);
}
void BM_RpcCallWithTimeLimit(benchmark::State& state) {
    round_trips<TimedRpcClient>(state);
}
void BM_RpcCallFromAnotherStrand(benchmark::State& state) {
    round_trips<ElsewhereRpcClient>(state);
}

// Arg is the number of clients. Real time is used because the benchmark thread mostly blocks on
// futures, so its own CPU time would miss the work.
BENCHMARK(BM_BeastClient)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_BareSocket)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_RpcCall)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_RpcCallWithTimeLimit)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_RpcCallFromAnotherStrand)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
