// validate() calls per second against the stand-in capability service on loopback:
// answered from the cache, and sent to the service (a fresh resource each call), with
// 1 and 16 callers running at once. Each caller is a task of its own on a runtime with
// one worker thread per caller, so that 16 callers are 16 threads calling at once (the
// client's connection task shares those threads; the stand-in runs on its own).
// Each iteration is a batch of 64 calls per caller.

#include <benchmark/benchmark.h>

#include "zorvan/net/asio.hpp"

#include <atomic>
#include <future>
#include <vector>

#include "zorvan/capability_service_client/client.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_capability_service.hpp"

namespace {

namespace asio = boost::asio;
using zorvan::capability_service_client::CapabilityClient;
using zorvan::capability_service_client::ClientConfig;

constexpr int kCallsPerCaller = 64;

asio::awaitable<std::optional<CapabilityClient>> connect(ClientConfig config) {
    auto client = co_await CapabilityClient::connect_with_config(std::move(config));
    if (!client) co_return std::nullopt;
    co_return std::move(client).value();
}

asio::awaitable<bool> caller(const CapabilityClient& client, bool cached,
                             std::atomic<std::uint64_t>& next) {
    bool ok = true;
    for (int i = 0; i < kCallsPerCaller; ++i) {
        std::string resource =
            cached ? "user-manager://*" : "resource-" + std::to_string(next.fetch_add(1));
        auto verdict = co_await client.validate("cap_bench", "ServiceInvoke", resource);
        ok = ok && verdict.has_value();
    }
    co_return ok;
}

void BM_Validate(benchmark::State& state) {
    bool cached = state.range(0) != 0;
    auto callers = static_cast<int>(state.range(1));
    zorvan::log::init("off");
    zorvan::testing::FakeCapabilityService service;
    zorvan::net::Runtime runtime(static_cast<unsigned>(callers));
    auto connected = asio::co_spawn(runtime.io_context(),
                                    connect(ClientConfig("bench", service.endpoint(), "cap_admin")),
                                    asio::use_future)
                         .get();
    if (!connected) {
        state.SkipWithError("cannot connect to the stand-in service");
        return;
    }
    const CapabilityClient& client = *connected;
    std::atomic<std::uint64_t> next{0};
    // The cached case answers every call from the entry this first call stores.
    asio::co_spawn(runtime.io_context(), caller(client, true, next), asio::use_future).get();

    for (auto _ : state) {
        std::vector<std::future<bool>> batch;
        batch.reserve(static_cast<std::size_t>(callers));
        for (int i = 0; i < callers; ++i) {
            batch.push_back(asio::co_spawn(runtime.io_context(), caller(client, cached, next),
                                           asio::use_future));
        }
        for (auto& done : batch) {
            if (!done.get()) state.SkipWithError("validate failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * callers * kCallsPerCaller);
    state.counters["requests_sent"] = static_cast<double>(service.requests("validate_capability"));
    state.counters["threads"] = callers;
    connected.reset();
}

BENCHMARK(BM_Validate)
    ->ArgNames({"cached", "callers"})
    ->ArgsProduct({{1, 0}, {1, 16}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
