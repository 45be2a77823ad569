// The frame after one directive row is replaced (its selected flag flipped), with 10 and
// with 1,000 rows in the tree, in one window of one process. Only the guest's turn is
// timed; the host's reads of the frames happen between iterations.
#include <QtCore/QString>

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "crew/crew_window.hpp"
#include "platform/guest_window.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_capabilities.hpp"
#include "runtime/guest_runtime.hpp"
#include "support/test_host.hpp"

namespace teamhall {
namespace {

namespace fw = zorvan::framework;
using Clock = std::chrono::steady_clock;

struct Fixture {
    fw::ipc::testsupport::TestHost host;
    std::optional<fw::GuestRuntime> runtime;
    std::optional<fw::GuestWindow> window;
    std::unique_ptr<crew::CrewWindow> crew_window;
    std::shared_ptr<crew::DirectiveListModel> directives =
        std::make_shared<crew::DirectiveListModel>();

    Fixture() {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", host.dir().c_str(), 1);
        setenv("SPDLOG_LEVEL", "off", 1);
        auto guest = std::async(std::launch::async, [] {
            return fw::GuestRuntime::new_with_capabilities(fw::capabilities::kTeamhall);
        });
        host.accept_guest();
        fw::ipc::Initialize init;
        init.guest_id = fw::ipc::GuestId::random();
        fw::ipc::WindowConfig w;
        w.id = "main";
        w.width = 960;
        w.height = 600;
        w.physical_width = 960;
        w.physical_height = 600;
        w.scale_factor = 1.0f;
        init.windows = {w};
        host.send(init);
        host.receive();
        host.receive();
        runtime.emplace(std::move(*guest.get()));
        window.emplace(std::move(*fw::GuestWindow::from_runtime(*runtime)));
        window->set_pause_enabled(false);
        crew_window = std::move(*crew::CrewWindow::create(*window));
        crew_window->set_directives(directives);
    }

    double turn() {
        const auto start = Clock::now();
        (void)fw::run_frame_turn(*runtime, *window, {}, fw::FrameLoopOptions{false, false});
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        while (host.try_receive()) {
        }
        return seconds;
    }
};

// Kept to the end of the process: the toolkit's own statics are gone by the time a
// static's destructor would take the window down.
Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

crew::DirectiveRow row(int i, bool selected) {
    const QString id = QStringLiteral("directive-%1").arg(i);
    return {QString(), id, QStringLiteral("Directive %1").arg(i), 0, false, selected};
}

// Flips the selection of the third row back and forth, as a click on it does.
void BM_FrameAfterRowReplaced(benchmark::State& state) {
    Fixture& f = fixture();
    const int rows = static_cast<int>(state.range(0));
    std::vector<crew::DirectiveRow> all;
    for (int i = 0; i < rows; ++i) all.push_back(row(i, false));
    f.directives->replace_all(std::move(all));
    for (int i = 0; i < 4; ++i) f.turn();
    bool selected = false;
    for (auto _ : state) {
        selected = !selected;
        const auto start = Clock::now();
        f.directives->replace_row(2, row(2, selected));
        const double replace = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(replace + f.turn());
    }
}
BENCHMARK(BM_FrameAfterRowReplaced)->Arg(10)->Arg(1000)->UseManualTime();

}  // namespace
}  // namespace teamhall


