// The window's turns with 500 integrations (125 grid rows) at 900×580: the turn that
// builds the list from nothing, the turn after a refresh in which one card changed, and
// a turn after a refresh that changed nothing, in one window of one process. Only the
// guest's work is timed (handing the rows to the window and the turn); the host's reads
// of the frames happen between iterations.
#include <QtGui/QFont>
#include <QtGui/QGuiApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/guest_capabilities.hpp"
#include "window/integrations_window.hpp"
#include "window_bench_guest.hpp"

namespace plugbay {
namespace {

namespace fw = zorvan::framework;
using Clock = std::chrono::steady_clock;

constexpr int kIntegrations = 500;
constexpr int kExternal = 300;

using bench::fixture;
using Fixture = bench::WindowGuest;

IntegrationItem integration(int i) {
    IntegrationItem item;
    item.id = "integration-" + std::to_string(i);
    item.name = "Integration " + std::to_string(i);
    item.description = "What integration " + std::to_string(i) + " does";
    item.icon = "\xee\xa1\xb1";
    item.accent_r = (i * 37) % 256;
    item.accent_g = (i * 91) % 256;
    item.accent_b = (i * 53) % 256;
    item.status = i % 4;
    item.disabled = i % 17 == 0;
    return item;
}

std::vector<IntegrationRow> rows(int from, int to, int renamed = -1) {
    std::vector<IntegrationRow> out;
    for (int i = from; i < to; i += 4) {
        IntegrationRow row;
        IntegrationItem* places[] = {&row.item_1, &row.item_2, &row.item_3, &row.item_4};
        for (int k = 0; k < 4 && i + k < to; ++k) {
            *places[k] = integration(i + k);
            if (i + k == renamed) places[k]->name += " (renamed)";
            ++row.count;
        }
        out.push_back(std::move(row));
    }
    return out;
}

void fill(Fixture& f, int renamed) {
    f.face->set_external_rows(rows(0, kExternal, renamed));
    f.face->set_system_rows(rows(kExternal, kIntegrations, renamed));
}

// The list built from nothing: new models for both sections, every row and card made.
void BM_FirstBuild(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.face->set_external_rows_model(nullptr);
        f.face->set_system_rows_model(nullptr);
        f.turn();
        state.ResumeTiming();
        const auto start = Clock::now();
        f.face->set_external_rows_model(std::make_shared<window::IntegrationRowModel>(rows(0, kExternal)));
        f.face->set_system_rows_model(
            std::make_shared<window::IntegrationRowModel>(rows(kExternal, kIntegrations)));
        const double set = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(set + f.turn());
    }
}
BENCHMARK(BM_FirstBuild)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A refreshed list in which one card (in the first visible row) changed its name.
void BM_RefreshOneCardChanged(benchmark::State& state) {
    Fixture& f = fixture();
    fill(f, -1);
    for (int i = 0; i < 3; ++i) f.turn();
    bool renamed = false;
    for (auto _ : state) {
        renamed = !renamed;
        const auto start = Clock::now();
        fill(f, renamed ? 2 : -1);
        const double set = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(set + f.turn());
    }
}
BENCHMARK(BM_RefreshOneCardChanged)->UseManualTime()->Unit(benchmark::kMillisecond);

// A refreshed list equal to the shown one.
void BM_RefreshUnchanged(benchmark::State& state) {
    Fixture& f = fixture();
    fill(f, -1);
    for (int i = 0; i < 3; ++i) f.turn();
    for (auto _ : state) {
        const auto start = Clock::now();
        fill(f, -1);
        const double set = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(set + f.turn());
    }
}
BENCHMARK(BM_RefreshUnchanged)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plugbay
