// One typst run for a document's 50 expressions against one run per expression, and the
// conversion to typst of 1 to 10,000 copies of one formula, whose time per copy must not
// grow with the length: it runs on the window's thread before typst's time limit applies.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <utility>
#include <vector>

#include "quillet/latex/render.hpp"
#include "quillet/latex/typst.hpp"

namespace {

using folioview::quillet::latex::MathExpression;
using folioview::quillet::latex::MathSettings;
using folioview::quillet::latex::convert_latex;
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

// Freed memory stays with the program from one run to the next, as it does while a document's
// formulas of common lengths are converted. Otherwise the buffers of a long formula go back to
// the kernel after every run and come back page by page, at a cost (on this project's
// machines, as much as converting a hundred characters a page) that steps up wherever the
// allocator's thresholds fall: that would measure the allocator, not the conversion.
[[maybe_unused]] const bool kMemoryKept = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

// Reported per copy ("per_copy", in seconds), so that a linear conversion shows the same
// figure for every count.
void convert_copies(benchmark::State& state, const char* formula) {
  std::string latex;
  for (long i = 0; i < state.range(0); ++i) latex += formula;
  for (auto _ : state) {
    auto typst = convert_latex(latex);
    benchmark::DoNotOptimize(typst);
  }
  state.counters["per_copy"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(state.iterations() * static_cast<long>(latex.size()));
}

void BM_ConvertFractions(benchmark::State& state) { convert_copies(state, R"(\frac{a}{b} + )"); }
void BM_ConvertBold(benchmark::State& state) { convert_copies(state, R"(\mathbf{x} + )"); }
void BM_ConvertScripts(benchmark::State& state) { convert_copies(state, "x^2 + "); }
void BM_ConvertUnknownWithBracket(benchmark::State& state) {
  convert_copies(state, R"(\foo[a] + )");
}
// A bracket no "]" closes: each one's argument runs on to the end of the formula.
void BM_ConvertUnknownWithOpenBracket(benchmark::State& state) {
  convert_copies(state, R"(\foo[a + )");
}
void BM_ConvertMixed(benchmark::State& state) {
  convert_copies(state, R"(\left| \frac{\partial f}{\partial x_i'} \right| = \sum_{k=1}^{n} )"
                        R"(\sqrt[3]{\mathbf{v}_k^2} \cdot e^{-\lambda t} + \text{m}/\text{s}, )");
}

BENCHMARK(BM_ConvertFractions)->RangeMultiplier(10)->Range(1, 10000);
BENCHMARK(BM_ConvertBold)->RangeMultiplier(10)->Range(1, 10000);
BENCHMARK(BM_ConvertScripts)->RangeMultiplier(10)->Range(1, 10000);
BENCHMARK(BM_ConvertUnknownWithBracket)->RangeMultiplier(10)->Range(1, 10000);
BENCHMARK(BM_ConvertUnknownWithOpenBracket)->RangeMultiplier(10)->Range(1, 10000);
BENCHMARK(BM_ConvertMixed)->RangeMultiplier(10)->Range(1, 10000);

}  // namespace

BENCHMARK_MAIN();
