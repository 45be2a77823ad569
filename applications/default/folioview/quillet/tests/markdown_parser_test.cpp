// The converter's extensions and extras, its guards against costly inputs, and whole
// documents through parse_markdown to the element tree's debug form. Math and code
// highlighting are stubs of their interfaces here.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillet/markdown/converter.hpp"
#include "quillet/markdown/markdown_parser.hpp"
#include "quillet/markdown/standard_services.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace fq = folioview::quillet;
namespace fm = folioview::quillet::markdown;
namespace fi = folioview::quillet::interpreter;
using zorvan::testing::LogCapture;

namespace {

// One conversion: the name appears only when the comparison fails, and html must equal the whole
// output byte for byte, line breaks included.
struct HtmlCase {
  std::string name;
  std::string markdown;
  std::string html;
};

// Uses EXPECT, so a failing case does not keep the later ones from running. The options are shared
// by all cases, so a highlighter set in them sees every case in turn, in list order.
void expect_html(const std::vector<HtmlCase>& cases, const fm::ConverterOptions& options) {
  for (const auto& c : cases) {
    EXPECT_EQ(fm::markdown_to_html(c.markdown, options), c.html) << c.name;
  }
}

TEST(MarkdownConverter, ExtensionsWriteTheCommonMarkForms) {
  expect_html(
      {
          {"table alignment as attributes",
           "| a | b | c | d |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |\n",
           "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"center\">b</th>\n"
           "<th align=\"right\">c</th>\n<th>d</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
           "<td align=\"left\">1</td>\n<td align=\"center\">2</td>\n<td align=\"right\">3</td>\n"
           "<td>4</td>\n</tr>\n</tbody>\n</table>\n"},
          {"short rows are padded", "| a | b |\n|---|---|\n| 1 |\n",
           "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
           "<td>1</td>\n<td></td>\n</tr>\n</tbody>\n</table>\n"},
          {"strikethrough", "~~gone~~ kept\n", "<p><del>gone</del> kept</p>\n"},
          {"task items start with their checkbox", "- [ ] open\n- [x] done\n",
           "<ul>\n<li><input type=\"checkbox\" disabled=\"\" />open</li>\n"
           "<li><input type=\"checkbox\" checked=\"\" disabled=\"\" />done</li>\n</ul>\n"},
          {"loose task item", "- [X] a\n\n- [ ] b\n",
           "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" />\n<p>a</p>\n</li>\n"
           "<li><input type=\"checkbox\" disabled=\"\" />\n<p>b</p>\n</li>\n</ul>\n"},
          {"www autolink", "see www.example.com now\n",
           "<p>see <a href=\"http://www.example.com\">www.example.com</a> now</p>\n"},
          {"bare url", "at https://example.com/a?b=c&d now\n",
           "<p>at <a href=\"https://example.com/a?b=c&amp;d\">https://example.com/a?b=c&amp;d</a> "
           "now</p>\n"},
          {"bare e-mail", "write a.b@example.org\n",
           "<p>write <a href=\"mailto:a.b@example.org\">a.b@example.org</a></p>\n"},
          {"no heading ids", "# Hello, World!\n", "<h1>Hello, World!</h1>\n"},
          {"raw html unchanged", "<div class=\"x\" onclick='y'>\n\n*a*\n\n</div>\n",
           "<div class=\"x\" onclick='y'>\n<p><em>a</em></p>\n</div>\n"},
      },
      fm::ConverterOptions::pipeline());
}

// The expected bytes are UTF-8: two hyphens become an en dash (E2 80 93) and three an em dash (E2
// 80 94). An unknown shortcode stays, and so does 10:30:45, whose middle has the shape of one. The
// other cases hold the same characters where they must survive: code, raw HTML, link destinations,
// titles and autolinks. One literal is split before "b</a>" because b is a hex digit and would
// otherwise extend the \x93 escape.
TEST(MarkdownConverter, SmartPunctuationAndEmojiTouchOnlyText) {
  expect_html(
      {
          {"quotes, dashes, ellipsis", "\"Hi\" -- it's 'so'... --- x\n",
           "<p>\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x80\x93 it\xE2\x80\x99s \xE2\x80\x98so\xE2\x80\x99"
           "\xE2\x80\xA6 \xE2\x80\x94 x</p>\n"},
          {"shortcodes", ":smile: :not_a_shortcode: :+1: 10:30:45 :b:\n",
           "<p>\xF0\x9F\x98\x84 :not_a_shortcode: \xF0\x9F\x91\x8D 10:30:45 "
           "\xF0\x9F\x85\xB1\xEF\xB8\x8F</p>\n"},
          {"code span", "`\"a\" :smile: -- ...`\n",
           "<p><code>&quot;a&quot; :smile: -- ...</code></p>\n"},
          {"code block", "```\n\"a\" :smile: --\n```\n",
           "<pre><code>&quot;a&quot; :smile: --\n</code></pre>\n"},
          {"indented code", "    'a' -- :smile:\n",
           "<pre><code>'a' -- :smile:\n</code></pre>\n"},
          {"inline raw html", "<span title=\"a -- 'b' :smile:\">x</span>\n",
           "<p><span title=\"a -- 'b' :smile:\">x</span></p>\n"},
          {"html block", "<div title=\"--\">\n:smile: \"q\"\n</div>\n",
           "<div title=\"--\">\n:smile: \"q\"\n</div>\n"},
          {"link destination and title", "[a--b](http://x.org/a--b:smile: \"t -- 'u'\")\n",
           "<p><a href=\"http://x.org/a--b:smile:\" title=\"t -- 'u'\">a\xE2\x80\x93"
           "b</a></p>\n"},
          {"angle autolink", "<http://x.org/a--b...:smile:>\n",
           "<p><a href=\"http://x.org/a--b...:smile:\">http://x.org/a--b...:smile:</a></p>\n"},
          {"www autolink", "www.x.org/a--b\n",
           "<p><a href=\"http://www.x.org/a--b\">www.x.org/a--b</a></p>\n"},
          {"escaped quote stays", "\\\"a\\\"\n", "<p>&quot;a&quot;</p>\n"},
      },
      fm::ConverterOptions::pipeline());
}

// Stands in for the real engine: it notes what the converter asks for and gives a fixed answer for
// "cpp", so tests can check both the request and what becomes of the reply.
class RecordingHighlighter : public fm::CodeHighlighter {
 public:
  std::optional<std::string> highlight(std::string_view code, std::string_view language,
                                       std::string_view theme) const override {
    // Noted before the language is looked at, so a declined request is on record too.
    calls.push_back(std::string(language) + "|" + std::string(theme) + "|" + std::string(code));
    if (language != "cpp") {
      // Declining makes the converter write its own escaped pre and code block, as the "zz" case
      // expects.
      return std::nullopt;
    }
    // The answer ignores the code it was given and has no newline after the closing pre; the
    // converter adds that one.
    return "<pre style=\"background-color:#101010;\"><code><span style=\"color:#ff0000;\">int"
           "</span> x;\n</code></pre>";
  }
  // Mutable because highlight is const in the interface and still has to append here.
  mutable std::vector<std::string> calls;
};

TEST(MarkdownConverter, FencedCodeGoesToTheHighlighter) {
  RecordingHighlighter highlighter;
  auto options = fm::ConverterOptions::pipeline();
  // The options hold only the address, so the highlighter is declared before them and outlives
  // every conversion.
  options.highlighter = &highlighter;
  options.highlight_theme = "theme";
  expect_html(
      {
          {"highlighted", "```cpp extra words\nint x;\n```\n",
           "<pre style=\"background-color:#101010;\"><code><span style=\"color:#ff0000;\">int"
           "</span> x;\n</code></pre>\n"},
          {"declined stays plain", "```zz\n<a> & \"b\"\n```\n",
           "<pre><code class=\"language-zz\">&lt;a&gt; &amp; &quot;b&quot;\n</code></pre>\n"},
          {"indented code is not highlighted", "    int y;\n", "<pre><code>int y;\n</code></pre>\n"},
      },
      options);
  // From "cpp extra words" only the first word arrives as the language. The code arrives unescaped
  // and with its final newline, and the indented block leaves no entry at all, so there are two
  // calls for three cases.
  EXPECT_EQ(highlighter.calls,
            (std::vector<std::string>{"cpp|theme|int x;\n", "zz|theme|<a> & \"b\"\n"}));
}

TEST(MarkdownConverter, OutputBudgetLeavesTheRestAsPlainText) {
  // Has to exist before the conversion, since its warnings are counted below.
  const LogCapture log("folioview::markdown_parser");
  // One wide header and many one-cell rows: every row is padded to the full width.
  std::string wide = "|";
  std::string rule = "|";
  // With 400 columns and 2000 rows the source is about 22 KB, but padding each row with 399 empty
  // cells of 10 bytes would write some 8 MB.
  for (int i = 0; i < 400; ++i) {
    wide += " h |";
    rule += "---|";
  }
  std::string markdown = wide + "\n" + rule + "\n";
  for (int i = 0; i < 2000; ++i) {
    markdown += "| r" + std::to_string(i) + " |\n";
  }
  markdown += "\nlast <words>\n";
  const auto html = fm::markdown_to_html(markdown, fm::ConverterOptions::pipeline());
  const auto budget = fm::default_output_budget(markdown.size());
  // The output may pass the budget by the source left over, which is copied as text, and by a
  // little for closing tags and escapes; 64 bytes cover that little.
  EXPECT_LT(html.size(), budget + markdown.size() + 64);
  // Shows that the budget was really reached, without which the other checks would say nothing
  // about stopping early.
  EXPECT_GT(html.size(), budget);
  // Searching from both ends lands on the same place, which rules out a second table.
  EXPECT_EQ(html.rfind("</table>\n"), html.find("</table>\n")) << "one table, closed";
  // The unconverted rest is still escaped and ends inside a paragraph, so it cannot be read as
  // markup.
  EXPECT_NE(html.find("last &lt;words&gt;\n</p>\n"), std::string::npos);
  EXPECT_EQ(html.substr(html.size() - 5), "</p>\n");
  EXPECT_EQ(log.texts(spdlog::level::warn).size(), 1U);

  // A small budget set by the caller stops early too, with its tags closed.
  auto options = fm::ConverterOptions::pipeline();
  // The opening blockquote tag and its newline are already 13 bytes, so a budget of 10 is spent
  // before any text. The whole source then follows as text, markers included, after the tag is
  // closed.
  options.output_budget = 10;
  EXPECT_EQ(fm::markdown_to_html("> *a* b\n> c\n\nd\n", options),
            "<blockquote>\n</blockquote>\n<p>&gt; *a* b\n&gt; c\n\nd\n</p>\n");
  // Up to and including the "a" the output is 13 + 3 + 4 + 1 = 21 bytes, still under 22; the
  // closing em tag takes it to 26. The rest resumes in the source right after the "a", which is
  // why the second star shows up as text.
  options.output_budget = 22;
  EXPECT_EQ(fm::markdown_to_html("> *a* b\n> c\n\nd\n", options),
            "<blockquote>\n<p><em>a</em></p>\n</blockquote>\n<p>* b\n&gt; c\n\nd\n</p>\n");
}

// The limit is tested from both sides: a block with exactly the permitted number of links keeps
// them all, and one more makes the whole block lose its links, not just the last.
TEST(MarkdownConverter, ManyWwwLinksInOneBlockStayText) {
  std::string few;
  std::string many;
  for (std::size_t i = 0; i < fm::kMaxWwwLinksPerBlock; ++i) {
    few += "www.a" + std::to_string(i) + ".com ";
  }
  // Copied before few gets its newline, so all the links stand on one line. The extra one follows
  // a parenthesis, so it shows that such a link counts as well.
  many = few + "(www.last.com)\n";
  few += "\n";
  const auto options = fm::ConverterOptions::pipeline();
  const auto count = [](const std::string& html, const std::string& what) {
    std::size_t n = 0;
    for (auto at = html.find(what); at != std::string::npos; at = html.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(fm::markdown_to_html(few, options), "<a href"), fm::kMaxWwwLinksPerBlock);
  // Created only now, so the single warning expected below belongs to the guarded document and not
  // to the conversion above.
  const LogCapture log("folioview::markdown_parser");
  const auto guarded = fm::markdown_to_html(many + "\nwww.next.com\n\n```\nwww.code.com\n```\n",
                                            options);
  EXPECT_EQ(count(guarded, "<a href"), 1U) << "only the next block links";
  EXPECT_NE(guarded.find("<p>www.a0.com www.a1.com "), std::string::npos);
  EXPECT_NE(guarded.find("(www.last.com)</p>"), std::string::npos);
  EXPECT_NE(guarded.find("<pre><code>www.code.com\n</code></pre>"), std::string::npos);
  // However the links were held back, no backslash may show in the output, in the paragraph or in
  // the code.
  EXPECT_EQ(guarded.find('\\'), std::string::npos);
  EXPECT_EQ(log.texts(spdlog::level::warn).size(), 1U);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& html, const std::string& what) {
  std::size_t n = 0;
  for (auto at = html.find(what); at != std::string::npos; at = html.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += unit;
  }
  return out;
}

TEST(MarkdownConverter, OneLineNestsAtMostTheLimit) {
  const auto options = fm::ConverterOptions::pipeline();
  const std::size_t limit = fm::kMaxLineNesting;
  {
    const LogCapture log("folioview::markdown_parser");
    const auto html = fm::markdown_to_html(repeated("> ", limit) + "x\n", options);
    // Exactly at the limit nothing is cut and nothing is logged.
    EXPECT_EQ(occurrences(html, "<blockquote>"), limit);
    EXPECT_EQ(html.find('\\'), std::string::npos);
    EXPECT_TRUE(log.texts(spdlog::level::warn).empty());
  }
  {
    const LogCapture log("folioview::markdown_parser");
    const auto html = fm::markdown_to_html(repeated("> - ", limit / 2 + 5) + "x\n", options);
    // Each "> - " opens a quote and an item, so the two counts are added before comparing with the
    // limit.
    EXPECT_EQ(occurrences(html, "<blockquote>") + occurrences(html, "<li>"), limit);
    // 266 marks: the ten past the limit are the item's text.
    EXPECT_NE(html.find("<li>" + repeated("&gt; - ", 5) + "x</li>"), std::string::npos);
    // One warning for the line, however many marks lie past the limit.
    EXPECT_EQ(log.texts(spdlog::level::warn, "A line nests more than").size(), 1U);
  }
  {
    // Ordered items: the cut escapes the delimiter.
    const auto html = fm::markdown_to_html(repeated("1. ", limit + 1) + "x\n", options);
    EXPECT_EQ(occurrences(html, "<li>"), limit);
    EXPECT_NE(html.find("<li>1. x</li>"), std::string::npos);
  }
  {
    // Code keeps its text, and a line of "- " is a thematic break, not nesting.
    const std::string deep = repeated("> ", limit + 3) + "x\n";
    // The fence must come before the deep line for its marks to be code. The line of hyphens has
    // more than limit of them, so counting them as list items would have cut it and left an li in
    // the output.
    const auto html = fm::markdown_to_html("```\n" + deep + "```\n\n" + repeated("- ", limit + 3) + "\n", options);
    EXPECT_NE(html.find("<pre><code>" + repeated("&gt; ", limit + 3) + "x\n</code></pre>"), std::string::npos);
    EXPECT_NE(html.find("<hr />"), std::string::npos);
    EXPECT_EQ(html.find("<li>"), std::string::npos);
  }
}

// The three colours differ so that a tree shows which one a run took: 222222 for code and 0000ff
// for links. Plain text in 111111 prints no colour in the expected trees.
fq::Theme test_theme() {
  fq::Theme theme;
  theme.code_highlight_theme = "theme";
  theme.text_color = 0x111111;
  theme.code_color = 0x222222;
  theme.link_color = 0x0000ff;
  return theme;
}

// Turns "$name$" into an image reference, as the math engine does with its PNGs.
class StubMath : public fm::MathPreprocessor {
 public:
  // Works in place on its own copy of the text. In "Area $pi$ here" the dollars are at 5 and 8, so
  // the name is "pi" and four characters give way to the image reference.
  std::string preprocess(std::string text) const override {
    for (auto at = text.find('$'); at != std::string::npos; at = text.find('$', at)) {
      const auto end = text.find('$', at + 1);
      // A dollar sign without a partner ends the work and stays in the text with all that follows
      // it.
      if (end == std::string::npos) {
        break;
      }
      const auto name = text.substr(at + 1, end - at - 1);
      const auto image = "![" + name + "](data:image/png;base64," + name + ")";
      text.replace(at, end - at + 1, image);
      // The next search starts behind the inserted reference, so it is not scanned again.
      at += image.size();
    }
    return text;
  }
};

// What a test can look at after one parse: the printed tree, the image sources in the order they
// were asked for, and the elements themselves.
struct Parsed {
  std::string tree;
  std::vector<std::string> images;
  std::vector<fq::PositionedElement> elements;
};

// Runs the full pipeline with both stubs. They are static and shared by all calls, so the
// highlighter's record grows from document to document; nothing here reads it.
Parsed parse(const std::string& markdown) {
  static const StubMath math;
  static const RecordingHighlighter highlighter;
  // Shared with the callback, which holds its own reference, so the list exists for as long as the
  // callback does.
  auto images = std::make_shared<std::vector<std::string>>();
  auto elements = fm::parse_markdown(
      markdown, test_theme(), false,
      [images](const fi::ImageRequest& request) {
        // Only the source is kept and an unloaded image goes back, so nothing is fetched or
        // decoded.
        images->push_back(request.source);
        return fi::unloaded_image(request);
      },
      1.0F, {&math, &highlighter});
  // Members in a braced list are initialised from left to right, so the tree is printed before the
  // elements are moved away. Moving the last member forward would print an emptied list.
  return {fi::debug_tree(elements), *images, std::move(elements)};
}

struct DocumentCase {
  std::string name;
  std::string markdown;
  std::string tree;
};

// Two spaces of indentation are one level of nesting. Front matter becomes a table of a bold key
// row and a value row, and hyphens inside a value neither end it nor turn into a dash. Front
// matter that is rejected leaves no trace in the tree. A repeated heading gets "-1" on its anchor,
// and an image comes out in a Row ahead of the text it stood in, which remains as two runs.
TEST(ParseMarkdown, DocumentsBecomeElementTrees) {
  const std::vector<DocumentCase> cases = {
      {"empty", "", ""},
      {"front matter table before the first heading", "---\ntitle: A---B\n---\n# Intro\n",
       "Spacer 5\n"
       "Table\n"
       "  Row\n"
       "    TextBox align=center\n"
       "      \"title\" bold\n"
       "  Row\n"
       "    TextBox align=center\n"
       "      \"A---B\"\n"
       "Spacer 5\n"
       "Spacer 5\n"
       "TextBox size=28 anchor=\"#intro\"\n"
       "  \"Intro\" bold underline\n"
       "Spacer 5\n"},
      {"only the delimiter", "---",
       "Spacer 5\n"
       "Table\n"
       "  Row\n"
       "  Row\n"
       "Spacer 5\n"},
      {"four hyphens are a rule", "----\ntitle: A\n",
       "Spacer 5 visible\n"
       "TextBox\n"
       "  \"title: A\"\n"
       "Spacer 5\n"},
      {"rejected front matter", "---\ncount: 3\n---\ntext\n",
       "TextBox\n"
       "  \"text\"\n"
       "Spacer 5\n"},
      {"task list and emphasis", "- [x] **done** :tada:\n- [ ] \"open\"\n",
       "TextBox indent=20 checked\n"
       "  \"done\" bold\n"
       "  \" \xF0\x9F\x8E\x89\"\n"
       "TextBox indent=20 unchecked\n"
       "  \"\xE2\x80\x9Copen\xE2\x80\x9D\"\n"
       "Spacer 5\n"},
      {"math becomes an image", "Area $pi$ here\n",
       "Row\n"
       "  Image\n"
       "TextBox\n"
       "  \"Area \"\n"
       "  \" here\"\n"
       "Spacer 5\n"},
      {"highlighted code", "```cpp\nint x;\n```\n",
       "TextBox code-block background=#101010\n"
       "  \"int\" mono color=#ff0000\n"
       "  \" x;\\n\" mono color=#222222\n"
       "Spacer 5\n"},
      {"link and heading slugs", "## Hello, World!\n\n## Hello, World!\n\n[go](#hello-world)\n",
       "Spacer 5\n"
       "TextBox size=21 anchor=\"#hello-world\"\n"
       "  \"Hello, World!\" bold\n"
       "Spacer 5\n"
       "Spacer 5\n"
       "TextBox size=21 anchor=\"#hello-world-1\"\n"
       "  \"Hello, World!\" bold\n"
       "Spacer 5\n"
       "TextBox\n"
       "  \"go\" link=\"#hello-world\" color=#0000ff\n"
       "Spacer 5\n"},
      {"table", "| **a** b | c |\n|:-:|---|\n| d | ~~e~~ |\n",
       "Spacer 5\n"
       "Table\n"
       "  Row\n"
       "    TextBox align=center\n"
       "      \"a\" bold\n"
       "      \" b\" bold\n"
       "    TextBox\n"
       "      \"c\" bold\n"
       "  Row\n"
       "    TextBox align=center\n"
       "      \"d\"\n"
       "    TextBox\n"
       "      \"e\" strike\n"
       "Spacer 5\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.markdown).tree, c.tree) << c.name << "\n" << c.markdown;
  }
}

TEST(ParseMarkdown, MathImagesAreRequestedAndFrontMatterFailuresLogged) {
  // Listens to a different logger from the converter tests, and must be in place before parse is
  // called.
  const LogCapture utils("folioview::quillet::utils");
  const auto parsed = parse("---\ncount: 3\n---\n$a$ and $b$\n");
  // Rejected front matter does not stop the rest: both formulas are still drawn and requested in
  // document order.
  EXPECT_EQ(parsed.images,
            (std::vector<std::string>{"data:image/png;base64,a", "data:image/png;base64,b"}));
  // The whole message is compared, including the front matter's own lines at its end.
  EXPECT_EQ(utils.texts(spdlog::level::warn),
            (std::vector<std::string>{"Failed parsing front matter. Error: data did not match any "
                                      "variant of untagged enum Cell\ncount: 3\n"}));
}

// Every cell is followed by a tab, the last one too, and every row by a newline. The padded cell
// in the short row therefore gives "d" two tabs, while the image adds nothing.
TEST(ParseMarkdown, ElementTextForSelectAll) {
  const auto parsed = parse(
      "# Head\n\n| **a** b | c |\n|---|---|\n| d |\n\n<details><summary>S</summary>\n\n"
      "inner\n\n</details>\n\n![x](data:image/png;base64,x)\n");
  // One string collects all elements, as each call appends to what is already there.
  std::string text;
  for (const auto& element : parsed.elements) {
    fm::append_element_text(element, text);
  }
  EXPECT_EQ(text, "Head\na b\tc\t\nd\t\t\nS\ninner\n");
}

// The real engines behind the interfaces: typst draws the math, the grammars colour code.
TEST(ParseMarkdown, StandardServicesDrawMathAndColourCode) {
  const fm::StandardServices engines;
  auto theme = test_theme();
  // The stub took any theme name; the real highlighter gets one by which it can colour the code.
  theme.code_highlight_theme = "GitHub";
  const auto html = fm::markdown_document_html(
      "Area $x^2$ here.\n\n```cpp\nint main() { return 0; }\n```\n", theme, engines.services());
  // Only the beginning of the image data is compared, so the test does not depend on the exact
  // picture.
  EXPECT_NE(html.find("<img src=\"data:image/png;base64,iVBOR"), std::string::npos) << html;
  // A formula that cannot be drawn stays in the text as its source, so its absence shows that this
  // one was replaced.
  EXPECT_EQ(html.find("$x^2$"), std::string::npos) << html;
  // The colours are checked only up to their hash sign, which leaves the theme free to change its
  // values.
  EXPECT_NE(html.find("<pre style=\"background-color:#"), std::string::npos) << html;
  EXPECT_NE(html.find("<span style=\"color:#"), std::string::npos) << html;
}

}  // namespace
