// The real teamhall program under the stand-in host against the stand-in tool service,
// with a large crew (100 directives of 9 roles, 1,000 nodes, 5 of them open) beside a
// small one (1 directive of 9 roles, 10 nodes):
//   ClickToFrame    a click on a collapsed directive (it is selected and opened) to the
//                   first frame that shows it so;
//   TreeReloadTurn  the frame-loop turn that applies the tree reloaded after a saved
//                   edit: the longest interval between two presented frames in the
//                   second after the reload was asked for.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devhost/host.hpp"
#include "devhost/input_events.hpp"
#include "devhost/testing/frame_pixels.hpp"
#include "zorvan/testing/temp_folder.hpp"
#include "zorvan/testing/fake_ai_service.hpp"

namespace {

using namespace std::chrono_literals;
namespace ipc = zorvan::framework::ipc;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

nlohmann::json crew(int directives) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < directives; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "d%03d", i);
        nlohmann::json roles = nlohmann::json::array();
        for (int k = 0; k < 9; ++k) {
            roles.push_back({{"id", "r" + std::to_string(k)},
                             {"name", "Role " + std::to_string(k)},
                             {"description", "role " + std::to_string(k)},
                             {"autonomy", "low"},
                             {"tools", {"web_search"}},
                             {"body", ""}});
        }
        list.push_back({{"id", id},
                        {"name", std::string("Directive ") + (id + 1)},
                        {"description", "directive " + std::to_string(i)},
                        {"body", "body"},
                        {"roles", roles}});
    }
    return {{"prime_directive", "Serve."},
            {"directives", list},
            {"available_tools", {{{"name", "web_search"}, {"id", "tool-web-search"}, {"description", "Searches"}}}}};
}

constexpr devhost::testing::Rgb kSelected{0x4A, 0x9E, 0xFF};

struct Session {
    zorvan::testing::TempFolder temp{"teamhall-bench"};
    zorvan::testing::FakeAiService fake;
    std::optional<devhost::Host> host;
    std::mutex mutex;
    std::vector<steady::time_point> frame_times;

    bool start(int directives) {
        fake.identity().seed(crew(directives));
        devhost::HostOptions options;
        options.guest_argv = {TEAMHALL_BINARY};
        options.socket_name = (temp.path() / "host.sock").string();
        options.data_dir = (temp.path() / "data").string();
        options.guest_env = {{"ZORVAN_AI_ENDPOINT", fake.endpoint()},
                             {"XDG_RUNTIME_DIR", temp.path().string()},
                             {"HOME", temp.path().string()}};
        options.width = 960;
        options.height = 600;
        options.timeout = 30s;
        auto created = devhost::Host::create(std::move(options));
        if (!created) return false;
        host.emplace(std::move(*created));
        host->set_frame_callback([this](const ipc::FramePresented&) {
            std::lock_guard lock(mutex);
            frame_times.push_back(steady::now());
        });
        if (!host->start() || !host->wait_fresh_frame()) return false;
        return wait_for([&] { return tools_called("identity_list_tree") >= 1 && row_drawn(100); });
    }
    ~Session() {
        if (host) {
            (void)host->close_window();
            (void)host->wait_exit();
        }
    }

    std::size_t tools_called(const std::string& tool) const {
        std::size_t n = 0;
        for (const auto& params : fake.params_of("tools/call")) n += params.value("name", "") == tool;
        return n;
    }
    devhost::testing::Rgb pixel(std::uint32_t x, std::uint32_t y) const {
        auto view = host->presented_surface();
        return view ? devhost::testing::pixel_of(*view, x, y) : devhost::testing::Rgb{};
    }
    // Some pixel of the row's name differs from the one at its left margin.
    bool row_drawn(std::uint32_t y) const {
        const devhost::testing::Rgb background = pixel(2, y);
        for (std::uint32_t x = 36; x < 120; ++x) {
            if (pixel(x, y) != background) return true;
        }
        return false;
    }
    // The tree's rows as drawn.
    std::size_t tree_digest() const {
        auto view = host->presented_surface();
        return view ? devhost::testing::digest_of(*view, 0, 84, 220, 440) : 0;
    }
    bool wait_for(const std::function<bool()>& done) {
        const auto deadline = steady::now() + 30s;
        while (steady::now() < deadline) {
            if (!host->wait_fresh_frame()) return false;
            if (done()) return true;
        }
        return false;
    }
    bool click(float x, float y) {
        return host->send_input(devhost::pointer_down(x, y, ipc::MouseButton::Left)) &&
               host->send_input(devhost::pointer_up(x, y, ipc::MouseButton::Left));
    }
    // Opens the rows at these heights, the lowest first so that none moves before it is
    // clicked.
    bool open_rows(std::vector<float> ys) {
        std::sort(ys.rbegin(), ys.rend());
        for (float y : ys) {
            const std::size_t asked = tools_called("identity_get_directive");
            if (!click(60, y)) return false;
            if (!wait_for([&] { return tools_called("identity_get_directive") > asked; })) return false;
            host->pump_for(200ms);
        }
        return true;
    }
};

void ClickToFrame(benchmark::State& state) {
    const int directives = static_cast<int>(state.range(0));
    Session s;
    if (!s.start(directives)) {
        state.SkipWithError("the program did not start");
        return;
    }
    // Five directives below the first are open.
    if (directives > 5 && !s.open_rows({135, 170, 205, 240, 275})) {
        state.SkipWithError("could not open the directives");
        return;
    }
    // The first row selected and open, as every measured click leaves it.
    if (!s.click(60, 100) || !s.wait_for([&] { return s.pixel(190, 100) == kSelected; })) {
        state.SkipWithError("the first directive was not selected");
        return;
    }
    s.host->pump_for(500ms);
    (void)s.host->wait_fresh_frame();
    const std::size_t open = s.tree_digest();
    for (auto _ : state) {
        // Closed again (not timed); then the timed click opens it.
        if (!s.click(60, 100) || !s.wait_for([&] { return s.tree_digest() != open; })) {
            state.SkipWithError("the directive did not close");
            return;
        }
        s.host->pump_for(50ms);
        const auto start = steady::now();
        if (!s.click(60, 100) || !s.wait_for([&] { return s.tree_digest() == open; })) {
            state.SkipWithError("the directive did not open");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(steady::now() - start).count());
    }
}
BENCHMARK(ClickToFrame)->Arg(100)->Arg(1)->ArgName("directives")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(30);

void TreeReloadTurn(benchmark::State& state) {
    const int directives = static_cast<int>(state.range(0));
    Session s;
    if (!s.start(directives)) {
        state.SkipWithError("the program did not start");
        return;
    }
    // Five directives open, the first one selected; its description takes the keys.
    if (!s.open_rows(directives > 5 ? std::vector<float>{100, 135, 170, 205, 240}
                                    : std::vector<float>{100})) {
        state.SkipWithError("could not open the directives");
        return;
    }
    if (!s.click(900, 118)) {
        state.SkipWithError("no description field");
        return;
    }
    auto key = devhost::typing_events("x");
    for (auto _ : state) {
        const std::size_t trees = s.tools_called("identity_list_tree");
        for (const auto& e : *key) (void)s.host->send_input(e);
        // Saved once the key has rested, then reloaded.
        if (!s.wait_for([&] { return s.tools_called("identity_list_tree") > trees; })) {
            state.SkipWithError("no reload");
            return;
        }
        std::size_t first = 0;
        {
            std::lock_guard lock(s.mutex);
            first = s.frame_times.size();
        }
        // Nothing else happens for a second: the longest frame interval in it is the
        // turn that applied the tree.
        s.host->pump_for(1000ms);
        (void)s.host->wait_fresh_frame();
        std::chrono::nanoseconds longest{0};
        {
            std::lock_guard lock(s.mutex);
            for (std::size_t i = std::max<std::size_t>(first, 1); i < s.frame_times.size(); ++i) {
                longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                s.frame_times[i] - s.frame_times[i - 1]));
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(longest).count());
    }
}
BENCHMARK(TreeReloadTurn)->Arg(100)->Arg(1)->ArgName("directives")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
