// A 100-step run against the fake AI service answering at once, beside its two floors
// measured in the same program: the transport (connect, one automation call, close, per
// step) and the store (an execution inserted and completed, per step, on the same file).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>

#include "db/database.hpp"
#include "mcp/mcp_client.hpp"
#include "runner/runner.hpp"
#include "zorvan/net/async.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_ai_service.hpp"

namespace {

namespace asio = boost::asio;
namespace net = zorvan::net;
using namespace taskloom;

constexpr int kSteps = 100;

// The folder, the seeded store, the runtime and the fake service that the benchmarks share. A
// failure here aborts the process, since there is no benchmark state yet to report it to.
struct Setup {
    Setup() {
        std::string pattern = (std::filesystem::temp_directory_path() / "taskloom-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        path = (dir / "workflows.db").string();
        auto opened = Database::open(path);
        if (!opened) std::abort();
        Workflow w{"w", "Bench", "bench", std::nullopt, now_utc(), now_utc(), 1, true};
        if (!opened->insert_workflow(w)) std::abort();
        // Ids and positions both start at 1, giving s1 to s100; BM_StoreFloor builds the same ids
        // again.
        for (int i = 1; i <= kSteps; ++i) {
            if (!opened->insert_step("s" + std::to_string(i), "w", i, "Step " + std::to_string(i), "Do it")) {
                std::abort();
            }
        }
    }
    ~Setup() { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
    std::string path;
    // Members are destroyed in reverse order, so the fake service goes before the runtime, and
    // both go after the destructor body has removed the folder.
    net::Runtime runtime;
    zorvan::testing::FakeAiService fake;
};

Setup& setup() {
    // Built on first use and kept until the program exits, so rows written by one benchmark are
    // still in the store when the next one runs.
    static Setup instance;
    return instance;
}

// Receives and discards the run's updates, so that the bounded channel keeps being emptied. It
// ends when a receive yields nothing.
asio::awaitable<void> drain(net::Receiver<RunUpdate> updates) {
    for (;;) {
        auto next = co_await net::async_recv(updates);
        if (!next) break;
    }
}

void BM_Run100Steps(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        auto [tx, rx] = net::make_channel<RunUpdate>(kUpdateCapacity);
        // cancel_tx is never used to send, but it stays in scope until the iteration ends, so the
        // sending side remains open for the whole run.
        auto [cancel_tx, cancel_rx] = net::make_channel<CancelSignal>(kCancelCapacity);
        // The drain is spawned before the run, so a reader is in place for the first update.
        auto drained = asio::co_spawn(s.runtime.io_context(), drain(std::move(rx)), asio::use_future);
        RunConfig config{s.path, "w", "app", s.fake.endpoint()};
        auto done = asio::co_spawn(s.runtime.io_context(),
                                   run_workflow(config, std::move(tx), std::move(cancel_rx)), asio::use_future);
        // Blocks this thread until the run is over, which also keeps config alive for as long as
        // the coroutine may use it.
        if (!done.get()) state.SkipWithError("run failed");
        // Waits for the drain too, so no coroutine of this iteration overlaps the next one.
        drained.get();
    }
    // One item is one step, so the reported rate is steps per second, comparable across the three
    // benchmarks.
    state.SetItemsProcessed(state.iterations() * kSteps);
}

// The requests the run sends: the whole task list, the outputs so far.
asio::awaitable<bool> transport_steps(std::string endpoint) {
    std::vector<std::string> outputs;
    for (int i = 0; i < kSteps; ++i) {
        auto client = co_await McpClient::connect("app", endpoint);
        if (!client) co_return false;
        // Rebuilt for each step because the list is moved into the call. With i = 2, tasks 0 and 1
        // are Completed, task 2 is Current and tasks 3 to 99 are Pending.
        std::vector<TaskItem> tasks;
        for (int t = 0; t < kSteps; ++t) {
            tasks.push_back({"Step " + std::to_string(t + 1) + ": Do it",
                             t < i ? TaskStatus::Completed : t == i ? TaskStatus::Current : TaskStatus::Pending});
        }
        auto answer = co_await client->execute_automation_step("Do it", std::move(tasks), outputs, std::nullopt);
        // Closed before the answer is checked, so a failed call also ends its connection.
        co_await client->close();
        if (!answer) co_return false;
        // The list grows by one output per step, so the last request is made with 99 of them.
        outputs.push_back(answer->output);
    }
    co_return true;
}

void BM_TransportFloor(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        auto done = asio::co_spawn(s.runtime.io_context(), transport_steps(s.fake.endpoint()), asio::use_future);
        if (!done.get()) state.SkipWithError("transport failed");
    }
    state.SetItemsProcessed(state.iterations() * kSteps);
}

void BM_StoreFloor(benchmark::State& state) {
    Setup& s = setup();
    auto opened = Database::open(s.path);
    if (!opened) std::abort();
    // One run takes the executions of all iterations; creating it stays outside the timed loop.
    auto run = opened->create_run("w");
    if (!run) std::abort();
    for (auto _ : state) {
        for (int i = 1; i <= kSteps; ++i) {
            // A fresh id per execution, because the same hundred step ids come round again in each
            // iteration.
            std::string id = new_id();
            if (!opened->insert_step_execution(id, run->id, "s" + std::to_string(i), now_utc()) ||
                !opened->complete_step_execution(id, true, std::string("Done: Step"), std::nullopt,
                                                 std::string("[]"))) {
                state.SkipWithError("store failed");
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kSteps);
}

// Wall time is what counts here: the coroutines run on the runtime's context while the benchmark
// thread mostly waits, so that thread's CPU time would miss their work.
BENCHMARK(BM_Run100Steps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransportFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
