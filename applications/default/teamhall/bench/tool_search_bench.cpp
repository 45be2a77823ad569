// From a key typed in the role editor's tool search to the frame that shows the
// refilled dropdown, with 5 and with 500 matching tools, in one window of one process.
// The stand-in application refills the three option lists on every search, as the
// application does.
#include <QtCore/QString>
#include <QtQuick/QQuickItem>

#include <vector>

#include "crew_bench_fixture.hpp"

namespace teamhall::bench {
namespace {

namespace input = fw::ipc::testsupport::input;

void BM_FrameAfterSearchKey(benchmark::State& state) {
    CrewFixture& f = fixture();
    const int matching = static_cast<int>(state.range(0));
    // Every tool's label holds an "a", so each search below matches them all.
    std::vector<QString> labels, ids, descriptions;
    for (int i = 0; i < matching; ++i) {
        labels.push_back(QStringLiteral("Tool a%1").arg(i));
        ids.push_back(QStringLiteral("tool-%1").arg(i));
        descriptions.push_back(QStringLiteral("Does thing %1").arg(i));
    }
    f.crew_window->on(crew::Callback::ToolsSearchChanged, [&](std::string) {
        f.tool_option_ids->replace_all(ids);
        f.tool_options->replace_all(labels);
        f.tool_option_descriptions->replace_all(descriptions);
    });
    f.directives->replace_all({});
    f.crew_window->set_selected_kind("role");
    f.crew_window->set_tool_search_text("");
    for (int i = 0; i < 3; ++i) f.turn();
    // Focus the search input with a click on its box.
    QQuickItem* box = f.crew_window->root()->findChild<QQuickItem*>(QStringLiteral("tool_search_touch"));
    const QPointF at = box->mapToScene(QPointF(box->width() / 2, box->height() / 2));
    f.send(input::pointer_down(static_cast<float>(at.x()), static_cast<float>(at.y())));
    f.send(input::pointer_up(static_cast<float>(at.x()), static_cast<float>(at.y())));
    for (int i = 0; i < 3; ++i) f.turn();
    // The keys must reach the search: one "a" opens the dropdown with every tool.
    for (const auto& event : input::typing("a")) f.send(event);
    f.turn();
    if (f.crew_window->tool_search_text() != "a" || !f.crew_window->tool_picker_open() ||
        f.tool_options->row_count() != static_cast<std::size_t>(matching)) {
        state.SkipWithError("the typed key did not reach the tool search");
        return;
    }
    for (const auto& event : input::key_press(fw::ipc::KeyCodeName::Backspace, false)) f.send(event);
    f.turn();
    // Types "a" and takes it back, in turns: each key is one edit, one search, one refill.
    bool typed = false;
    for (auto _ : state) {
        typed = !typed;
        if (typed) {
            for (const auto& event : input::typing("a")) f.send(event);
        } else {
            for (const auto& event : input::key_press(fw::ipc::KeyCodeName::Backspace, false)) f.send(event);
        }
        state.SetIterationTime(f.turn());
    }
    f.crew_window->on(crew::Callback::ToolsSearchChanged, std::function<void(std::string)>{});
}
BENCHMARK(BM_FrameAfterSearchKey)->Arg(5)->Arg(500)->UseManualTime();

}  // namespace
}  // namespace teamhall::bench
