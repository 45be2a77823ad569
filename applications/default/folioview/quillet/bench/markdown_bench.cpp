// parse_markdown on the CommonMark reference text beside cmark-gfm's HTML rendering, and hostile
// inputs whose time must grow linearly with their size.

#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quillet/interpreter/ast/ast.hpp"
#include "quillet/interpreter/hir/hir.hpp"
#include "quillet/markdown/converter.hpp"
#include "quillet/markdown/markdown_parser.hpp"
#include "quillet/tokenizer/tokenizer.hpp"

namespace fm = folioview::quillet::markdown;

namespace {

// The reference text ten times over, without "$" (math is measured on its own).
const std::string& commonmark_document() {
  // The static is built on the first call and then shared, so the three CommonMark benchmarks
  // measure the same bytes. A file that cannot be opened gives an empty string; the callers test
  // for that and skip.
  static const std::string document = [] {
    std::ifstream in(QUILLET_COMMONMARK_EXAMPLES);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string once = buffer.str();
    std::erase(once, '$');
    std::string ten;
    for (int i = 0; i < 10; ++i) {
      ten += once;
    }
    return ten;
  }();
  return document;
}

folioview::quillet::Theme theme() { return folioview::quillet::Theme::dark_default(); }

void BM_ParseMarkdownCommonMark(benchmark::State& state) {
  const auto& text = commonmark_document();
  if (text.empty()) {
    state.SkipWithError("the CommonMark reference text is missing");
    return;
  }
  const auto t = theme();
  for (auto _ : state) {
    auto elements = fm::parse_markdown(text, t, false, folioview::quillet::interpreter::unloaded_image, 1.0F);
    benchmark::DoNotOptimize(elements);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseMarkdownCommonMark)->Unit(benchmark::kMillisecond);

void BM_ConverterCommonMark(benchmark::State& state) {
  const auto& text = commonmark_document();
  if (text.empty()) {
    state.SkipWithError("the CommonMark reference text is missing");
    return;
  }
  const auto options = fm::ConverterOptions::pipeline();
  for (auto _ : state) {
    auto html = fm::markdown_to_html(text, options);
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ConverterCommonMark)->Unit(benchmark::kMillisecond);

void BM_CmarkGfmCommonMark(benchmark::State& state) {
  const auto& text = commonmark_document();
  if (text.empty()) {
    state.SkipWithError("the CommonMark reference text is missing");
    return;
  }
  // Registration must come before the loop: cmark_find_syntax_extension finds an extension by name
  // once it is registered and returns null otherwise. Doing it here also keeps its cost out of the
  // timing.
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_SMART);
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* document = cmark_parser_finish(parser);
    // The extension list belongs to the parser, so rendering comes before cmark_parser_free. The
    // HTML is a separate allocation from the default allocator, which is why std::free releases
    // it.
    char* html = cmark_render_html(document, CMARK_OPT_SMART, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    std::free(html);
    cmark_node_free(document);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CmarkGfmCommonMark)->Unit(benchmark::kMillisecond);

// Appends whole units, so the result can pass the requested size by up to one unit less a byte.
// The unit must not be empty, or a head shorter than the size would loop forever.
std::string repeat_to(std::size_t size, const std::string& head, const std::string& unit) {
  std::string out = head;
  while (out.size() < size) {
    out += unit;
  }
  return out;
}

enum Hostile { DeepNesting, OneRowTables, UnclosedBrackets, EmphasisMarkers, WwwLinks, WideTable };

std::string hostile(Hostile kind, std::size_t size) {
  switch (kind) {
    case DeepNesting:
      // One line without a break: at 1 MiB the four-byte unit fits 262144 times, each opening a
      // quote and a list item. The closing x gives the innermost level some content.
      return repeat_to(size, "", "> - ") + "x\n";
    case OneRowTables:
      // Each 21-byte table has a header and a delimiter row but no body, and the blank line ends
      // it; 1 MiB gives 49933 tables.
      return repeat_to(size, "", "| a | b |\n|---|---|\n\n");
    case UnclosedBrackets:
      // No destination is ever closed, so a parser that searched to the end of the text from each
      // opening would take quadratic time.
      return repeat_to(size, "", "[a](");
    case EmphasisMarkers:
      // Both markers stand before a letter and after a space or the text's start, so they can open
      // emphasis but not close it, and the pending openers pile up.
      return repeat_to(size, "", "*a _b ");
    case WwwLinks:
      return repeat_to(size, "", "www.a.com ");
    case WideTable: {
      std::string head = "|";
      std::string rule = "|";
      for (int i = 0; i < 1000; ++i) {
        head += "h|";
        rule += "-|";
      }
      // Head and rule take 4004 bytes; at 1 MiB, 261143 rows of one cell follow. GFM pads short
      // rows to the header's width, so writing out every empty cell would mean about 261 million
      // cells.
      return repeat_to(size, head + "\n" + rule + "\n", "|x|\n");
    }
  }
  return {};
}

void BM_Hostile(benchmark::State& state) {
  const auto kind = static_cast<Hostile>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1)) << 20;
  const auto text = hostile(kind, size);
  const auto t = theme();
  for (auto _ : state) {
    auto elements = fm::parse_markdown(text, t, false, folioview::quillet::interpreter::unloaded_image, 1.0F);
    benchmark::DoNotOptimize(elements);
  }
  // The fit uses the real length, not the requested one, since repeat_to may overshoot.
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}


// The converter alone, to tell its share from the tokenizer's and the interpreter's.
void BM_HostileConverter(benchmark::State& state) {
  const auto kind = static_cast<Hostile>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1)) << 20;
  const auto text = hostile(kind, size);
  const auto options = fm::ConverterOptions::pipeline();
  for (auto _ : state) {
    auto html = fm::markdown_to_html(text, options);
    benchmark::DoNotOptimize(html);
  }
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}

// The later stages alone, on the converter's HTML: the tokenizer into a sink that keeps
// nothing, the tokenizer building the HIR, and the whole of the HTML's path to elements.
struct CountingSink : folioview::quillet::html::TokenSink {
  std::size_t tokens = 0;
  void process_token(const folioview::quillet::html::Token&) override { ++tokens; }
};

enum Stage { Tokenizer, Hir, Interpreter };

void BM_HostileStage(benchmark::State& state) {
  const auto kind = static_cast<Hostile>(state.range(0));
  const auto stage = static_cast<Stage>(state.range(1));
  const auto size = static_cast<std::size_t>(state.range(2)) << 20;
  // Conversion happens before the loop, so no stage's time includes it. The size argument counts
  // Markdown; the HTML has a length of its own, which SetComplexityN gets below.
  const auto html = fm::markdown_document_html(hostile(kind, size), theme(), {});
  const auto t = theme();
  for (auto _ : state) {
    switch (stage) {
      case Tokenizer: {
        CountingSink sink;
        folioview::quillet::html::tokenize(html, sink);
        benchmark::DoNotOptimize(sink.tokens);
        break;
      }
      case Hir: {
        // The HIR is itself the token sink, so this stage repeats the tokenizer's work;
        // subtracting the Tokenizer stage leaves the cost of building nodes. Storage is reserved
        // from the HTML's length before the first token arrives.
        folioview::quillet::interpreter::Hir hir;
        hir.reserve_for(html.size());
        folioview::quillet::html::tokenize(html, hir);
        benchmark::DoNotOptimize(hir.nodes().size());
        break;
      }
      case Interpreter: {
        // The AST and interpret_html must get the same queue: one takes the shared handle, the
        // other a reference to the object behind it.
        auto queue = std::make_shared<folioview::quillet::interpreter::ElementQueue>();
        folioview::quillet::interpreter::Ast ast(t, false, 1.0F, queue,
                                                 folioview::quillet::interpreter::unloaded_image,
                                                 folioview::quillet::interpreter::SchemePreference::None);
        auto elements = folioview::quillet::interpreter::interpret_html(html, ast, *queue);
        benchmark::DoNotOptimize(elements);
        break;
      }
    }
  }
  state.SetComplexityN(static_cast<std::int64_t>(html.size()));
}

}  // namespace

// Registers one benchmark family per kind and stage, with both names stringised into its title.
// Sizes double from 1 to 16 MiB and Complexity fits one linear coefficient over them. A single
// iteration per size bounds the run even if an input turns slow.
#define QUILLET_HOSTILE_STAGE(kind, stage)                                             \
  BENCHMARK(BM_HostileStage)                                                           \
      ->Name("BM_HostileStage/" #kind "/" #stage)                                      \
      ->ArgsProduct({{kind}, {stage}, {1, 2, 4, 8, 16}})                               \
      ->Unit(benchmark::kMillisecond)                                                  \
      ->Iterations(1)                                                                  \
      ->Complexity(benchmark::oN)
QUILLET_HOSTILE_STAGE(DeepNesting, Tokenizer);
QUILLET_HOSTILE_STAGE(DeepNesting, Hir);
QUILLET_HOSTILE_STAGE(DeepNesting, Interpreter);
QUILLET_HOSTILE_STAGE(OneRowTables, Tokenizer);
QUILLET_HOSTILE_STAGE(OneRowTables, Hir);
QUILLET_HOSTILE_STAGE(OneRowTables, Interpreter);

// Gives the full path and the converter alone the same sizes, so their rows compare pairwise. The
// line that uses the macro supplies the last semicolon.
#define QUILLET_HOSTILE(kind)                                                          \
  BENCHMARK(BM_Hostile)                                                                \
      ->Name("BM_Hostile/" #kind)                                                      \
      ->ArgsProduct({{kind}, {1, 2, 4, 8, 16}})                                        \
      ->Unit(benchmark::kMillisecond)                                                  \
      ->Iterations(1)                                                                  \
      ->Complexity(benchmark::oN);                                                     \
  BENCHMARK(BM_HostileConverter)                                                       \
      ->Name("BM_HostileConverter/" #kind)                                             \
      ->ArgsProduct({{kind}, {1, 2, 4, 8, 16}})                                        \
      ->Unit(benchmark::kMillisecond)                                                  \
      ->Iterations(1)                                                                  \
      ->Complexity(benchmark::oN)
QUILLET_HOSTILE(DeepNesting);
QUILLET_HOSTILE(OneRowTables);
QUILLET_HOSTILE(UnclosedBrackets);
QUILLET_HOSTILE(EmphasisMarkers);
QUILLET_HOSTILE(WwwLinks);
QUILLET_HOSTILE(WideTable);
