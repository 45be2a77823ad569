// One typst run for a document's 50 expressions against one run per expression.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quillet/latex/render.hpp"

namespace {

using folioview::quillet::latex::MathExpression;
using folioview::quillet::latex::MathSettings;
using folioview::quillet::latex::render_latex_all;

std::vector<MathExpression> fifty_expressions() {
  const char* forms[] = {
      R"(\frac{a_{%d}}{b})", R"(\sum_{i=1}^{%d} i^2)", R"(\alpha + \beta^{%d})",
      R"(\sqrt{%d} \cdot \pi)", R"(\int_0^{%d} x dx)",
  };
  std::vector<MathExpression> out;
  for (int i = 0; i < 50; ++i) {
    std::string text = forms[i % 5];
    text.replace(text.find("%d"), 2, std::to_string(i));
    out.push_back({text, i % 2 == 0});
  }
  return out;
}

void run(benchmark::State& state, bool batch) {
  const auto expressions = fifty_expressions();
  MathSettings settings;
  settings.batch = batch;
  for (auto _ : state) {
    auto results = render_latex_all(expressions, settings);
    for (const auto& r : results) {
      if (!r) state.SkipWithError(r.error().c_str());
    }
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(expressions.size()));
}

void BM_TypstOneRunPerDocument(benchmark::State& state) { run(state, true); }
void BM_TypstOneRunPerExpression(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_TypstOneRunPerDocument)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TypstOneRunPerExpression)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
