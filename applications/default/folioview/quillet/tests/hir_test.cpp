// The HIR builder fed by the tokenizer: which tags become nodes, how irregular markup is
// repaired and logged, and how attributes and style strings are read.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "quillet/interpreter/hir/hir.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace fq = folioview::quillet;
using fq::interpreter::Attr;
using fq::interpreter::Hir;
using fq::interpreter::HirNode;
using fq::interpreter::Style;
using fq::interpreter::TagName;
using zorvan::testing::LogCapture;

namespace {

// Hir is itself the tokenizer's sink, and tokenize also delivers the end of input, which is when
// unclosed tags are logged. A LogCapture therefore has to exist before this call.
Hir build(const std::string& html) {
  Hir hir;
  fq::html::tokenize(html, hir);
  return hir;
}

// Kind[children] with texts quoted, e.g. Root[Paragraph["a",BoldOrStrong["b"]]].
std::string dump(const Hir& hir, const HirNode& node) {
  std::string out = node.tag.debug_name();
  if (node.content.empty()) {
    return out;
  }
  out += '[';
  bool first = true;
  for (const auto& child : node.content) {
    if (!first) {
      out += ',';
    }
    first = false;
    // A child is either text or an index into hir.nodes(). Text goes out unescaped, so a newline
    // in the markup is a real newline in the dump.
    if (const auto text = child.text()) {
      out += '"';
      out += *text;
      out += '"';
    } else {
      // at() throws on an index that is out of range, so a broken link fails the test. The
      // recursion goes one call deeper per nesting level, so a very deep tree has to be checked
      // through nodes() instead.
      out += dump(hir, hir.nodes().at(*child.node()));
    }
  }
  return out + ']';
}

std::string dump(const Hir& hir) { return dump(hir, hir.root()); }

struct TreeCase {
  std::string html;
  std::string tree;
  std::vector<std::string> warnings;
  std::vector<std::string> infos;
};

void expect_trees(const std::vector<TreeCase>& cases) {
  for (const auto& c : cases) {
    // Made anew for each case and before build, so it holds the lines of this case alone.
    const LogCapture log("folioview::quillet::interpreter::hir");
    const Hir hir = build(c.html);
    EXPECT_EQ(dump(hir), c.tree) << c.html;
    EXPECT_EQ(log.texts(spdlog::level::warn), c.warnings) << c.html;
    EXPECT_EQ(log.texts(spdlog::level::info), c.infos) << c.html;
  }
}

// A closing tag closes the innermost open node, whatever its name, and warns when the names
// differ. In the first case the closing p therefore ends the b and leaves the p open: c lands in
// the Paragraph, which is reported as unclosed. What is still open at the end is listed from the
// outermost inwards, as the ul case shows.
TEST(Hir, BuildsAndRepairsTrees) {
  // Unknown tags leave no node, and their text goes to the parent. A slash closes even a div,
  // while img takes no children and its closing tag is passed over silently. A newline right after
  // an opening pre is dropped but kept in a p, and blank text before the summary in details
  // vanishes. Tokenizer errors arrive in the same log as warnings.
  const std::vector<TreeCase> cases = {
      {"<p>a<b>b</p>c",
       "Root[Paragraph[\"a\",BoldOrStrong[\"b\"],\"c\"]]",
       {"Expected closing BoldOrStrong tag but found Paragraph",
        "File contains unclosed html tag: Paragraph"},
       {}},
      {"</div>x</p>", "Root[\"x\"]", {"Found unexpected/unopened closing Div"}, {}},
      {"<custom>t</custom>", "Root[\"t\"]", {}, {"Missing implementation for tag: custom"}},
      {"<br><br/>x", "Root[Break,Break,\"x\"]", {}, {}},
      {"<div/>x", "Root[Div,\"x\"]", {}, {}},
      {"<img src=a>t</img>", "Root[Image,\"t\"]", {}, {}},
      {"<pre>\n</pre><p>\n</p>", "Root[PreformattedText,Paragraph[\"\n\"]]", {}, {}},
      {"<details> \n<summary>s</summary></details>", "Root[Details[Summary[\"s\"]]]", {}, {}},
      {"<h1>a</h1><h3>b</h2>",
       "Root[Header(H1)[\"a\"],Header(H3)[\"b\"]]",
       {"Expected closing Header(H3) tag but found Header(H2)"},
       {}},
      {"<STRONG>x</STRONG><em>&amp;&lt;&#x41;&copy</em>",
       "Root[BoldOrStrong[\"x\"],EmphasisOrItalic[\"&<A\xC2\xA9\"]]",
       {"HTML parser emitted error: missing-semicolon-after-character-reference"},
       {}},
      {"<!DOCTYPE html><!-- c --><p>a</p>", "Root[Paragraph[\"a\"]]", {}, {}},
      {"<ul><li>a<li>b</ul>",
       "Root[UnorderedList[ListItem[\"a\",ListItem[\"b\"]]]]",
       {"Expected closing ListItem tag but found UnorderedList",
        "File contains unclosed html tag: UnorderedList",
        "File contains unclosed html tag: ListItem"},
       {}},
  };
  expect_trees(cases);
}

TEST(Hir, NullCharacterSplitsTextButIsDropped) {
  // The explicit length of 10 keeps the characters after the null; built from the literal alone,
  // the string would end at a.
  const std::string html("<p>a\0b</p>", 10);
  const Hir hir = build(html);
  // The null arrives as a token of its own and ends the text before it, so a and b stay two
  // children.
  EXPECT_EQ(dump(hir), "Root[Paragraph[\"a\",\"b\"]]");
}

TEST(Hir, UnmatchedClosingAfterRootMarkerIsIgnored) {
  const LogCapture log("folioview::quillet::interpreter::hir");
  const Hir hir = build("</div><p>x</p></p>y");
  EXPECT_EQ(dump(hir), "Root[Paragraph[\"x\"],\"y\"]");
  // Just the first stray closing tag is reported. The second closing p also finds nothing open but
  // adds no line, and y still goes to the root.
  EXPECT_EQ(log.texts(spdlog::level::warn),
            std::vector<std::string>{"Found unexpected/unopened closing Div"});
}

// A builder that called itself per level would need 100,000 stack frames here. Nodes sit in one
// flat list, and the test reads that list directly because dump is recursive.
TEST(Hir, DeepNestingBuildsWithoutRecursion) {
  std::string html;
  for (int i = 0; i < 100000; ++i) {
    html += "<div>";
  }
  html += "x";
  // Every open div is reported at the end; keep those lines out of the test output.
  const LogCapture log("folioview::quillet::interpreter::hir");
  // The level belongs to the shared named logger and not to this test, so it has to go back to
  // trace below. Left off, later tests that compare logged lines could find none.
  zorvan::log::get("folioview::quillet::interpreter::hir")->set_level(spdlog::level::off);
  const Hir hir = build(html);
  zorvan::log::get("folioview::quillet::interpreter::hir")->set_level(spdlog::level::trace);
  // 100,000 divs and the root; the text is content of the last div and no node of its own.
  EXPECT_EQ(hir.nodes().size(), 100001U);
  EXPECT_EQ(*hir.nodes().back().content.front().text(), "x");
}

// Text and nodes share one content list, which keeps them in source order. In the crossed div and
// p case each closing tag ends the other's node: two warnings, but nothing stays open and c goes
// to the root. In the table case the second td nests in the first, the closing tr and table use up
// the two cells, and so the last p ends up inside the still open TableRow.
TEST(Hir, ChildrenStayWithTheirNodeAndInOrder) {
  const std::vector<TreeCase> cases = {
      {"<div><p>a<b>b",
       "Root[Div[Paragraph[\"a\",BoldOrStrong[\"b\"]]]]",
       {"File contains unclosed html tag: Div", "File contains unclosed html tag: Paragraph",
        "File contains unclosed html tag: BoldOrStrong"},
       {}},
      {"<div>a<p>b<i>c<b>d</b>e</i>f</p>g<p>h</p>i</div>j",
       "Root[Div[\"a\",Paragraph[\"b\",EmphasisOrItalic[\"c\",BoldOrStrong[\"d\"],\"e\"],\"f\"],"
       "\"g\",Paragraph[\"h\"],\"i\"],\"j\"]",
       {},
       {}},
      {"<p></p><p>x</p><div><span></span></div>",
       "Root[Paragraph,Paragraph[\"x\"],Div[Span]]",
       {},
       {}},
      {"<div><p>a</div>b</p>c",
       "Root[Div[Paragraph[\"a\"],\"b\"],\"c\"]",
       {"Expected closing Paragraph tag but found Div",
        "Expected closing Div tag but found Paragraph"},
       {}},
      {"<table><tr><td>1<td>2</tr></table><p>after",
       "Root[Table[TableRow[TableDataCell[\"1\",TableDataCell[\"2\"]],Paragraph[\"after\"]]]]",
       {"Expected closing TableDataCell tag but found TableRow",
        "Expected closing TableDataCell tag but found Table",
        "File contains unclosed html tag: Table", "File contains unclosed html tag: TableRow",
        "File contains unclosed html tag: Paragraph"},
       {}},
  };
  expect_trees(cases);
}

// Passes every token but the end of input on.
struct WithoutEnd : fq::html::TokenSink {
  explicit WithoutEnd(Hir& target) : hir(target) {}
  void process_token(const fq::html::Token& token) override {
    // Holding back the end leaves the Hir with nodes still open, so the test can read it in that
    // state and send the end itself.
    if (!std::holds_alternative<fq::html::EofToken>(token)) {
      hir.process_token(token);
    }
  }
  Hir& hir;
};

// Many nodes, attributes and texts, some long, under open and closed parents: every one
// is read back whole before the end of input, after it, and from a moved Hir.
TEST(Hir, LargeDocumentsReadBackWholeAtAnyTime) {
  std::string html = "<div><section>";
  std::string tree = "Root[Div[Section[";
  for (int i = 0; i < 3000; ++i) {
    const std::string text = "t" + std::to_string(i);
    html += "<td align=\"right\" id=\"c" + std::to_string(i) + "\">" + text + "</td>";
    tree += (i == 0 ? "" : ",") + std::string("TableDataCell[\"") + text + "\"]";
  }
  const std::string long_text(5000, 'x');
  // The section closes before the long text, so that text belongs to the div; the p and the div
  // are left open.
  html += "</section>" + long_text + "<p>" + long_text + "y";
  tree += "],\"" + long_text + "\",Paragraph[\"" + long_text + "y\"]]]";

  Hir hir;
  zorvan::log::get("folioview::quillet::interpreter::hir")->set_level(spdlog::level::off);
  WithoutEnd sink(hir);
  fq::html::tokenize(html, sink);
  EXPECT_EQ(dump(hir), tree);
  // The end may log but must not change the tree, so the same dump is expected on both sides of
  // it.
  hir.process_token(fq::html::EofToken{});
  zorvan::log::get("folioview::quillet::interpreter::hir")->set_level(spdlog::level::trace);
  EXPECT_EQ(dump(hir), tree);

  // From here hir is moved from, and the checks go through the new object alone.
  const Hir moved = std::move(hir);
  EXPECT_EQ(dump(moved), tree);
  std::size_t cells = 0;
  // Nodes come in document order, so the running count is also the number in the cell's id.
  for (const HirNode& node : moved.nodes()) {
    if (node.tag.kind != TagName::Kind::TableDataCell) {
      continue;
    }
    ASSERT_EQ(node.attributes.size(), 2U);
    const auto* align = std::get_if<Attr::Align>(&node.attributes[0].value);
    const auto* anchor = std::get_if<Attr::Anchor>(&node.attributes[1].value);
    ASSERT_TRUE(align != nullptr && anchor != nullptr);
    EXPECT_EQ(align->value, fq::Align::Right);
    // An id is stored with a leading hash: c7 becomes #c7.
    EXPECT_EQ(anchor->value, "#c" + std::to_string(cells));
    ++cells;
  }
  EXPECT_EQ(cells, 3000U);
}

// Several names share one kind, such as b with strong or code with kbd. Headings share the Header
// kind too, but debug_name adds the level in brackets.
TEST(TagName, MapsTheThirtyOneTagKinds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "Anchor"},         {"blockquote", "BlockQuote"}, {"b", "BoldOrStrong"},
      {"strong", "BoldOrStrong"}, {"br", "Break"},           {"code", "Code"},
      {"kbd", "Code"},         {"details", "Details"},      {"div", "Div"},
      {"em", "EmphasisOrItalic"}, {"i", "EmphasisOrItalic"}, {"h1", "Header(H1)"},
      {"h6", "Header(H6)"},    {"hr", "HorizontalRuler"},   {"picture", "Picture"},
      {"source", "Source"},    {"img", "Image"},            {"input", "Input"},
      {"li", "ListItem"},      {"ol", "OrderedList"},       {"p", "Paragraph"},
      {"pre", "PreformattedText"}, {"section", "Section"},  {"small", "Small"},
      {"span", "Span"},        {"del", "Strikethrough"},    {"s", "Strikethrough"},
      {"summary", "Summary"},  {"table", "Table"},          {"tbody", "TableBody"},
      {"td", "TableDataCell"}, {"thead", "TableHead"},      {"th", "TableHeader"},
      {"tr", "TableRow"},      {"ins", "Underline"},        {"u", "Underline"},
      {"ul", "UnorderedList"},
  };
  for (const auto& [name, kind] : cases) {
    const auto tag = TagName::try_from(name);
    ASSERT_TRUE(tag) << name;
    EXPECT_EQ(tag->debug_name(), kind);
  }
  // Matching is exact and lower-case, so the tokenizer's names have to be lowered before they get
  // here. A heading needs one digit from 1 to 6, and the name root is refused although the top
  // node prints as Root.
  for (const std::string name : {"h", "h0", "h7", "H1", "P", "root", "custom", "tfoot", ""}) {
    EXPECT_FALSE(TagName::try_from(name)) << name;
  }
  for (const std::string name : {"br", "hr", "source", "img", "input"}) {
    EXPECT_TRUE(TagName::try_from(name)->is_void()) << name;
  }
  EXPECT_FALSE(TagName::try_from("p")->is_void());
}

std::string describe(const Attr& attr) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Attr::Align>) {
          // Prints the enumerator's number: the tests expect 1 for center and 2 for right, so
          // reordering fq::Align breaks them.
          return "Align " + std::to_string(static_cast<int>(a.value));
        } else if constexpr (std::is_same_v<T, Attr::Href>) {
          return "Href " + a.value;
        } else if constexpr (std::is_same_v<T, Attr::Anchor>) {
          return "Anchor " + a.value;
        } else if constexpr (std::is_same_v<T, Attr::Width>) {
          return "Width " + std::to_string(a.value);
        } else if constexpr (std::is_same_v<T, Attr::Height>) {
          return "Height " + std::to_string(a.value);
        } else if constexpr (std::is_same_v<T, Attr::Src>) {
          return "Src " + a.value;
        } else if constexpr (std::is_same_v<T, Attr::Start>) {
          return "Start " + std::to_string(a.value);
        } else if constexpr (std::is_same_v<T, Attr::Style>) {
          return "Style " + a.value;
        } else if constexpr (std::is_same_v<T, Attr::IsCheckbox>) {
          return "IsCheckbox";
        } else if constexpr (std::is_same_v<T, Attr::IsChecked>) {
          return "IsChecked";
        } else if constexpr (std::is_same_v<T, Attr::Media>) {
          return a.value == fq::interpreter::ColorScheme::Dark ? "Media dark" : "Media light";
        } else {
          // Takes whatever isn't named above, so a new kind with a string value would print as
          // SrcSet until it gets its own branch.
          return "SrcSet " + a.value;
        }
      },
      attr.value);
}

// Sizes are whole numbers with an optional plus sign and one optional px; a percentage, a minus
// sign, an inner space or a second px drops the attribute. Width and height end at 4294967295, the
// 32-bit maximum, and start at the 64-bit one; one more is dropped, not wrapped round. Media must
// match to the letter, so the form without the space yields nothing.
TEST(Attributes, ParsesTheRecognisedOnesInOrder) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(<x width="120px" height="50%">)", {"Width 120"}},
      {R"(<x width="-3" height="px" start="+7">)", {"Start 7"}},
      {R"(<x width="+4294967295" height="4294967296">)", {"Width 4294967295"}},
      {R"(<x height="12pxpx" width="1 2" start="18446744073709551615">)",
       {"Start 18446744073709551615"}},
      {R"(<x start="18446744073709551616" start2="1" width="7px">)", {"Width 7"}},
      {R"(<x align="center" align2="left" ALIGN="Right">)", {"Align 1"}},
      {R"(<x align="right"><y align="Center">)", {"Align 2"}},
      {R"(<input type="checkbox" checked disabled>)", {"IsCheckbox", "IsChecked"}},
      {R"(<input type="text">)", {}},
      {R"(<a href="u%20v" id="top" data-x="1">)", {"Href u%20v", "Anchor #top"}},
      {R"(<img src="a.png" srcset="b.png">)", {"Src a.png", "SrcSet b.png"}},
      {R"x(<source media="(prefers-color-scheme: dark)"><source media="(prefers-color-scheme: light)">)x",
       {"Media dark"}},
      {R"x(<source media="(prefers-color-scheme:dark)" style="color:#fff">)x", {"Style color:#fff"}},
  };
  for (const auto& [html, expected] : cases) {
    const Hir hir = build(html);
    ASSERT_GE(hir.nodes().size(), 1U);
    std::vector<std::string> got;
    // Only the first tag's attributes; parse_attributes sees the tokenizer's pairs.
    struct FirstTag : fq::html::TokenSink {
      std::vector<fq::html::Attribute> attributes;
      // Needed because a first tag without attributes leaves the list empty, which would look the
      // same as no tag yet.
      bool seen = false;
      void process_token(const fq::html::Token& token) override {
        if (const auto* tag = std::get_if<const fq::html::TagToken*>(&token); tag && !seen) {
          attributes = (*tag)->attributes;
          seen = true;
        }
      }
    } first;
    fq::html::tokenize(html, first);
    for (const auto& attr : fq::interpreter::parse_attributes(first.attributes)) {
      got.push_back(describe(attr));
    }
    EXPECT_EQ(got, expected) << html;
  }
}

std::string describe(const Style& style) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        char hex[16];
        if constexpr (std::is_same_v<T, Style::BackgroundColor>) {
          // Pads to six digits, so 0xABC prints as 000ABC.
          std::snprintf(hex, sizeof hex, "%06X", s.rgb);
          return std::string("Background ") + hex;
        } else if constexpr (std::is_same_v<T, Style::Color>) {
          std::snprintf(hex, sizeof hex, "%06X", s.rgb);
          return std::string("Color ") + hex;
        } else if constexpr (std::is_same_v<T, Style::FontWeight>) {
          return "Bold";
        } else if constexpr (std::is_same_v<T, Style::FontStyle>) {
          return "Italic";
        } else {
          return "Underline";
        }
      },
      style.value);
}

// Declarations are cut at semicolons and matched without trimming, so a space after the colon, a
// capital letter or 700 instead of bold drops one, and empty pieces are skipped. The colour is
// read as a hex number with an optional plus: +abc gives 000ABC, 12345678 keeps its low six
// digits, 345678, and 123456789 is dropped, as it needs more than 32 bits.
TEST(StyleStrings, YieldTheExactFormsOnly) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"color: #ff0000", {}},
      {"color:#ff0000;font-weight:bold", {"Color FF0000", "Bold"}},
      {"background-color:#2b303b;color:#C0C5CE;", {"Background 2B303B", "Color C0C5CE"}},
      {"font-style:italic;;text-decoration:underline", {"Italic", "Underline"}},
      {"color:#+abc;color:#12345678;color:#123456789;color:#;color:#xyz", {"Color 000ABC", "Color 345678"}},
      {"Color:#ffffff;font-weight: bold; font-style:italic;font-weight:700", {}},
      {"", {}},
  };
  for (const auto& [style, expected] : cases) {
    std::vector<std::string> got;
    for (const auto& s : fq::interpreter::parse_style(style)) {
      got.push_back(describe(s));
    }
    EXPECT_EQ(got, expected) << style;
  }
}

}  // namespace
