// The frame after one directive row is replaced (its selected flag flipped), with 10 and
// with 1,000 rows in the tree, in one window of one process. Only the guest's turn is
// timed; the host's reads of the frames happen between iterations.
#include <QtCore/QString>

#include "crew_bench_fixture.hpp"

namespace teamhall::bench {
namespace {

crew::DirectiveRow row(int i, bool selected) {
    const QString id = QStringLiteral("directive-%1").arg(i);
    return {QString(), id, QStringLiteral("Directive %1").arg(i), 0, false, selected};
}

// Flips the selection of the third row back and forth, as a click on it does.
void BM_FrameAfterRowReplaced(benchmark::State& state) {
    CrewFixture& f = fixture();
    const int rows = static_cast<int>(state.range(0));
    std::vector<crew::DirectiveRow> all;
    for (int i = 0; i < rows; ++i) all.push_back(row(i, false));
    f.crew_window->set_selected_kind("none");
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
}  // namespace teamhall::bench


