// Highlighting throughput on two large real files, beside the floor of one Oniguruma
// regset search per line.

#include <benchmark/benchmark.h>
#include <oniguruma.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillet/highlight/highlight.hpp"

namespace hl = folioview::quillet::highlight;

namespace {

// Measures whole-file highlighting and, on the same inputs, a single multi-pattern search per
// line, both reported as lines per second so that they can be set side by side. The input paths
// come from macros given at build time. Reading a file that cannot be opened gives an empty
// string, and the benchmarks skip on that before doing other work.
std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Counts newline characters, so "a\nb" gives 1: a last line without a newline is left out.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void highlight_file(benchmark::State& state, const char* path, const char* language) {
  const std::string text = read(path);
  if (text.empty()) {
    state.SkipWithError("missing input file");
    return;
  }
  const hl::HighlightTheme* theme = hl::builtin_theme("base16-ocean.dark");
  // Grammar loading and pattern compiling happen once per process, outside the loop.
  benchmark::DoNotOptimize(hl::highlight_html(text, language, *theme));
  for (auto _ : state) {
    benchmark::DoNotOptimize(hl::highlight_html(text, language, *theme));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(line_count(text)));
}

void regset_per_line(benchmark::State& state, const char* path) {
  const std::string text = read(path);
  if (text.empty()) {
    state.SkipWithError("missing input file");
    return;
  }
  OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
  onig_initialize(encodings, 1);
  const std::vector<std::string> patterns = {
      R"(\b(?:if|else|for|while|return|template|typename|const|inline)\b)",
      R"("(?:[^"\\]|\\.)*")", R"(//.*$|/\*)", R"(\b\d+(?:\.\d+)?\b)", R"([A-Za-z_]\w*\s*\()"};
  std::vector<regex_t*> regs;
  for (const auto& p : patterns) {
    regex_t* reg = nullptr;
    OnigErrorInfo info;
    onig_new(&reg, reinterpret_cast<const OnigUChar*>(p.data()),
             reinterpret_cast<const OnigUChar*>(p.data() + p.size()), ONIG_OPTION_CAPTURE_GROUP,
             ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
    regs.push_back(reg);
  }
  OnigRegSet* set = nullptr;
  // From here the set owns the regexes, so they must not be freed one by one.
  onig_regset_new(&set, static_cast<int>(regs.size()), regs.data());
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline strips the newline; it is put back so that the patterns see a terminated line.
    lines.push_back(line + "\n");
  }
  for (auto _ : state) {
    for (const auto& line : lines) {
      const auto* s = reinterpret_cast<const OnigUChar*>(line.data());
      int match_pos = 0;
      // One search from the start of the line, with no continuation after a match. Position lead
      // picks the leftmost match among the patterns: in "int x = 1; // one" that is the 1 at
      // offset 8, ahead of the comment at 11.
      benchmark::DoNotOptimize(onig_regset_search(set, s, s + line.size(), s, s + line.size(),
                                                  ONIG_REGSET_POSITION_LEAD, ONIG_OPTION_NONE,
                                                  &match_pos));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
  onig_regset_free(set);  // frees the regexes too
}

BENCHMARK_CAPTURE(highlight_file, stl_algo_cpp, QUILLET_HIGHLIGHT_BENCH_CPP, "cpp")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(highlight_file, zod_types_ts, QUILLET_HIGHLIGHT_BENCH_TS, "ts")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(regset_per_line, stl_algo_cpp, QUILLET_HIGHLIGHT_BENCH_CPP)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(regset_per_line, zod_types_ts, QUILLET_HIGHLIGHT_BENCH_TS)
    ->Unit(benchmark::kMillisecond);

}  // namespace
