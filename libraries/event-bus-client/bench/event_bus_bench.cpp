// Notification throughput from the fake bus to one subscriber, and the delay from a
// dropped connection to restored subscriptions (real clock; health period 1 s, so the
// delay is bounded by that period, the pool's fixed 5 s poll and one reconnect).

#include <benchmark/benchmark.h>

#include "zorvan/net/asio.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "zorvan/common/logging.hpp"
#include "zorvan/event_bus_client/client.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_event_bus.hpp"

namespace {

using namespace std::chrono_literals;
namespace ebc = zorvan::event_bus_client;
using zorvan::testing::FakeEventBus;

class CountingHandler final : public ebc::EventHandler {
  public:
    explicit CountingHandler(std::atomic<std::size_t>& count) : count_(count) {}
    boost::asio::awaitable<zorvan::Result<void, ebc::EventBusError>> handle(ebc::Event) override {
        count_.fetch_add(1);
        co_return zorvan::Result<void, ebc::EventBusError>{};
    }

  private:
    std::atomic<std::size_t>& count_;
};

// Routine lines (one INFO per notification) would measure the terminal, not the client.
void quiet_logs() {
    for (const char* name :
         {"event_bus_client::client", "event_bus_client::connection", "event_bus_client::pool",
          "event_bus_client::retry", "fake_event_bus"}) {
        zorvan::log::get(name)->set_level(spdlog::level::err);
    }
}

ebc::EventBusConfig config(const FakeEventBus& bus) {
    ebc::EventBusConfig c;
    c.service_id = "bench";
    c.event_bus_url = bus.endpoint();
    c.capability_token = "cap";
    c.retry_base_delay = 1s;
    c.max_retry_attempts = 5;
    c.min_backoff = 1s;
    c.max_backoff = 60s;
    c.auto_reconnect = true;
    c.unlimited_retries = true;
    c.auto_resubscribe = true;
    c.max_subscriptions = 100;
    c.subscription_queue_size = 1000;
    c.max_connections = 5;
    c.connection_timeout = 5s;
    c.health_check_interval = 1s;
    c.idle_timeout = 600s;
    return c;
}

// Runs a task on the runtime and waits for its result.
template <typename T>
T wait(zorvan::net::Runtime& runtime, boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        runtime.io_context(),
        [](boost::asio::awaitable<T> t,
           std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
            p->set_value(co_await std::move(t));
        }(std::move(task), promise),
        boost::asio::detached);
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("task hung");
    return future.get();
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

struct Setup {
    FakeEventBus bus;
    zorvan::net::Runtime runtime{2};
    std::atomic<std::size_t> count{0};
    std::optional<ebc::EventBusClient> client;
    std::string server_id;

    Setup() {
        quiet_logs();
        auto started = wait(runtime, ebc::EventBusClient::start(config(bus)));
        client.emplace(std::move(started).value());
        auto id = wait(runtime, client->subscribe(ebc::EventFilter{}.with_event_type("bench"),
                                                  std::make_unique<CountingHandler>(count)));
        server_id = *client->subscription(id.value())->server_subscription_id;
    }
};

void BM_NotificationsToOneSubscriber(benchmark::State& state) {
    Setup s;
    const auto event = FakeEventBus::make_event("bench", "bench-source", {{"n", 1}});
    const std::size_t batch = 2000;
    for (auto _ : state) {
        std::size_t target = s.count.load() + batch;
        for (std::size_t i = 0; i < batch; ++i) s.bus.notify(s.server_id, event);
        if (!eventually([&] { return s.count.load() >= target; }))
            state.SkipWithError("events lost");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<benchmark::IterationCount>(batch));
}
BENCHMARK(BM_NotificationsToOneSubscriber)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DropToRestoredSubscriptions(benchmark::State& state) {
    Setup s;
    for (auto _ : state) {
        auto before = s.bus.subscriptions().size();
        auto t0 = std::chrono::steady_clock::now();
        s.bus.drop_connections();
        bool restored = eventually([&] {
            auto subs = s.bus.subscriptions();
            return subs.size() > before && subs.back().live;
        });
        auto t1 = std::chrono::steady_clock::now();
        if (!restored) state.SkipWithError("not restored");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_DropToRestoredSubscriptions)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
