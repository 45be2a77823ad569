// The viewer in this process against an in-process host, drawing on lavapipe at
// 1280×800: one frame-loop turn while scrolling (without the turn's pause), in
// zero-copy and CPU copy mode, beside one copy of a frame; and the reload of a 1 MB
// conversation document after an append, beside parsing and laying out the same text.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/markdown/markdown_parser.hpp"
#include "quillet/markdown/standard_services.hpp"
#include "support/guest_handshake.hpp"
#include "support/test_host.hpp"
#include "viewer.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = zorvan::framework::ipc;
using folioview::Viewer;
using zorvan::framework::ipc::testsupport::TestHost;

// Times a live viewer end to end and, beside it, the bare work a frame or a reload is made of. A
// Bench wires a test host, a worker runtime and a viewer together. The benchmarks then push a
// scroll or a reload signal, call the viewer's turn() on their own thread and read the host's
// queue to see how many frames came out. What was queued before a measured turn has to be drained
// first, because the reload checks expect exactly one frame. The appends lengthen the document
// from round to round, so those benchmarks fix their iteration counts.
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 800;

// Adds whole rounds of messages until the text reaches the size asked for, so the result runs past
// it by less than one round, and a size of 0 gives an empty string. The text depends on nothing
// but the size, which keeps runs comparable.
std::string conversation_text(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) {
        out += "## User, message " + std::to_string(i) + "\n\n";
        out +=
            "Could you explain how the watcher folds bursts of file events into one batch, "
            "and why the view stays at the end of the document after an append?\n\n";
        out +=
            "## Assistant\n\nThe watcher waits **200 ms** after the first event, then hands "
            "over one batch. Each matching batch sends *one* reload signal:\n\n";
        out +=
            "- the loop takes at most one signal per turn\n- a reload re-reads the file\n"
            "- the view follows the end when it was there\n\n";
        // Rounds 0, 8, 16 and so on carry a code block and rounds 0, 16, 32 a table as well, so
        // round 8 has code alone and round 16 has both.
        if (i % 8 == 0) {
            out +=
                "```cpp\nfor (const auto& event : batch.events) {\n    if (matches(event)) "
                "send(signal);\n}\n```\n\n";
        }
        if (i % 16 == 0) {
            out += "| step | cost |\n|------|------|\n| read | small |\n| parse | most |\n\n";
        }
    }
    return out;
}

// A viewer connected to a host of this process, with its document in a fresh folder.
struct Bench {
    // The environment variables are set for the whole process and overwrite what a previous Bench
    // left there. They must be in place before the viewer starts. Throws when the handshake fails,
    // so a constructed Bench has a viewer.
    explicit Bench(bool zero_copy, std::size_t document_bytes) {
        ::setenv("VK_ICD_FILENAMES", QUILLET_LAVAPIPE_ICD, 1);
        ::setenv("VK_DRIVER_FILES", QUILLET_LAVAPIPE_ICD, 1);
        zorvan::log::init_fixed("off");
        document = host.dir() / "conversation.md";
        // The temporary stream closes at the end of this statement, so the text has left its
        // buffer before the viewer is started on the file.
        std::ofstream(document) << conversation_text(document_bytes);
        ::setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        ::setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        folioview::ViewerOptions options;
        std::map<std::string, std::string> vars = {
            {"CONVERSATIONS_DIR", (host.dir() / "conversations").string()},
            {"EVENT_BUS_URL", "off"},  // refused at once: no bus in the benchmark
            {"TMPDIR", host.dir().string()},
        };
        // Holds its own copy of the map, since the options move into the viewer and this
        // constructor's locals end before it does. A name missing from the map yields nullopt
        // instead of falling back to the process environment.
        options.env = [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        options.args = {document.string()};
        options.allow_zero_copy = zero_copy;
        auto window = zorvan::framework::testsupport::window_of_size(kWidth, kHeight);
        window.color_scheme = ipc::ColorScheme::Light;
        // Its replies stay queued for the reads below.
        auto made = zorvan::framework::testsupport::handshake(host, window, [&] {
            return Viewer::start(workers.io_context(), std::move(options));
        });
        if (!made) throw std::runtime_error(made.error());
        viewer = std::move(*made);
        // Discards what start-up left in the queue, so that it is not counted as a benchmark's
        // frames.
        drain();
    }
    // Takes what the viewer sent; the number of frames.
    std::size_t drain() {
        std::size_t frames = 0;
        // Reads until the queue is empty. A FramePresented adds 1 and another message adds 0, and
        // both are consumed.
        while (auto m = host.try_receive())
            frames += std::holds_alternative<ipc::FramePresented>(*m);
        return frames;
    }
    void scroll(float lines) {
        ipc::Scroll s;
        s.position = {100, 100};
        s.delta = ipc::ScrollDelta::lines(0, lines);
        host.send(ipc::Input{"main", s});
    }

    // Members are destroyed in reverse order: the viewer goes first, while the runtime whose
    // io_context it was given and the host it talks to still exist. Keep the viewer last.
    TestHost host;
    zorvan::net::Runtime workers{1};
    fs::path document;
    std::unique_ptr<Viewer> viewer;
};

void BM_FrameTurnWhileScrolling(benchmark::State& state) {
    Bench bench(state.range(0) == 1, 64 * 1024);
    // The option merely allows zero-copy, so the mode in use is checked; otherwise a run could be
    // reported under the wrong label.
    if (bench.viewer->zero_copy() != (state.range(0) == 1)) {
        state.SkipWithError("the output mode was not the one asked for");
        return;
    }
    float direction = 1;
    int step = 0;
    std::size_t frames = 0;
    std::size_t glyphs = 0;  // per turn, to set beside the renderer benchmark's frames
    for (auto _ : state) {
        // The flip comes before the first scroll: turns 0 to 19 send -1, turns 20 to 39 send +1,
        // and the view is back near where it began after 40.
        if (step++ % 20 == 0) direction = -direction;  // up and down inside the document
        bench.scroll(direction);
        auto going = bench.viewer->turn();
        // A turn can fail with an error or return false, and both end the run.
        if (!going || !*going) {
            state.SkipWithError("the turn failed");
            break;
        }
        // Draining each turn also keeps the host's queue from growing over a long run.
        frames += bench.drain();
        glyphs += bench.viewer->renderer().glyph_quads();
    }
    state.counters["frames"] = static_cast<double>(frames);
    // A mean per turn, unlike "frames", which is a total. The maximum with 1 avoids dividing by
    // zero when no iteration ran.
    state.counters["glyphs"] =
        static_cast<double>(glyphs) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.SetLabel(state.range(0) == 1 ? "zero-copy" : "CPU copy");
}
BENCHMARK(BM_FrameTurnWhileScrolling)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CopyOneFrame(benchmark::State& state) {
    // 1280 × 800 × 4 = 4,096,000 bytes. Constructing the vectors writes to both, so first-touch
    // page faults stay out of the loop.
    std::vector<std::uint8_t> from(std::size_t(kWidth) * kHeight * 4, 0x5A);
    std::vector<std::uint8_t> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        // Without these two calls the compiler could drop the copy, as nothing reads its result.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyOneFrame)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

constexpr std::size_t kConversationBytes = 1u << 20;
// Starts and ends with a newline, so repeated appends are separated by a blank line and the
// heading begins a block of its own.
const char* const kAppend = "\n## User, one more\n\nAnd what happens after an append?\n";

void BM_ReloadAfterAppend(benchmark::State& state) {
    Bench bench(true, kConversationBytes);
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(bench.document, std::ios::app) << kAppend;
        // Clears older messages outside the timing, so the count after the turn covers this
        // reload.
        bench.drain();
        state.ResumeTiming();
        (void)bench.viewer->reload_sender().try_send(folioview::ReloadSignal{});
        auto going = bench.viewer->turn();  // the reload, then the frame
        if (!going || bench.drain() != 1) {
            state.SkipWithError("no frame after the reload");
            break;
        }
    }
}
// Six appends of 54 bytes add 324 bytes to about 1 MB, so the last round does practically the same
// work as the first.
BENCHMARK(BM_ReloadAfterAppend)->Unit(benchmark::kMillisecond)->Iterations(6)->Repetitions(3);

// The viewer serves here for its renderer: theme, scale, zoom and text system are the ones a
// reload would use. No turn is run, and appending and reading the file are left out of the time.
void BM_ParseAndRepositionAlone(benchmark::State& state) {
    Bench bench(true, kConversationBytes);
    folioview::quillet::markdown::StandardServices services;
    auto& renderer = bench.viewer->renderer();
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(bench.document, std::ios::app) << kAppend;
        std::ifstream in(bench.document);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        state.ResumeTiming();
        auto elements = folioview::quillet::markdown::parse_markdown(
            text, renderer.theme(), false, folioview::quillet::interpreter::unloaded_image,
            renderer.hidpi_scale(), services.services());
        // Built anew each round, so no positions carry over from the previous text.
        folioview::quillet::Positioner positioner(
            float(kWidth), float(kHeight), renderer.hidpi_scale(), renderer.page_max_width());
        auto ok = positioner.reposition(renderer.text_system(), elements, renderer.zoom);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_ParseAndRepositionAlone)->Unit(benchmark::kMillisecond)->Iterations(6)->Repetitions(3);

// Both in one loop, one after the other on the same text, so that a machine whose load
// drifts slows both alike: the time is the reload's, the counters give both and their ratio.
void BM_ReloadBesideParse(benchmark::State& state) {
    Bench bench(true, kConversationBytes);
    folioview::quillet::markdown::StandardServices services;
    auto& renderer = bench.viewer->renderer();
    using Clock = std::chrono::steady_clock;
    double reload_total = 0, parse_total = 0;
    for (auto _ : state) {
        std::ofstream(bench.document, std::ios::app) << kAppend;
        bench.drain();
        auto t0 = Clock::now();
        (void)bench.viewer->reload_sender().try_send(folioview::ReloadSignal{});
        auto going = bench.viewer->turn();
        auto t1 = Clock::now();
        if (!going || bench.drain() != 1) {
            state.SkipWithError("no frame after the reload");
            break;
        }
        // Read between t1 and t2, so this counts towards neither figure.
        std::ifstream in(bench.document);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto t2 = Clock::now();
        {
            auto elements = folioview::quillet::markdown::parse_markdown(
                text, renderer.theme(), false, folioview::quillet::interpreter::unloaded_image,
                renderer.hidpi_scale(), services.services());
            folioview::quillet::Positioner positioner(
                float(kWidth), float(kHeight), renderer.hidpi_scale(), renderer.page_max_width());
            auto ok = positioner.reposition(renderer.text_system(), elements, renderer.zoom);
            benchmark::DoNotOptimize(ok);
        }
        // Taken after the block closes, so freeing the elements and the positioner counts as part
        // of the parse time.
        auto t3 = Clock::now();
        const double reload = std::chrono::duration<double>(t1 - t0).count();
        reload_total += reload;
        parse_total += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(reload);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["reload_ms"] = reload_total / n * 1e3;
    state.counters["parse_ms"] = parse_total / n * 1e3;
    // A ratio of totals, not a mean of ratios: reloads of 30 and 50 ms beside parses of 20 ms each
    // give 80 / 40 = 2.
    state.counters["ratio"] = reload_total / parse_total;
}
// Manual time makes the framework use the value from SetIterationTime; otherwise the append, the
// read and the separate parse would count too.
BENCHMARK(BM_ReloadBesideParse)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(3);

}  // namespace
