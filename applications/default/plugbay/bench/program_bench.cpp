// The real program under the stand-in host, timed from the host's side:
//  - a click on a card, sent by the host, to the first presented frame that shows the
//    card's detail view, over open and close pairs; beside a click on empty list space to
//    the first frame drawn after the program took it;
//  - start-up, from launching the program to its first presented frame, with 500
//    installed integrations beside none.
// Each reports its median and 99th percentile in milliseconds as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program_bundle.hpp"
#include "temp_tree.hpp"

namespace plugbay {
namespace {

using namespace std::chrono_literals;
using namespace plugbay::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr Rgb kDarkBackground{0x1C, 0x1C, 0x1E};
constexpr Rgb kDarkBorder{0x3A, 0x3A, 0x3E};
// The list's header line at 900 x 580: drawn in the list view, background in the detail.
constexpr std::uint32_t kLineX = 5;
constexpr std::uint32_t kLineY = 59;

class Session {
  public:
    // With `full`, every integration has each section of the detail view: setup text,
    // actions, two configuration fields and tools.
    explicit Session(int integrations, bool full = false)
        : bundle_(temp_.root() / "bundle", PLUGBAY_BINARY, PLUGBAY_CODEPOINTS, FAKE_INTEGRATION_BINARY) {
        fs::create_directories(temp_.root() / "home");
        fs::create_directories(run_dir());
        ::chmod(run_dir().c_str(), 0700);
        for (int i = 0; i < integrations; ++i) {
            SampleIntegration sample = numbered(i, i % 2 == 0);
            if (full) sample = notes_sync("", sample.id);
            sample.executable = false;
            bundle_.add(sample);
            // Installed: each has its executable, a link to one copy of the fake.
            const fs::path exe = bundle_.binary(sample.id);
            if (first_binary_.empty()) {
                fs::copy_file(FAKE_INTEGRATION_BINARY, exe);
                ::chmod(exe.c_str(), 0755);
                first_binary_ = exe;
            } else {
                fs::create_hard_link(first_binary_, exe);
            }
        }
    }

    fs::path run_dir() const { return temp_.root() / "run"; }

    // The host is made, the program launched and the first frame awaited; returns the
    // time from the launch to that frame.
    std::optional<Clock::duration> start() {
        devhost::HostOptions options;
        options.guest_argv = {bundle_.executable().string()};
        options.socket_name = (run_dir() / "host.sock").string();
        options.data_dir = (temp_.root() / "data").string();
        options.width = 900;
        options.height = 580;
        options.guest_env = {{"HOME", (temp_.root() / "home").string()},
                             {"XDG_RUNTIME_DIR", run_dir().string()},
                             {"ZORVAN_CREDENTIAL_PROXY_URL", "http://127.0.0.1:1"},
                             {"SPDLOG_LEVEL", "error"}};
        options.guest_stderr_path = (temp_.root() / "guest.log").string();
        options.timeout = 30s;
        auto created = devhost::Host::create(std::move(options));
        if (!created) return fail(created.error());
        host_.emplace(std::move(*created));
        const auto begin = Clock::now();
        if (auto started = host_->start(); !started) return fail(started.error());
        if (auto frame = host_->wait_frame(); !frame) return fail(frame.error());
        const auto took = Clock::now() - begin;
        if (auto fresh = host_->wait_fresh_frame(); !fresh) return fail(fresh.error());
        return took;
    }

    void stop() {
        if (!host_) return;
        if (host_->close_window()) (void)host_->wait_exit();
        host_.reset();
    }
    ~Session() { stop(); }

    bool click(float x, float y) {
        return host_->send_input(devhost::pointer_down(x, y, ipc::MouseButton::Left)) &&
               host_->send_input(devhost::pointer_up(x, y, ipc::MouseButton::Left));
    }
    Rgb pixel(std::uint32_t x, std::uint32_t y) const {
        auto view = host_->presented_surface();
        return view ? pixel_of(*view, x, y) : Rgb{};
    }
    // Frames until the list's header line shows (or not); false on a host failure.
    bool wait_for_list(bool shown) {
        const Rgb wanted = shown ? kDarkBorder : kDarkBackground;
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (!host_->wait_frame()) return false;
            if (pixel(kLineX, kLineY) == wanted) return true;
        }
        return false;
    }
    bool fresh_frame() { return static_cast<bool>(host_->wait_fresh_frame()); }

    const std::string& error() const { return error_; }

  private:
    std::nullopt_t fail(std::string text) {
        error_ = std::move(text) + "\n" + TempTree::read(temp_.root() / "guest.log");
        return std::nullopt;
    }

    TempTree temp_;
    TestBundle bundle_;
    fs::path first_binary_;
    std::optional<devhost::Host> host_;
    std::string error_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        const auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(i, samples.size() - 1)];
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = samples.back();
}

// A card of the external grid, then the detail view's close button.
void BM_CardClickToDetailFrame(benchmark::State& state) {
    Session session(8, true);
    if (!session.start()) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const auto begin = Clock::now();
        if (!session.click(150, 150) || !session.wait_for_list(false)) {
            state.SkipWithError("the detail view did not show");
            return;
        }
        const auto took = Clock::now() - begin;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(ms(took));
        if (!session.click(835, 53) || !session.wait_for_list(true)) {
            state.SkipWithError("the list did not come back");
            return;
        }
    }
    report(state, std::move(samples));
}
BENCHMARK(BM_CardClickToDetailFrame)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// Empty space below the grids: the click is taken and nothing changes.
void BM_EmptyListClickToFrame(benchmark::State& state) {
    Session session(8, true);
    if (!session.start()) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const auto begin = Clock::now();
        if (!session.click(450, 500) || !session.fresh_frame()) {
            state.SkipWithError("no frame after the click");
            return;
        }
        const auto took = Clock::now() - begin;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(ms(took));
    }
    report(state, std::move(samples));
}
BENCHMARK(BM_EmptyListClickToFrame)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StartupToFirstFrame(benchmark::State& state) {
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        Session session(static_cast<int>(state.range(0)));
        state.ResumeTiming();
        auto took = session.start();
        if (!took) {
            state.SkipWithError(session.error().c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
        samples.push_back(ms(*took));
        state.PauseTiming();
        session.stop();
        state.ResumeTiming();
    }
    state.counters["integrations"] = static_cast<double>(state.range(0));
    report(state, std::move(samples));
}
BENCHMARK(BM_StartupToFirstFrame)->Arg(0)->Arg(500)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plugbay
