// 1,000 sequential identity_get_directive calls through McpClient against the stand-in
// service on loopback, beside 1,000 round trips of the same frames over a bare
// ClientSocket.

#include <benchmark/benchmark.h>

#include "zorvan/net/asio.hpp"

#include <string>

#include "mcp/mcp_client.hpp"
#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/testing/fake_ai_service.hpp"

namespace {

namespace asio = boost::asio;
using zorvan::net::testing::wrapped;

// One benchmark iteration makes this many calls, so the item counts below multiply by it to report
// single calls.
constexpr int kCalls = 1000;
constexpr unsigned kThreads = 2;  // as the program runs its clients

// Awaits each reply before the next call, so one request at a time is under way, and stops at the
// first failure. The client is borrowed: the caller keeps it alive by blocking on the future until
// this coroutine has ended.
asio::awaitable<bool> client_calls(teamhall::mcp::McpClient* client) {
    for (int i = 0; i < kCalls; ++i) {
        auto detail = co_await client->get_directive("research");
        if (!detail) co_return false;
    }
    co_return true;
}

void BM_McpClientGetDirective(benchmark::State& state) {
    // Declared first so that it is destroyed last, after the service, the strand and the client
    // that depend on it.
    zorvan::net::Runtime runtime{kThreads};
    zorvan::testing::FakeAiService service;
    // Connected and called from one strand, as the worker task connects and calls, and
    // as the bare loop below runs.
    auto strand = asio::make_strand(runtime.io_context());
    auto connected =
        asio::co_spawn(strand, wrapped(teamhall::mcp::McpClient::connect(service.endpoint())),
                       asio::use_future);
    // The future's value has two layers: the star opens the one added by wrapped(), and the test
    // below asks the inner one whether the connection was made.
    auto client = std::move(*connected.get());
    if (!client) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        auto done = asio::co_spawn(strand, client_calls(&*client), asio::use_future);
        if (!done.get()) state.SkipWithError("call failed");
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_McpClientGetDirective)->Unit(benchmark::kMillisecond)->Iterations(5);

// The endpoint is taken by value because the coroutine runs later on the strand, when the caller's
// temporary string may be gone.
asio::awaitable<bool> bare_round_trips(std::string endpoint) {
    zorvan::net::ClientOptions options;
    // Without this the system may hold back a small frame while it waits for an acknowledgement,
    // and that delay would be counted in the round trip.
    options.no_delay = true;
    auto socket = co_await zorvan::net::ClientSocket::connect(endpoint, options);
    if (!socket) co_return false;
    // Ids run from 1 to kCalls. The keys stand in alphabetical order, the order in which
    // nlohmann::json writes an object by default.
    for (int i = 1; i <= kCalls; ++i) {
        std::string frame =
            R"({"id":)" + std::to_string(i) +
            R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"directive_id":"research"},"name":"identity_get_directive"}})";
        auto sent = co_await socket->send_text(std::move(frame));
        if (!sent) co_return false;
        auto reply = co_await socket->read();
        // Only the kind of the reply is checked; its JSON is not parsed, so the figure leaves that
        // work out.
        if (reply.kind != zorvan::net::ClientIncoming::Kind::Text) co_return false;
    }
    socket->drop();
    co_return true;
}

void BM_BareClientSocketRoundTrips(benchmark::State& state) {
    zorvan::net::Runtime runtime{kThreads};
    zorvan::testing::FakeAiService service;
    for (auto _ : state) {
        // Each iteration makes a new strand and a new connection, so one connect is spread over
        // 1,000 round trips; the client benchmark connects before its loop.
        auto done = asio::co_spawn(asio::make_strand(runtime.io_context()),
                                   bare_round_trips(service.endpoint()), asio::use_future);
        if (!done.get()) state.SkipWithError("round trip failed");
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_BareClientSocketRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
