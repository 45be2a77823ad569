// The frame after one directive row is replaced (its selected flag flipped), with 10 and
// with 1,000 rows in the tree, and the frame after a directive opens, in one window of
// one process. Only the guest's turn is timed; the host's reads of the frames happen
// between iterations.
#include <QtCore/QString>

#include <vector>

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

// The frame after the first directive opens, with 9 roles per directive and 1 or 100
// directives (5 more of them open): its cost should follow its own roles, not the crew's.
void BM_FrameAfterDirectiveOpened(benchmark::State& state) {
    CrewFixture& f = fixture();
    const int directives = static_cast<int>(state.range(0));
    std::vector<crew::DirectiveRow> all;
    std::vector<crew::RoleRow> roles;
    for (int i = 0; i < directives; ++i) {
        crew::DirectiveRow d = row(i, false);
        d.role_count = 9;
        d.expanded = i >= 1 && i <= 5;
        all.push_back(d);
        for (int k = 0; k < 9; ++k) {
            roles.push_back({"low", "", d.id, QStringLiteral("role-%1").arg(k), QStringLiteral("Role %1").arg(k),
                             "", false});
        }
    }
    f.crew_window->set_selected_kind("none");
    f.roles->replace_all(std::move(roles));
    f.directives->replace_all(all);
    for (int i = 0; i < 4; ++i) f.turn();
    crew::DirectiveRow first = all.front();
    for (auto _ : state) {
        first.expanded = false;
        f.directives->replace_row(0, first);
        f.turn();
        first.expanded = true;
        const auto start = Clock::now();
        f.directives->replace_row(0, first);
        const double replace = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(replace + f.turn());
    }
    // The other benchmarks of this process start from an empty crew.
    f.roles->replace_all({});
    f.directives->replace_all({});
    f.turn();
}
BENCHMARK(BM_FrameAfterDirectiveOpened)->Arg(1)->Arg(100)->ArgName("directives")->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace teamhall::bench


