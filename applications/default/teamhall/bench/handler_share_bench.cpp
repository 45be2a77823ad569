// The handlers' own share of a click on a collapsed directive (the selection cleared and
// set, the row opened) and of a tool search, on models that no view follows: with 10
// nodes and with 1,000 (100 directives of 9 roles).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "main/crew_handlers.hpp"
#include "main/response_handling.hpp"

namespace teamhall {
namespace {

// Fills the models with nine roles for each directive. The first five directives start expanded,
// and one role starts selected: role 0 of directive 1. With a single directive no role is
// selected, because i never reaches 1.
CrewModels crew(int directives) {
    CrewModels models = CrewModels::make();
    std::vector<crew::DirectiveRow> rows;
    std::vector<crew::RoleRow> roles;
    for (int i = 0; i < directives; ++i) {
        // The id is padded with zeros to three digits, so directive 7 becomes "d007".
        const QString id = QStringLiteral("d%1").arg(i, 3, 10, QLatin1Char('0'));
        rows.push_back({QStringLiteral("directive"), id, QStringLiteral("Directive"), 9, i < 5, false});
        for (int k = 0; k < 9; ++k) {
            roles.push_back({QStringLiteral("low"), QStringLiteral("role"), id,
                             QStringLiteral("r%1").arg(k), QStringLiteral("Role"),
                             QStringLiteral("web_search"), i == 1 && k == 0});
        }
    }
    models.directive_rows->replace_all(std::move(rows));
    models.role_rows->replace_all(std::move(roles));
    return models;
}

void SelectAndOpen(benchmark::State& state) {
    CrewModels models = crew(static_cast<int>(state.range(0)));
    // Rebuilds the last row's id in the same padded form as crew(): 100 directives give "99", one
    // zero and "d099"; 1 gives "d000". The padding length holds for up to 1,000 directives, since
    // a longer number would make the unsigned subtraction wrap.
    const std::string last = "d" + std::string(3 - std::to_string(state.range(0) - 1).size(), '0') +
                             std::to_string(state.range(0) - 1);
    for (auto _ : state) {
        clear_selection(*models.directive_rows, *models.role_rows);
        auto row = models.directive_rows->row_at(models.directive_rows->row_count() - 1);
        row->selected = true;
        models.directive_rows->replace_row(models.directive_rows->row_count() - 1, *row);
        on_toggle_directive_expanded(*models.directive_rows, last);
    }
}
BENCHMARK(SelectAndOpen)->Arg(1)->Arg(100)->ArgName("directives")->Unit(benchmark::kMicrosecond);

void ToolSearch(benchmark::State& state) {
    CrewModels models = CrewModels::make();
    ToolStore tools;
    for (int i = 0; i < state.range(0); ++i) {
        tools.push_back({"tool_" + std::to_string(i), "tool-" + std::to_string(i),
                         "Does thing number " + std::to_string(i)});
    }
    // The query is in capitals and the descriptions are not, so they can match only if case is
    // ignored. "number 1" then occurs in one of 10 descriptions, and in 111 of 200 (1, 10 to 19
    // and 100 to 199).
    for (auto _ : state) on_tools_search_changed(tools, models, "NUMBER 1");
}
BENCHMARK(ToolSearch)->Arg(10)->Arg(200)->ArgName("tools")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace teamhall
