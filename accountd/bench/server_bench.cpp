// Requests per second and latency of the WebSocket front over loopback, with 1, 16 and
// 64 connections each sending its next request as soon as the previous reply arrived.
// A bare Beast echo server on the same runtime gives the floor that the transport sets.
// The clients are the net library's, the same for both servers.
//
// Counters: req_per_s (completed requests in the measured window), p50_us and p99_us
// (round trip of one request, seen by the client), cpu_us_per_req (CPU time of the whole
// process over the case, every thread counted: server, clients and the capability
// stand-in alike, divided by every request of the case, warm-up included). Each case
// runs for about two seconds after a short warm-up. The CPU column is the process's too.
// requests: every request of the case, the warm-up's included.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_provider.hpp"
#include "blocking_pool.hpp"
#include "capability/capability_client.hpp"
#include "server/server.hpp"
#include "test_support.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/descriptor_limit.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/rpc_client/test_support.hpp"
#include "zorvan/testing/fake_capability_service.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using zorvan::rpc_client::testing::run;

constexpr auto kWarmUp = std::chrono::milliseconds(300);
constexpr auto kMeasure = std::chrono::milliseconds(2000);

// Of the cores the process may run on (two under `taskset -c 2,3`), not of the machine's.
unsigned half_the_cores() {
    return std::max(1u, zorvan::net::usable_cores() / 2);
}

// ---------------------------------------------------------------------------------------
// The reference: a Beast WebSocket server that sends every message back.

asio::awaitable<void> echo_session(tcp::socket socket) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    error_code ec;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws.auto_fragment(false);
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ws.text(ws.got_text());
        co_await ws.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> echo_listener(std::shared_ptr<tcp::acceptor> acceptor) {
    auto executor = acceptor->get_executor();
    for (;;) {
        tcp::socket socket(asio::make_strand(executor));
        error_code ec;
        co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto session_executor = socket.get_executor();
        asio::co_spawn(session_executor, echo_session(std::move(socket)), asio::detached);
    }
}

// ---------------------------------------------------------------------------------------
// accountd's front with a real store, the local provider and a capability client that
// talks to an in-process stand-in.

constexpr const char* kServiceToken = "bench-service-capability";

class Service {
  public:
    // As many threads as accountd's listener has, so that the echo is served alike.
    Service() : runtime_(zorvan::net::usable_cores()) {
        zorvan::log::get("accountd")->set_level(spdlog::level::warn);
        zorvan::log::get("accountd::server")->set_level(spdlog::level::warn);
        zorvan::log::get("accountd::store")->set_level(spdlog::level::warn);

        namespace service = zorvan::capability_service_client;
        service::Permission invoke{service::PermissionKind::ServiceInvoke,
                                   accountd::capability::kServicePattern};
        nlohmann::json info = {
            {"token_id", "bench-service"},
            {"rights", nlohmann::json::array({nlohmann::json::parse(invoke.to_json().dump())})},
            {"expires_at", static_cast<std::int64_t>(std::time(nullptr)) + 24 * 3600},
            {"is_active", true},
            {"issued_by", "bench"},
            {"issued_to", "bench-service"},
            {"resource_pattern", accountd::capability::kServicePattern},
        };
        fake_.add_capability(kServiceToken, info);

        accountd::UserManagerConfig config;
        config.auth.argon2_memory_kib = accountd::testing::test_argon2().memory_kib;
        config.auth.argon2_passes = accountd::testing::test_argon2().passes;
        config.auth.argon2_lanes = accountd::testing::test_argon2().lanes;
        config.server.max_connections = 4096;
        auto store = accountd::testing::open_test_store(dir_);
        auto auth = accountd::create_auth_provider(config.auth, store, blocking_);
        auto client = run(runtime_, accountd::capability::CapabilityClient::connect(
                                        fake_.endpoint(), "bench-admin-token", {},
                                        accountd::system_clock_seconds));
        if (!client) throw std::runtime_error("capability client: " + client.error().to_string());
        manager_ = accountd::UserManager{config, store, auth, *client, blocking_};

        auto account = run(runtime_, auth->register_user("bench-user", "bench-password", {}));
        if (!account) throw std::runtime_error("register: " + account.error().to_string());
        user_id_ = account->id;

        std::promise<tcp::endpoint> listening;
        auto bound = listening.get_future();
        std::function<void(const tcp::endpoint&)> on_listening =
            [&listening](const tcp::endpoint& e) { listening.set_value(e); };
        asio::co_spawn(
            runtime_.io_context(),
            accountd::server::start_listening("127.0.0.1:0", manager_, std::move(on_listening)),
            asio::detached);
        accountd_endpoint_ = bound.get();

        auto acceptor = std::make_shared<tcp::acceptor>(
            runtime_.io_context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        echo_endpoint_ = acceptor->local_endpoint();
        asio::co_spawn(runtime_.io_context(), echo_listener(acceptor), asio::detached);
    }
    ~Service() { blocking_->shutdown(); }

    const tcp::endpoint& accountd_endpoint() const { return accountd_endpoint_; }
    const tcp::endpoint& echo_endpoint() const { return echo_endpoint_; }
    const std::string& user_id() const { return user_id_; }

  private:
    zorvan::testing::FakeCapabilityService fake_;
    accountd::testing::TempDir dir_;
    std::shared_ptr<accountd::BlockingPool> blocking_ = std::make_shared<accountd::BlockingPool>();
    zorvan::net::Runtime runtime_;
    accountd::UserManager manager_;
    std::string user_id_;
    tcp::endpoint accountd_endpoint_;
    tcp::endpoint echo_endpoint_;
};

// Built on first use and kept for the whole run, so that every case measures the same
// warm service; main takes it down before the process ends.
std::unique_ptr<Service> the_service;

Service& service() {
    if (!the_service) the_service = std::make_unique<Service>();
    return *the_service;
}

// ---------------------------------------------------------------------------------------
// The load: closed-loop clients on a runtime of their own.

struct Load {
    std::uint64_t requests = 0;
    std::uint64_t all_requests = 0;  // the warm-up's too
    double seconds = 0;
    std::vector<std::int64_t> latencies_ns;
    std::string failure;
};

using zorvan::net::ClientSocket;
using Strand = asio::strand<asio::io_context::executor_type>;

asio::awaitable<void> connect_client(const tcp::endpoint& server, ClientSocket& socket,
                                     std::string& failure) {
    zorvan::net::ClientOptions options;
    options.no_delay = true;
    auto connected = co_await ClientSocket::connect(
        "ws://127.0.0.1:" + std::to_string(server.port()) + "/", std::move(options));
    if (!connected) {
        failure = "connect: " + connected.error().text;
        co_return;
    }
    socket = std::move(connected).value();
}

asio::awaitable<void> client_loop(ClientSocket& socket, std::string request, std::string expect,
                                  Clock::time_point measure_from, Clock::time_point until,
                                  std::vector<std::int64_t>& latencies, std::uint64_t& count,
                                  std::uint64_t& all, std::string& failure) {
    using Kind = zorvan::net::ClientIncoming::Kind;
    for (;;) {
        const auto sent = Clock::now();
        if (sent >= until) break;
        auto written = co_await socket.send_text(request);
        if (!written) {
            failure = "connection failed: " + written.error();
            break;
        }
        auto reply = co_await socket.read();
        if (reply.kind != Kind::Text) {
            failure = "connection failed: " + (reply.data.empty() ? "no reply" : reply.data);
            break;
        }
        const auto received = Clock::now();
        ++all;
        if (sent >= measure_from) {
            latencies.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(received - sent).count());
            ++count;
        }
        if (count == 1 && failure.empty() && reply.data.find(expect) == std::string::npos) {
            failure = "unexpected reply: " + reply.data;
        }
    }
}

// Runs io on half the cores (at least one thread) until it has no more work.
void run_clients(asio::io_context& io) {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < half_the_cores(); ++t) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    io.restart();
}

Load drive(const tcp::endpoint& server, const std::string& request, const std::string& expect,
           int connections) {
    asio::io_context io;
    const auto n = static_cast<std::size_t>(connections);
    // Each socket stays on the strand it connected on.
    std::vector<Strand> strands;
    for (std::size_t i = 0; i < n; ++i) strands.push_back(asio::make_strand(io));
    std::vector<ClientSocket> sockets(n);
    std::vector<std::string> failures(n);
    Load load;
    for (std::size_t i = 0; i < n; ++i) {
        asio::co_spawn(strands[i], connect_client(server, sockets[i], failures[i]), asio::detached);
    }
    run_clients(io);
    for (const auto& failure : failures) {
        if (!failure.empty()) {
            load.failure = failure;
            return load;
        }
    }

    std::vector<std::vector<std::int64_t>> latencies(n);
    std::vector<std::uint64_t> counts(n, 0);
    std::vector<std::uint64_t> all(n, 0);
    const auto measure_from = Clock::now() + kWarmUp;
    const auto until = measure_from + kMeasure;
    for (std::size_t i = 0; i < n; ++i) {
        latencies[i].reserve(1 << 16);
        asio::co_spawn(strands[i],
                       client_loop(sockets[i], request, expect, measure_from, until, latencies[i],
                                   counts[i], all[i], failures[i]),
                       asio::detached);
    }
    run_clients(io);

    for (auto& socket : sockets) socket.drop();
    for (std::size_t i = 0; i < n; ++i) {
        load.requests += counts[i];
        load.all_requests += all[i];
        load.latencies_ns.insert(load.latencies_ns.end(), latencies[i].begin(), latencies[i].end());
        if (load.failure.empty() && !failures[i].empty()) load.failure = failures[i];
    }
    load.seconds = std::chrono::duration<double>(kMeasure).count();
    return load;
}

double percentile_us(std::vector<std::int64_t>& values, double fraction) {
    if (values.empty()) return 0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                     values.end());
    return static_cast<double>(values[index]) / 1000.0;
}

// User and system time of every thread of the process so far.
std::chrono::microseconds process_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto of = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

void measure(benchmark::State& state, const tcp::endpoint& server, const std::string& request,
             const std::string& expect) {
    const int connections = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const auto cpu_before = process_cpu();
        Load load = drive(server, request, expect, connections);
        const auto cpu = process_cpu() - cpu_before;
        if (!load.failure.empty()) {
            state.SkipWithError(load.failure.c_str());
            return;
        }
        state.SetIterationTime(load.seconds);
        state.counters["req_per_s"] = static_cast<double>(load.requests) / load.seconds;
        state.counters["p50_us"] = percentile_us(load.latencies_ns, 0.50);
        state.counters["p99_us"] = percentile_us(load.latencies_ns, 0.99);
        state.counters["connections"] = connections;
        // Every request of the case, so that system calls counted over a run (strace -c)
        // can be divided by it.
        state.counters["requests"] = static_cast<double>(load.all_requests);
        state.counters["cpu_us_per_req"] =
            load.all_requests == 0
                ? 0.0
                : static_cast<double>(cpu.count()) / static_cast<double>(load.all_requests);
    }
}

const std::string kHealthRequest = R"({"jsonrpc":"2.0","id":1,"method":"health.check"})";

void BM_EchoReference(benchmark::State& state) {
    measure(state, service().echo_endpoint(), kHealthRequest, "health.check");
}

void BM_HealthCheck(benchmark::State& state) {
    measure(state, service().accountd_endpoint(), kHealthRequest, R"("status":"ok")");
}

void BM_GetUserById(benchmark::State& state) {
    const nlohmann::json request = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "user.get_by_id"},
        {"params", {{"capability", kServiceToken}, {"user_id", service().user_id()}}},
    };
    measure(state, service().accountd_endpoint(), request.dump(), R"("username":"bench-user")");
}

void connection_counts(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseManualTime()->MeasureProcessCPUTime()->Unit(
        benchmark::kMillisecond);
}

BENCHMARK(BM_EchoReference)->Apply(connection_counts);
BENCHMARK(BM_HealthCheck)->Apply(connection_counts);
BENCHMARK(BM_GetUserById)->Apply(connection_counts);

}  // namespace

// Our own entry (it takes precedence over benchmark_main's) so that the service's
// threads stop before static destruction begins.
int main(int argc, char** argv) {
    // As accountd does at start: its connection limit is sized by the descriptor limit.
    zorvan::net::raise_descriptor_limit();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    the_service.reset();
    benchmark::Shutdown();
    return 0;
}
