// One frame-loop turn (pump, render, present) at 1280x800 beside a plain copy of one
// frame: with nothing changed, with one label changed, and with everything repainted.
#include <QtCore/QVariant>
#include <QtQuick/QQuickItem>

#include <benchmark/benchmark.h>

#include <cstring>
#include <future>

#include "platform/guest_window.hpp"
#include "support/test_host.hpp"

namespace zorvan::framework {
namespace {

using namespace ipc;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 800;

struct Fixture {
    testsupport::TestHost host;
    std::optional<GuestRuntime> runtime;
    std::optional<GuestWindow> window;
    QQuickItem* root = nullptr;

    Fixture() {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", host.dir().c_str(), 1);
        setenv("SPDLOG_LEVEL", "off", 1);
        auto guest = std::async(std::launch::async, [] {
            return GuestRuntime::new_with_capabilities(capabilities::kScribepad);
        });
        host.accept_guest();
        Initialize init;
        init.guest_id = GuestId::random();
        WindowConfig w;
        w.id = "main";
        w.width = kWidth;
        w.height = kHeight;
        w.physical_width = kWidth;
        w.physical_height = kHeight;
        w.scale_factor = 1.0f;
        init.windows = {w};
        host.send(init);
        host.receive();
        host.receive();
        runtime.emplace(std::move(*guest.get()));
        window.emplace(std::move(*GuestWindow::from_runtime(*runtime)));
        window->set_pause_enabled(false);
        root = *window->load(QUrl("qrc:/qt/qml/ZorvanPlatformBench/bench/BenchWindow.qml"));
        for (int i = 0; i < 4; ++i) turn();
    }

    // The host reads what the guest sent now and then, as a compositor would; the
    // socket queue holds far more than a batch.
    void turn() {
        (void)window->process_messages(*runtime);
        (void)window->render_and_present(*runtime);
        if (++turns % 64 == 0) {
            while (host.try_receive()) {
            }
        }
    }
    std::uint64_t turns = 0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<std::uint8_t> src(kWidth * kHeight * 4, 0x5A), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyFrame);

void BM_TurnUnchanged(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) f.turn();
}
BENCHMARK(BM_TurnUnchanged);

void BM_TurnOneLabelChanged(benchmark::State& state) {
    Fixture& f = fixture();
    int n = 0;
    for (auto _ : state) {
        f.root->setProperty("label", QString::number(++n));
        f.turn();
    }
}
BENCHMARK(BM_TurnOneLabelChanged);

void BM_TurnFullRepaint(benchmark::State& state) {
    Fixture& f = fixture();
    int n = 0;
    for (auto _ : state) {
        f.root->setProperty("shade", (++n % 2) == 0 ? QString("#203040") : QString("#304050"));
        f.turn();
    }
}
BENCHMARK(BM_TurnFullRepaint);

}  // namespace
}  // namespace zorvan::framework
