// One AI completion round trip on loopback against the stand-in service: complete()
// to the AiResult taken from the result channel, as a frame loop would poll it.
// Reports the median and 99th percentile of the per-request latency.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "ai/ai_client.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_ai_service.hpp"

namespace {

using namespace std::chrono_literals;
using zorvan::framework::ai::AiClient;
using zorvan::framework::ai::AiMessage;
using zorvan::framework::ai::AiRole;

// Nearest-rank percentile on a sorted copy, so the caller's samples keep their order. For 5000
// values, p = 0.99 gives 0.99 * 4999 + 0.5 = 4949.51 and so index 4949; p = 0.5 gives index 2500.
// No values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

void BM_AiRoundTrip(benchmark::State& state) {
    zorvan::log::init("off");
    zorvan::testing::FakeAiService service;
    service.set_default_reply("Move 11-15. TALK: Your move, human.");
    // Declared after the service and before the client, so the client goes first at the end, then
    // the runtime, then the service.
    zorvan::net::Runtime runtime(2);
    auto [client, rx] = AiClient::with_endpoint(runtime, service.endpoint());
    while (!client.connected()) std::this_thread::sleep_for(1ms);
    std::vector<AiMessage> prompt = {{AiRole::System, "You play Black in a game of checkers."},
                                     {AiRole::User, "Board: ... Your move."}};
    std::vector<double> micros;
    // Reserved up front so that no iteration pays for growing the vector.
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto id = client.complete(prompt);
        for (;;) {
            auto r = rx.try_recv();
            if (r) {
                if (r->id != id || !r->result.has_value()) state.SkipWithError("unexpected result");
                break;
            }
            // Yields instead of sleeping, since a sleep's granularity would be added to the
            // measured latency.
            std::this_thread::yield();
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
// Wall time is used because the work happens largely on the runtime's threads, which the calling
// thread's CPU time would not show.
BENCHMARK(BM_AiRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
