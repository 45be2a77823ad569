// The detail view of an integration with every section (two fields, setup text, four
// actions, twelve tools) at 900×580: the turn that opens it and presents it, beside the
// turn that closes it again, in one window of one process. Between iterations the
// selection is emptied, untimed, so that every open creates its sections anew. Only the
// guest's work is timed (the writes of the open or the close and the turn).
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

using bench::fixture;
using Fixture = bench::WindowGuest;

IntegrationItem full_integration() {
    IntegrationItem i;
    i.id = "spotify";
    i.name = "Spotify";
    i.description = "Music, playlists and playback from your account";
    i.icon = "\xee\xa1\xb1";
    i.setup_hint = "Create an app in the developer dashboard, paste its client id and secret below, then "
                   "connect your account.";
    i.field_label_1 = "Client ID";
    i.field_label_2 = "Client Secret";
    i.field_secret_2 = true;
    i.field_count = 2;
    i.has_config = true;
    i.accent_r = 30;
    i.accent_g = 215;
    i.accent_b = 96;
    i.status = 2;
    return i;
}

std::vector<ActionItem> actions() {
    return {{"sync", "Sync Library"}, {"export", "Export Playlists"}, {"cache", "Clear Cache"},
            {"index", "Re-index"}};
}

std::vector<std::string> tools() {
    std::vector<std::string> out;
    for (int i = 0; i < 12; ++i) out.push_back("spotify_tool_" + std::to_string(i));
    return out;
}

// What selecting an integration writes, as the application's handler does.
void open(Fixture& f) {
    f.face->set_selected(full_integration());
    f.face->set_tools(tools());
    f.face->set_actions(actions());
    f.face->set_config_value_1("client-id");
    f.face->set_config_value_2("secret");
    f.face->set_config_status("");
    f.face->set_action_status("");
    f.face->set_detail_open(true);
}

// What the close click and the application's handler write.
void close(Fixture& f) {
    f.face->set_config_status("");
    f.face->set_saving(false);
    f.face->set_detail_open(false);
    f.face->set_auth_status("");
}

void empty_selection(Fixture& f) {
    f.face->set_selected(IntegrationItem{});
    f.face->set_tools({});
    f.face->set_actions({});
    f.turn();
}

void BM_OpenDetailWithEverySection(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        close(f);
        empty_selection(f);
        state.ResumeTiming();
        const auto start = Clock::now();
        open(f);
        const double set = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(set + f.turn());
    }
}
BENCHMARK(BM_OpenDetailWithEverySection)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CloseDetail(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        empty_selection(f);
        open(f);
        f.turn();
        state.ResumeTiming();
        const auto start = Clock::now();
        close(f);
        const double set = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(set + f.turn());
    }
}
BENCHMARK(BM_CloseDetail)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plugbay
