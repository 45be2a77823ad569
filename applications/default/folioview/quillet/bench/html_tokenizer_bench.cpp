// The tokenizer beside gumbo (parse only) on one large generated HTML document shaped like
// a converted markdown manual: headings, paragraphs with inline markup, entities, links,
// lists, tables and highlighted code blocks.

#include <benchmark/benchmark.h>

#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "quillet/interpreter/ast/ast.hpp"
#include "quillet/tokenizer/tokenizer.hpp"
#include "zorvan/common/logging.hpp"

namespace html = folioview::quillet::html;

namespace {

// Runs one generated document through the tokenizer alone, through gumbo's tree building, and
// through the full path from HTML to elements, and reports bytes per second for each. The text is
// built on the first call and kept in a static, so the benchmarks share the same bytes, and they
// fetch it before their loops so that generating it is not timed. The tokenizer pushes its tokens
// into a sink, which here does no more than count them.
const std::string& document() {
  static const std::string text = [] {
    std::string out;
    // 2.5 MiB, or 2,621,440 bytes. The size is tested before a section is added, so the text ends
    // with a complete section slightly past the target.
    constexpr std::size_t kTarget = 2U * 1024U * 1024U + 512U * 1024U;
    for (int section = 0; out.size() < kTarget; ++section) {
      const std::string n = std::to_string(section);
      out += "<h2>Section " + n + ": Block &amp; inline structure</h2>\n";
      // Mixes named, hexadecimal and decimal character references, so that the different ways of
      // decoding are exercised along with inline tags.
      out += "<p>A <em>paragraph</em> is a sequence of non-blank lines that cannot be interpreted "
             "as other kinds of blocks. The &quot;raw&quot; contents are parsed into "
             "<strong>inlines</strong>, with <code>leading &lt;spaces&gt;</code> stripped; see "
             "<a href=\"#example-" + n + "\" title=\"example\">example " + n + "</a>.&nbsp;"
             "Entities like &copy; &#x2014; &#8212; and &hellip; decode here.</p>\n";
      out += "<ul>\n<li>first item with <a href=\"https://example.com/a%20b?q=" + n +
             "&amp;r=1\">a link</a></li>\n<li><input type=\"checkbox\" checked=\"\" "
             "disabled=\"\" /> a task</li>\n<li>third <del>item</del></li>\n</ul>\n";
      out += "<pre style=\"background-color:#2b303b;\"><code class=\"language-c\">"
             "<span style=\"color:#b48ead;\">int</span><span style=\"color:#c0c5ce;\"> main(</span>"
             "<span style=\"color:#b48ead;\">void</span><span style=\"color:#c0c5ce;\">) {\n  "
             "return a &lt; b &amp;&amp; c &gt; d;\n}\n</span></code></pre>\n";
      out += "<table>\n<thead>\n<tr>\n<th align=\"left\">Name</th>\n<th align=\"right\">Value"
             "</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>alpha</td>\n<td>" + n +
             "</td>\n</tr>\n<tr>\n<td>beta</td>\n<td><em>x</em></td>\n</tr>\n</tbody>\n</table>\n";
      out += "<blockquote>\n<p>Quoted text, <img src=\"data:image/png;base64,iVBORw0KGgo=\" "
             "alt=\"img\" width=\"20px\" /> and a <br />\nline break.</p>\n</blockquote>\n";
    }
    return out;
  }();
  return text;
}

class CountingSink : public html::TokenSink {
 public:
  std::size_t tokens = 0;
  void process_token(const html::Token& token) override {
    // Makes the token's address escape, so the compiler cannot discard the work of building it.
    benchmark::DoNotOptimize(&token);
    ++tokens;
  }
};

void BM_QuilletTokenizer(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // A new sink per iteration starts the count at zero again.
    CountingSink sink;
    html::tokenize(text, sink);
    benchmark::DoNotOptimize(sink.tokens);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_QuilletTokenizer)->Unit(benchmark::kMillisecond);

void BM_GumboParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size());
    benchmark::DoNotOptimize(output);
    // Freeing the tree is inside the timed loop, so the figure covers building and releasing it.
    // The options must match those of the parse, since they carry the allocator.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_GumboParse)->Unit(benchmark::kMillisecond);

// The whole HTML half of a parse: tokenizer, HIR and interpreter into elements.
void BM_HirAndInterpreter(benchmark::State& state) {
  const std::string& text = document();
  // Silences this logger so that message output does not enter the timing. The level stays changed
  // for the rest of the process.
  zorvan::log::get("folioview::quillet::interpreter::hir")->set_level(spdlog::level::off);
  folioview::quillet::Theme theme;
  for (auto _ : state) {
    // Queue and Ast are new for each run, so no elements carry over. The same queue goes to the
    // Ast and to interpret_html, and the two must not be given different ones.
    auto queue = std::make_shared<folioview::quillet::interpreter::ElementQueue>();
    folioview::quillet::interpreter::Ast ast(theme, false, 1.0F, queue);
    auto elements = folioview::quillet::interpreter::interpret_html(text, ast, *queue);
    benchmark::DoNotOptimize(elements.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HirAndInterpreter)->Unit(benchmark::kMillisecond);

}  // namespace
