// From the fake AI service's answer to a run's last step to the first presented frame with
// the green Run button, through the stand-in host with the real program; beside it one
// frame-loop turn (a hover change to its frame) and the run's two finishing writes (the
// step's execution completed, the run completed) on a copy of the same store.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "devhost/host.hpp"
#include "devhost/input_events.hpp"
#include "devhost/testing/frame_pixels.hpp"
#include "zorvan/testing/temp_folder.hpp"
#include "zorvan/testing/fake_ai_service.hpp"

namespace {

using namespace std::chrono_literals;
using namespace taskloom;
namespace ipc = zorvan::framework::ipc;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 50;
// At 900 x 500: the Run button spans x 776-876, y 24-64; a point clear of its label and
// corners, and a place away from every hover.
constexpr std::uint32_t kButtonX = 790, kButtonY = 44;
constexpr float kAwayX = 600, kAwayY = 300;

fs::path seed(const fs::path& data) {
    fs::create_directories(data / "databases");
    const fs::path file = data / "databases" / "workflows.db";
    auto db = Database::open(file.string());
    if (!db) throw std::runtime_error(db.error().detailed());
    Workflow w;
    w.id = "w";
    w.name = "Bench";
    w.slug = slugify(w.name);
    w.created_at = w.updated_at = now_utc();
    (void)db->insert_workflow(w);
    (void)db->insert_step("s1", "w", 1, "Step 1", "Do it");
    return file;
}

devhost::testing::Rgb button_colour(const devhost::Host& host) {
    auto view = host.presented_surface();
    return view ? devhost::testing::pixel_of(*view, kButtonX, kButtonY) : devhost::testing::Rgb{};
}

// #4caf50, or #388e3c under the pointer.
bool green_button(const devhost::Host& host) {
    const devhost::testing::Rgb c = button_colour(host);
    return c == devhost::testing::Rgb{0x4C, 0xAF, 0x50} || c == devhost::testing::Rgb{0x38, 0x8E, 0x3C};
}

bool click(devhost::Host& host, float x, float y) {
    return host.send_input(devhost::pointer_down(x, y, ipc::MouseButton::Left)) &&
           host.send_input(devhost::pointer_up(x, y, ipc::MouseButton::Left));
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values.at(at);
}

struct Guest {
    zorvan::testing::TempFolder temp{"taskloom-bench"};
    fs::path store;
    zorvan::testing::FakeAiService fake;
    std::optional<devhost::Host> host;

    bool start() {
        store = seed(temp.path() / "data");
        devhost::HostOptions options;
        options.guest_argv = {TASKLOOM_BINARY};
        options.socket_name = (temp.path() / "host.sock").string();
        options.data_dir = (temp.path() / "data").string();
        options.guest_env = {{"XDG_RUNTIME_DIR", temp.path().string()},
                             {"HOME", temp.path().string()},
                             {"ZORVAN_AI_ENDPOINT", fake.endpoint()}};
        options.width = 900;
        options.height = 500;
        options.timeout = 30s;
        auto created = devhost::Host::create(std::move(options));
        if (!created || !created->start() || !created->wait_fresh_frame()) return false;
        host.emplace(std::move(*created));
        // The workflow is the list's first row.
        return click(*host, 140, 96) && host->wait_fresh_frame().has_value();
    }
    ~Guest() {
        if (host) {
            (void)host->close_window();
            (void)host->wait_exit(10s);
        }
    }
};

void AnswerToGreenButton(benchmark::State& state) {
    Guest guest;
    if (!guest.start()) {
        state.SkipWithError("the guest did not start");
        return;
    }
    devhost::Host& host = *guest.host;
    std::vector<double> times;
    std::size_t answered = 0;
    for (auto _ : state) {
        guest.fake.script_reply(R"({"output":"done","success":true})");
        if (!click(host, kButtonX, kButtonY) ||
            !host.send_input(devhost::pointer_move(kAwayX, kAwayY))) {
            state.SkipWithError("input failed");
            return;
        }
        // The answer leaves as soon as the request is in: its arrival starts the clock.
        const auto give_up = Clock::now() + 30s;
        while (guest.fake.requests("tools/call") == answered) {
            if (Clock::now() > give_up) {
                state.SkipWithError("no request for the step");
                return;
            }
            std::this_thread::yield();
        }
        const auto start = Clock::now();
        ++answered;
        for (;;) {
            if (!host.wait_frame(10s)) {
                state.SkipWithError("no frame after the answer");
                return;
            }
            if (green_button(host)) break;
            if (Clock::now() - start > 10s) {
                std::cerr << "button " << button_colour(host) << ", requests "
                          << guest.fake.requests("tools/call") << "\n";
                state.SkipWithError("the Run button did not turn green");
                return;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        times.push_back(seconds * 1e3);
        state.SetIterationTime(seconds);
        host.pump_for(20ms);
    }
    state.counters["median_ms"] = percentile(times, 0.5);
    state.counters["p99_ms"] = percentile(times, 0.99);
}
BENCHMARK(AnswerToGreenButton)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// One turn of the frame loop that renders: the pointer on and off the Run button.
void HoverTurn(benchmark::State& state) {
    Guest guest;
    if (!guest.start()) {
        state.SkipWithError("the guest did not start");
        return;
    }
    devhost::Host& host = *guest.host;
    bool on = false;
    for (auto _ : state) {
        on = !on;
        const auto start = Clock::now();
        (void)host.send_input(on ? devhost::pointer_move(kButtonX, kButtonY)
                                 : devhost::pointer_move(kAwayX, kAwayY));
        if (!host.wait_fresh_frame()) {
            state.SkipWithError("no frame");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        host.pump_for(120ms);  // past the 100 ms colour change
    }
}
BENCHMARK(HoverTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// The run's two finishing writes on the same kind of store.
void FinishingWrites(benchmark::State& state) {
    zorvan::testing::TempFolder temp{"taskloom-bench"};
    auto db = Database::open(seed(temp.path() / "data").string());
    if (!db) {
        state.SkipWithError("no store");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto run = db->create_run("w");
        std::string execution = new_id();
        bool ok = run && db->insert_step_execution(execution, run->id, "s1", now_utc());
        state.ResumeTiming();
        ok = ok && db->complete_step_execution(execution, true, std::string("done"), std::nullopt, std::string("[]")) &&
             db->complete_run(run->id, true, std::nullopt);
        if (!ok) state.SkipWithError("store failed");
    }
}
BENCHMARK(FinishingWrites)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace
