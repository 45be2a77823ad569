// Documents as HTML in, the element tree's debug form out; images go to a recording stub
// of the image loader.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quillet/interpreter/ast/ast.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace fq = folioview::quillet;
namespace fi = folioview::quillet::interpreter;
using zorvan::testing::LogCapture;

namespace {

// Runs HTML through the whole pipeline and compares the element tree as text: the tokenizer feeds
// the Hir, the Ast interprets it and pushes elements into a queue, and debug_tree prints that
// queue. The parse helper builds this chain afresh for each document, so slugs, list numbers and
// queued elements do not carry over between cases. Images never reach a real loader; a callback
// records the requests in document order. Further tests check the slug, text filter and
// percent-decoding helpers directly, and a random one feeds broken markup through the same chain.
fq::Theme test_theme() {
  fq::Theme theme;
  // Three different colours let the expected trees show which one applied: code prints #222222, a
  // link prints #0000ff even around code, and plain text prints no colour.
  theme.text_color = 0x111111;
  theme.code_color = 0x222222;
  theme.link_color = 0x0000ff;
  return theme;
}

struct Parsed {
  std::string tree;
  // The requests in the order the interpreter made them, including those whose element does not
  // show up in the tree.
  std::vector<fi::ImageRequest> images;
};

Parsed parse(const std::string& html, fi::SchemePreference preference = fi::SchemePreference::None) {
  fi::Hir hir;
  fq::html::tokenize(html, hir);
  // The Ast shares this queue and pushes into it during interpret(), so the tree can be read only
  // after that call.
  auto queue = std::make_shared<fi::ElementQueue>();
  auto images = std::make_shared<std::vector<fi::ImageRequest>>();
  fi::Ast ast(test_theme(), false, 1.0F, queue,
              [images](const fi::ImageRequest& request) {
                images->push_back(request);
                return fi::unloaded_image(request);
              },
              preference);
  ast.interpret(hir);
  return {fi::debug_tree(queue->elements), *images};
}

struct DocumentCase {
  std::string name;
  std::string html;
  std::string tree;
};

// Layout rules the trees fix: a paragraph ends with Spacer 5, and a heading has one on both sides.
// Each list or quote level adds 20 to the indent, so an inner list item stands at 40. An outer
// ordered list keeps its count across an inner list, going from "1. " to "2. ". Headings with
// equal text in one document get different anchors, "#intro" and "#intro-1".
TEST(Interpreter, DocumentsBecomeElementTrees) {
  // Spaces between inline elements survive as a run of their own, spaces at the start of a
  // paragraph are dropped, and pre keeps all of them. In the "%FFa%2" link, %FF becomes U+FFFD and
  // the cut-off "%2" stays as written. Its expected string is split in two after \xBD because the
  // "a" would otherwise be read as a further hex digit of that escape. Misplaced tags expect an
  // empty tree: their text is dropped along with them.
  const std::vector<DocumentCase> cases = {
      {"paragraph", "<p>Hello</p>\n",
       "TextBox\n  \"Hello\"\nSpacer 5\n"},
      {"heading levels", "<h2>Intro</h2>\n<h1>Top</h1>",
       "Spacer 5\nTextBox size=21 anchor=\"#intro\"\n  \"Intro\" bold\nSpacer 5\n"
       "Spacer 5\nTextBox size=28 anchor=\"#top\"\n  \"Top\" bold underline\nSpacer 5\n"},
      {"unique slugs", "<h3>Intro</h3><h4>Intro</h4><h5>Hello, World!</h5><h6>Ünïcode_x 1-2</h6>",
       "Spacer 5\nTextBox size=16.38 anchor=\"#intro\"\n  \"Intro\" bold\nSpacer 5\n"
       "Spacer 5\nTextBox anchor=\"#intro-1\"\n  \"Intro\" bold\nSpacer 5\n"
       "Spacer 5\nTextBox size=11.62 anchor=\"#hello-world\"\n  \"Hello, World!\" bold\nSpacer 5\n"
       "Spacer 5\nTextBox size=9.38 anchor=\"#ünïcode_x-1-2\"\n  \"Ünïcode_x 1-2\" bold\nSpacer 5\n"},
      {"nested list", "<ol>\n<li>one\n<ul>\n<li>inner</li>\n</ul>\n</li>\n<li>two</li>\n</ol>\n",
       "TextBox indent=20\n  \"1. \" bold\n  \"one \"\n"
       "TextBox indent=40\n  \"· \" bold\n  \"inner\"\n"
       "TextBox indent=20\n  \"2. \" bold\n  \"two\"\n"
       "Spacer 5\n"},
      {"ordered start", "<ol start=\"7\"><li>a</li><li>b</li></ol>",
       "TextBox indent=20\n  \"7. \" bold\n  \"a\"\nTextBox indent=20\n  \"8. \" bold\n  \"b\"\nSpacer 5\n"},
      {"task items",
       "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
       "<li><input type=\"checkbox\" disabled=\"\" /> todo</li>\n</ul>\n",
       "TextBox indent=20 checked\n  \"done\"\nTextBox indent=20 unchecked\n  \"todo\"\nSpacer 5\n"},
      {"table",
       "<table>\n<thead>\n<tr>\n<th align=\"right\">A</th>\n<th>B</th>\n</tr>\n</thead>\n<tbody>\n"
       "<tr>\n<td>1</td>\n<td><em>2</em></td>\n</tr>\n<tr>\n<td>3</td>\n<td></td>\n</tr>\n"
       "</tbody>\n</table>\n",
       "Spacer 5\nTable\n  Row\n    TextBox align=right\n      \"A\" bold\n    TextBox\n      \"B\" bold\n"
       "  Row\n    TextBox\n      \"1\"\n    TextBox\n      \"2\" italic\n"
       "  Row\n    TextBox\n      \"3\"\n    TextBox\nSpacer 5\n"},
      {"details", "<details><summary>More <b>info</b></summary><p>Body</p></details>",
       "Section hidden\n  summary:\n    TextBox\n      \"More \"\n      \"info\" bold\n"
       "  TextBox\n    \"Body\"\n  Spacer 5\n"},
      {"details without summary", "<details>Plain</details><details></details>",
       "Section hidden\n  summary:\n    TextBox\n      \"Details\"\n  TextBox\n    \"Plain\"\n"},
      {"section", "<section class=\"footnotes\"><ol><li>note</li></ol></section>", ""},
      {"runs", "<p>Hello <b>world</b></p>",
       "TextBox\n  \"Hello \"\n  \"world\" bold\nSpacer 5\n"},
      {"space between inline elements", "<p><b>a</b> <i>b</i></p>",
       "TextBox\n  \"a\" bold\n  \" \"\n  \"b\" italic\nSpacer 5\n"},
      {"leading spaces", "<p>  two</p><pre>  two</pre>",
       "TextBox\n  \"two\"\nSpacer 5\nTextBox code-block\n  \"  two\"\nSpacer 5\n"},
      {"preformatted whitespace", "<pre><code>a</code>\n</pre>",
       "TextBox code-block\n  \"a\" mono color=#222222\n  \"\\n\"\nSpacer 5\n"},
      {"link around code", "<p><a href=\"https://x.test/a%20b\"><code>f()</code> x</a></p>",
       "TextBox\n  \"f()\" mono link=\"https://x.test/a b\" color=#0000ff\n"
       "  \" x\" link=\"https://x.test/a b\" color=#0000ff\nSpacer 5\n"},
      {"percent-decoding that is no UTF-8", "<p><a href=\"%FFa%2\" id=\"x%C3%A9\">t</a></p>",
       "TextBox anchor=\"#xé\"\n  \"t\" link=\"\xEF\xBF\xBD" "a%2\" color=#0000ff\nSpacer 5\n"},
      {"small", "<p>a <small>b</small></p>",
       "TextBox size=11\n  \"a \"\n  \"b\"\nSpacer 5\n"},
      {"quote", "<blockquote>\n<p>q</p>\n<blockquote><p>r</p></blockquote>\n</blockquote>",
       "TextBox indent=20 quote=1\n  \"q\"\nSpacer 5\nTextBox indent=40 quote=2\n  \"r\"\nSpacer 5\n"
       "Spacer 5\n"},
      {"highlighted code",
       "<pre style=\"background-color:#2b303b;\"><code><span style=\"color:#c0c5ce;font-weight:bold;\">int</span>"
       "<span style=\"color:#bf616a;font-style:italic;\"> x</span></code></pre>",
       "TextBox code-block background=#2b303b\n  \"int\" mono bold color=#c0c5ce\n"
       "  \" x\" mono italic color=#bf616a\nSpacer 5\n"},
      {"span outside code", "<p><span style=\"color:#ff0000;font-weight:bold\">red</span></p>",
       "TextBox\n  \"red\"\nSpacer 5\n"},
      {"rule and break", "<p>a<br>b</p><hr>",
       "TextBox\n  \"a\"\nTextBox\n  \"b\"\nSpacer 5\nSpacer 5 visible\n"},
      {"strike and underline", "<p><del>x</del><u>y</u></p>",
       "TextBox\n  \"x\" strike\n  \"y\" underline\nSpacer 5\n"},
      {"div align", "<div align=\"center\"><p>c</p></div>",
       "TextBox align=center\n  \"c\"\nSpacer 5\n"},
      {"top-level text", "  loose text \n<p>p</p>\n \n",
       "TextBox\n  \"  loose text  \"\nTextBox\n  \"p\"\nSpacer 5\n"},
      {"soft line breaks", "<p>any\neditor <b>and\r\n</b>more\n</p><pre><code>a\nb\n</code></pre>",
       "TextBox\n  \"any editor \"\n  \"and \" bold\n  \"more \"\nSpacer 5\n"
       "TextBox code-block\n  \"a\\nb\\n\" mono color=#222222\nSpacer 5\n"},
      {"misplaced tags", "<li>x</li><tr><td>y</td></tr><summary>s</summary><source>",
       ""},
      {"empty document", "", ""},
  };
  // EXPECT lets the remaining documents run after a mismatch, and the name tells which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.html).tree, c.tree) << c.name;
  }
}

TEST(Interpreter, ImagesGoToTheLoader) {
  // Neighbouring images in a paragraph gather in one Row, and text after them starts a box of its
  // own. A height of "9px" is read as 9. An image in a table cell gives neither an element nor a
  // request, and one without src gives no request either.
  const std::vector<DocumentCase> cases = {
      {"three in a paragraph", "<p><img src=\"a\"><img src=\"b\" width=\"40\"> <img src=\"c\">text</p>",
       "Row\n  Image\n  Image width=40\n  Image\nTextBox\n  \"text\"\nSpacer 5\n"},
      {"aligned", "<p align=\"center\"><img src=\"a\" height=\"9px\"></p><img src=\"b\" align=\"right\">",
       "Image align=center height=9\nSpacer 5\nSpacer 5\nImage align=right\nSpacer 5\n"},
      {"linked", "<a href=\"l\"><img src=\"a\"></a>", "Row\n  Image link=\"l\"\n"},
      {"without source", "<img alt=\"x\">", ""},
      {"in a table cell", "<table><tr><td>cell <img src=\"a\"></td></tr></table>",
       "Spacer 5\nTable\n  Row\n    TextBox\n      \"cell \"\nSpacer 5\n"},
  };
  // Matched to the cases by index alone, so a case added or moved above needs the same change
  // here.
  const std::vector<std::vector<std::string>> sources = {{"a", "b", "c"}, {"a", "b"}, {"a"}, {}, {}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Parsed parsed = parse(cases[i].html);
    EXPECT_EQ(parsed.tree, cases[i].tree) << cases[i].name;
    std::vector<std::string> got;
    for (const auto& request : parsed.images) {
      got.push_back(request.source);
    }
    EXPECT_EQ(got, sources[i]) << cases[i].name;
  }
}

TEST(Interpreter, PictureSourcesFollowTheMedia) {
  const LogCapture log("folioview::quillet::interpreter::ast");
  // The preference does not make the interpreter choose. It passes on all three sources together
  // with the preference, and the plain one stays in source even under Dark.
  const Parsed parsed = parse(
      "<picture align=\"center\">"
      "<source media=\"(prefers-color-scheme: dark)\" srcset=\"dark.png\">"
      "<source media=\"(prefers-color-scheme: light)\" srcset=\"light.png\">"
      "<source srcset=\"nomedia.png\">"
      "<img src=\"plain.png\" width=\"10\"></picture>",
      fi::SchemePreference::Dark);
  EXPECT_EQ(parsed.tree, "Image align=center width=10\nSpacer 5\n");
  ASSERT_EQ(parsed.images.size(), 1U);
  EXPECT_EQ(parsed.images[0].source, "plain.png");
  EXPECT_EQ(parsed.images[0].dark_source, "dark.png");
  EXPECT_EQ(parsed.images[0].light_source, "light.png");
  EXPECT_EQ(parsed.images[0].preference, fi::SchemePreference::Dark);
  // Comparing the whole list also proves that the two sources with a known media query log nothing
  // at this level. Only the source without media is skipped.
  EXPECT_EQ(log.texts(spdlog::level::info),
            std::vector<std::string>{"Skipping <source> tag. Missing either srcset or known media"});
}

TEST(Interpreter, LogsMisplacedMarkup) {
  const LogCapture log("folioview::quillet::interpreter::ast");
  (void)parse("<li>x</li><ul><p>y</p></ul><table><p>z</p><tr><p>w</p></tr></table><img>");
  // The warnings follow the document from left to right: the li outside a list, the p directly in
  // the ul, the p directly in the table, the p directly in the row, and the img without src. Each
  // misplaced element logs a single warning.
  EXPECT_EQ(log.texts(spdlog::level::warn),
            (std::vector<std::string>{
                "ListItem can only be in an List element",
                "Only ListItems can be inside an List",
                "Only TableHead, TableBody, TableRow and TableFoot can be inside an table, found: Paragraph",
                "Only TableHeader and TableDataCell can be inside an TableRow, found: Paragraph",
                "Invalid <img>: Missing `src` link for <picture>",
            }));
}

TEST(Interpreter, DeepNestingStaysPlainTextWithOneWarning) {
  const LogCapture log("folioview::quillet::interpreter::ast");
  std::string html;
  // Gives 2500 b and 2500 blockquote tags in turn, none of them closed, so each one lies inside
  // the one before.
  for (int i = 0; i < 5000; ++i) {
    html += i % 2 == 0 ? "<b>" : "<blockquote>";
  }
  html += "deep<i>er</i>";
  // Only the HIR logger is silenced. The interpreter's own logger has to stay on, because its
  // depth warning is counted below.
  zorvan::log::get("folioview::quillet::interpreter::hir")->set_level(spdlog::level::off);
  const Parsed parsed = parse(html);
  zorvan::log::get("folioview::quillet::interpreter::hir")->set_level(spdlog::level::info);
  // Text below the limit must survive even though its markup is no longer followed, both straight
  // inside the deepest tag and inside one more i.
  EXPECT_NE(parsed.tree.find("\"deep\""), std::string::npos);
  EXPECT_NE(parsed.tree.find("\"er\""), std::string::npos);
  // Thousands of tags lie beyond the limit, yet the warning must come once for the document and
  // not once per tag.
  EXPECT_EQ(log.texts(spdlog::level::warn, "Markup nested deeper than 256 levels").size(), 1U);
}

TEST(Interpreter, NestingAtTheLimitIsInterpreted) {
  std::string html;
  // One level less than the limit in spans, plus the b, makes exactly kMaxDepth levels: 255 + 1
  // for the 256 that the depth warning names.
  for (std::size_t i = 0; i < fi::Ast::kMaxDepth - 1; ++i) {
    html += "<span>";
  }
  html += "<b>x</b>";
  const LogCapture log("folioview::quillet::interpreter::ast");
  // The bold run proves that the innermost tag was still interpreted; past the limit "x" would
  // come out plain.
  EXPECT_EQ(parse(html).tree, "TextBox\n  \"x\" bold\n");
  EXPECT_TRUE(log.texts(spdlog::level::warn).empty());
}

// Markup soup from HTML-significant pieces, with a fixed seed: the tokenizer ends every
// input with one end-of-input token and the HIR and interpreter take whatever it gives.
TEST(Interpreter, MarkupSoupNeverBreaksThePipeline) {
  // Whole tags are mixed with fragments that open a construct and never end it, character
  // references out of range, and bytes that are not UTF-8, such as a lone FF and an encoded
  // surrogate. The NUL piece is built with std::string(1, '\0') because the literal "\0" would
  // convert to an empty string.
  const std::vector<std::string> pieces = {
      "<p>", "</p>", "<b>", "</i>", "<ul>", "<li>", "</li>", "<ol start=3>", "<table>", "<tr>",
      "<td>", "<th align=center>", "</table>", "<details>", "<summary>", "<pre>", "</pre>",
      "<code>", "<span style=\"color:#123456;font-weight:bold\">", "<img src=x>", "<img>",
      "<picture>", "<source media=\"(prefers-color-scheme: dark)\" srcset=d>", "</picture>",
      "<a href=\"%E2%82\" id=%41>", "</a>", "<h1>", "</h2>", "<br/>", "<hr>", "<input type=checkbox checked>",
      "<blockquote>", "<div align=right>", "<section>", "<small>", "&amp;", "&#0;", "&#x110000;", "&notit;",
      "<!--", "-->", "<!DOCTYPE x>", "<![CDATA[", "]]>", "<", ">", "\"", "'", "=", " ", "\n", "\r\n",
      "text", "\xC3\xA9", "\xFF", "\xED\xA0\x80", std::string(1, '\0'), "\t", "</", "<?x>",
  };
  // A fixed seed makes a failing round come back on the next run. The standard leaves the
  // distributions' algorithm open, so another standard library may draw different documents from
  // the same seed.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 120);
  auto hir_log = zorvan::log::get("folioview::quillet::interpreter::hir");
  auto ast_log = zorvan::log::get("folioview::quillet::interpreter::ast");
  // The levels are kept so that both loggers can be set back after the loop, since later tests
  // read their lines.
  const auto hir_level = hir_log->level();
  const auto ast_level = ast_log->level();
  hir_log->set_level(spdlog::level::off);
  ast_log->set_level(spdlog::level::off);
  for (int round = 0; round < 3000; ++round) {
    std::string html;
    // The length is drawn once, when the loop starts. A draw of 0 gives an empty document, which
    // must still end with one end-of-input token.
    for (int n = length(random); n > 0; --n) {
      html += pieces[pick(random)];
    }
    struct Counting : fq::html::TokenSink {
      int eofs = 0;
      bool after_eof = false;
      void process_token(const fq::html::Token& token) override {
        // Updated before eofs, so the first end-of-input token does not count as coming after
        // itself. A token following it, a second end-of-input included, finds eofs at 1 and sets
        // the flag.
        after_eof = after_eof || eofs > 0;
        eofs += std::holds_alternative<fq::html::EofToken>(token) ? 1 : 0;
      }
    } counting;
    // The input is tokenized here just for the count, then again in parse(). The tree from parse()
    // is thrown away: the round passes if the call returns.
    fq::html::tokenize(html, counting);
    ASSERT_EQ(counting.eofs, 1) << html;
    ASSERT_FALSE(counting.after_eof) << html;
    (void)parse(html);
  }
  hir_log->set_level(hir_level);
  ast_log->set_level(ast_level);
}

TEST(Slugs, FollowTheHeadingRule) {
  // One generator serves all the cases, so their order matters. After three times "Intro", the
  // heading "intro-1" finds its slug taken and becomes "intro-1-1". Each space turns into a hyphen
  // without merging, so "C++ & snake_case" loses its signs and keeps two hyphens. Emoji are
  // dropped: the first heading made of them gets an empty slug, the next one "-1".
  fi::SlugGenerator slugs;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Intro", "intro"},
      {"Intro", "intro-1"},
      {"Intro", "intro-2"},
      {"intro-1", "intro-1-1"},
      {"Hello, World!", "hello-world"},
      {"  Two  spaces ", "--two--spaces-"},
      {"ΣΊΣΥΦΟΣ straße", "σίσυφος-straße"},
      {"C++ & snake_case‿x", "c--snake_case‿x"},
      {"日本語 ١٢٣", "日本語-١٢٣"},
      {"e\xCC\x81", "e\xCC\x81"},
      {"😀!?", ""},
      {"😀", "-1"},
  };
  for (const auto& [text, slug] : cases) {
    EXPECT_EQ(slugs.slug(text), slug) << text;
  }
}

TEST(Slugs, ManyEqualHeadingsStayUnique) {
  fi::SlugGenerator slugs;
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {
    // insert() reports false for a slug seen before. Of the 20000 headings, 6667 are "a-1" and
    // 13333 are "A", and since "a-1" comes first, the numbering of "A" must step over it.
    EXPECT_TRUE(seen.insert(slugs.slug(i % 3 == 0 ? "a-1" : "A")).second);
  }
  EXPECT_EQ(slugs.slug("A"), "a-13334");  // "a", then a-2 to a-13333 (a-1 was taken first)
}

TEST(Interpreter, InterpretHtmlDrainsTheQueueInOrder) {
  auto queue = std::make_shared<fi::ElementQueue>();
  // No image callback or preference is given, so both take their defaults; the document holds no
  // image.
  fi::Ast ast(test_theme(), false, 2.0F, queue);
  // The same queue goes to the Ast, which fills it, and to interpret_html, which empties it into
  // the result. The three bytes before the p are a UTF-8 byte order mark; left in, they would
  // count as text and add a box before the paragraph.
  const auto elements = fi::interpret_html("\xEF\xBB\xBF<p>a</p><hr>", ast, *queue);
  // The text box, the paragraph's Spacer and the visible Spacer of the hr. The std::get calls
  // below rely on this order, as they throw on another element type.
  ASSERT_EQ(elements.size(), 3U);
  EXPECT_FALSE(elements[0].bounds);
  const auto& box = std::get<fq::TextBox>(elements[0].element);
  EXPECT_EQ(box.hidpi_scale, 2.0F);
  EXPECT_EQ(box.texts.at(0).text, "a");
  EXPECT_EQ(box.texts.at(0).hidpi_scale, 2.0F);
  EXPECT_TRUE(std::get<fq::Spacer>(elements[2].element).visible);
  EXPECT_TRUE(queue->elements.empty());
}

TEST(TextFilters, LineBreakFilterTurnsTheThreeFormsIntoNewlines) {
  std::vector<std::unique_ptr<fi::TextFilter>> filters;
  // With no filters the text comes back unchanged, tags included.
  EXPECT_EQ(fi::apply_text_filters(filters, "a<br>b"), "a<br>b");
  filters.push_back(std::make_unique<fi::LineBreakFilter>());
  EXPECT_EQ(fi::apply_text_filters(filters, "one<br>two<br/>three<br />four"),
            "one\ntwo\nthree\nfour");
  // Only the three exact spellings match: upper case and a second space before the slash are left
  // alone.
  EXPECT_EQ(fi::apply_text_filters(filters, "a<BR>b<br  />c"), "a<BR>b<br  />c");
  filters.push_back(std::make_unique<fi::LineBreakFilter>());
  // The second filter works on the output of the first and finds nothing left to replace, so two
  // tags give two newlines and not four.
  EXPECT_EQ(fi::apply_text_filters(filters, "<br><br>"), "\n\n");
}

TEST(PercentDecoding, KeepsStrayPercentAndReplacesBadBytes) {
  // A percent sign without two hex digits stays as it is, and decoding goes on after it: "%zz%41"
  // gives "%zzA". Bytes that form no valid UTF-8 are replaced one by one, not per sequence, so the
  // cut-off E2 82 gives two replacement characters and the surrogate ED A0 80 gives three.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%20b", "a b"},   {"%", "%"},           {"%2", "%2"},
      {"%zz%41", "%zzA"}, {"%C3%A9", "é"},      {"%C3", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD\xEF\xBF\xBD"},   {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(fi::percent_decode(in), out) << in;
  }
}

}  // namespace
