// One typst run for a document's 50 expressions against one run per expression.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "quillet/latex/render.hpp"

namespace {

using folioview::quillet::latex::MathExpression;
using folioview::quillet::latex::MathSettings;
using folioview::quillet::latex::render_latex_all;

std::vector<MathExpression> fifty_expressions() {
  // Each form is a prefix and a suffix around the expression's number.
  const std::pair<const char*, const char*> forms[] = {
      {R"(\frac{a_{)", R"(}}{b})"},      {R"(\sum_{i=1}^{)", R"(} i^2)"},
      {R"(\alpha + \beta^{)", R"(})"},   {R"(\sqrt{)", R"(} \cdot \pi)"},
      {R"(\int_0^{)", R"(} x dx)"},
  };
  std::vector<MathExpression> out;
  for (int i = 0; i < 50; ++i) {
    const auto& [prefix, suffix] = forms[i % 5];
    out.push_back({prefix + std::to_string(i) + suffix, i % 2 == 0});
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
