// The TextMate engine on small grammars written for each feature, the theme's selectors,
// every built-in grammar, and the HTML the document reader turns into coloured runs.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quillet/highlight/highlight.hpp"
#include "quillet/highlight/internal.hpp"
#include "quillet/highlight/prefilter.hpp"
#include "quillet/interpreter/ast/ast.hpp"
#include "zorvan/testing/log_capture.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace fq = folioview::quillet;
namespace hl = folioview::quillet::highlight;
namespace fi = folioview::quillet::interpreter;
using zorvan::testing::LogCapture;

namespace {

// Each token as "text=innermost scope" (the grammar's own scope left out), tokens with
// only the grammar's scope as "text".
std::string describe(const std::vector<std::vector<hl::Token>>& lines, std::string_view text) {
  // Token offsets count from the start of their own line while `text` is the whole input, so
  // `line_start` carries the byte where the current line begins and is added before each `substr`.
  std::string out;
  std::size_t line_start = 0;
  for (const auto& line : lines) {
    for (const auto& token : line) {
      out += '[';
      out += text.substr(line_start + token.begin, token.end - token.begin);
      // Index 0 is the grammar's own scope. The first scope after it is joined with "=" and the
      // deeper ones with spaces, so the opening quote of a string reads `["=string.quoted
      // punct.open]`.
      for (std::size_t i = 1; i < token.scopes.size(); ++i) {
        out += i == 1 ? "=" : " ";
        out += token.scopes[i];
      }
      out += ']';
    }
    out += '\n';
    // After the last line no newline is found, and `line_start` stops at `text.size()`, a position
    // `substr` still accepts.
    const auto next = text.find('\n', line_start);
    line_start = next == std::string_view::npos ? text.size() : next + 1;
  }
  return out;
}

// Grammars for each feature; "source.t" includes "source.other".
const char* const kFeatureGrammar = R"json({
  "scopeName": "source.t",
  "patterns": [
    {"include": "#comment"},
    {"match": "\\b(let)\\s+(\\w+)", "captures": {"1": {"name": "keyword.let"}, "2": {"name": "variable.$2"}}},
    {"begin": "\"", "end": "\"", "name": "string.quoted", "contentName": "string.body",
     "beginCaptures": {"0": {"name": "punct.open"}}, "endCaptures": {"0": {"name": "punct.close"}},
     "patterns": [{"match": "\\\\.", "name": "constant.escape"}]},
    {"begin": "<<(\\w+)$", "end": "^\\1$", "name": "string.heredoc"},
    {"begin": "^> ", "while": "^> ", "name": "markup.quote", "patterns": [{"match": "!", "name": "bang"}]},
    {"begin": "@", "end": "(?!\\G)", "name": "meta.at", "patterns": [{"match": "\\G\\w+", "name": "entity.at"}]},
    {"match": "(\\d+)(px)", "captures": {"0": {"name": "meta.size"}, "1": {"name": "number"}, "2": {"name": "unit"}}},
    {"match": "\\[([^\\]]*)\\]", "captures": {"1": {"name": "meta.inner", "patterns": [{"match": "\\d", "name": "digit"}]}}},
    {"begin": "\\(", "end": "\\)", "name": "paren", "patterns": [{"include": "$self"}]},
    {"begin": "\\{", "end": "\\}", "name": "embedded", "patterns": [{"include": "source.other"}]},
    {"include": "source.other#word"},
    {"match": "\\A#!.*", "name": "shebang"}
  ],
  "repository": {
    "comment": {"begin": "//", "end": "$", "name": "comment.line"}
  },
  "injections": {
    "L:comment.line": {"patterns": [{"match": "TODO", "name": "keyword.todo"}]}
  }
})json";

// The top-level patterns match lower-case words only, so `WORD` can get a scope only through the
// repository rule that source.t includes as `source.other#word`. `$self` here means source.other,
// not the grammar that included it.
const char* const kOtherGrammar = R"json({
  "scopeName": "source.other",
  "patterns": [{"match": "[a-z]+", "name": "other.ident"}, {"include": "$self"}],
  "repository": {"word": {"match": "\\bWORD\\b", "name": "other.word"}}
})json";

// Injected into source.t from outside, the way tm-grammars' injectTo grammars are.
const char* const kInjector = R"json({
  "scopeName": "inject.x", "injectTo": ["source.t"], "injectionSelector": "L:string.quoted -constant",
  "patterns": [{"match": "%s", "name": "format.placeholder"}]
})json";

// Each test gets a fresh registry with the three grammars above. The first two include and the
// third injects by scope name, so dropping one of them changes what source.t gives.
struct HighlightFeatures : ::testing::Test {
  void SetUp() override {
    // The braces list the names `find` accepts for the grammar. A failed assertion here keeps the
    // test body from running on a half-filled registry.
    ASSERT_TRUE(registry.add_grammar(kFeatureGrammar, {"t"}));
    ASSERT_TRUE(registry.add_grammar(kOtherGrammar, {"other"}));
    // No names are passed: this grammar takes part through its `injectTo` list and the tests don't
    // look it up.
    ASSERT_TRUE(registry.add_grammar(kInjector));
  }
  std::string run(std::string_view text) {
    // The grammar was registered as "t", so asking for "T" also checks that lookup ignores case.
    const hl::Grammar* grammar = registry.find("T");
    EXPECT_NE(grammar, nullptr);
    // Without a theme the tokens carry scopes alone, and scopes are all `describe` prints.
    return describe(hl::tokenize(*grammar, text, nullptr, registry), text);
  }
  hl::Registry registry;
};

// `expected` holds one run of bracketed tokens for each line of `text`, each ended by a newline,
// even where `text` itself has none. `name` only labels a failure.
struct FeatureCase {
  std::string name;
  std::string text;
  std::string expected;
};

// A single string comparison checks token borders, scope order and line count together. In the
// heredoc case `<<EOT` captures EOT, the end becomes `^EOT$`, the line END stays inside the string
// and the line EOT closes it.
TEST_F(HighlightFeatures, GrammarFeaturesGiveTheirScopes) {
  // In `@abc def` the anchor `\G` lies just after the "@", so `\G\w+` takes abc and the end
  // `(?!\G)` can't match yet. At the space the anchor is behind, the end matches with no width,
  // and " def" is plain. In `[a1]` the rule has no name, so its brackets get no scope, and `[[]`
  // is a bare "[" inside the brackets `describe` adds.
  const std::vector<FeatureCase> cases = {
      {"match with captures and $n in a name", "let x1",
       "[let=keyword.let][ ][x1=variable.x1]\n"},
      {"begin/end with content name and captures", "\"a\\nb\"",
       "[\"=string.quoted punct.open][a=string.quoted string.body]"
       "[\\n=string.quoted string.body constant.escape][b=string.quoted string.body]"
       "[\"=string.quoted punct.close]\n"},
      {"begin/end across lines", "\"a\nb\"",
       "[\"=string.quoted punct.open][a=string.quoted string.body]\n"
       "[b=string.quoted string.body][\"=string.quoted punct.close]\n"},
      {"back-reference in end", "<<EOT\nEND\nEOT\nlet y",
       "[<<EOT=string.heredoc]\n[END=string.heredoc]\n[EOT=string.heredoc]\n"
       "[let=keyword.let][ ][y=variable.y]\n"},
      {"back-reference is escaped", "<<a\n.\na\nlet z",
       "[<<a=string.heredoc]\n[.=string.heredoc]\n[a=string.heredoc]\n[let=keyword.let][ ][z=variable.z]\n"},
      {"begin/while", "> a!\n> b\nlet q",
       "[> =markup.quote][a=markup.quote][!=markup.quote bang]\n"
       "[> =markup.quote][b=markup.quote]\n[let=keyword.let][ ][q=variable.q]\n"},
      {"\\G only at the anchor", "@abc def",
       "[@=meta.at][abc=meta.at entity.at][ def]\n"},
      {"nested captures", "12px",
       "[12=meta.size number][px=meta.size unit]\n"},
      {"capture with patterns", "[a1]",
       "[[][a=meta.inner][1=meta.inner digit][]]\n"},
      {"$self recursion", "((let a))",
       "[(=paren][(=paren paren][let=paren paren keyword.let][ =paren paren]"
       "[a=paren paren variable.a][)=paren paren][)=paren]\n"},
      {"include of another grammar", "{ab}",
       "[{=embedded][ab=embedded other.ident][}=embedded]\n"},
      {"include of another grammar's repository", "WORD",
       "[WORD=other.word]\n"},
      {"grammar injection", "// a TODO",
       "[//=comment.line][ a =comment.line][TODO=comment.line keyword.todo]\n"},
      {"injectTo injection with exclusion", "\"%s\\t\"",
       "[\"=string.quoted punct.open][%s=string.quoted string.body format.placeholder]"
       "[\\t=string.quoted string.body constant.escape][\"=string.quoted punct.close]\n"},
      {"\\A on the first line only", "#!x\n#!y",
       "[#!x=shebang]\n[#!y]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.text), c.expected) << c.name;
  }
}

// Covers three ways to match without moving on: a begin and end that both match at the same spot,
// a plain match of no width, and a begin that enters another begin at the same spot. An engine
// that retried these where it stands would hang instead of failing.
TEST_F(HighlightFeatures, EmptyMatchesCannotLoop) {
  // A registry of its own keeps the three rules apart from the fixture's grammars and injections.
  hl::Registry loops;
  ASSERT_TRUE(loops.add_grammar(R"json({"scopeName": "source.loop", "patterns": [
    {"begin": "(?=a)", "end": "(?=a)", "name": "zero"},
    {"match": "(?=b)", "name": "empty"},
    {"begin": "(?=c)", "end": "$", "patterns": [{"begin": "(?=c)", "end": "x"}]}
  ]})json", {"loop"}));
  const hl::Grammar* grammar = loops.find("loop");
  ASSERT_NE(grammar, nullptr);
  // Each line ends; what matters is that tokenizing returns and covers the text.
  for (const std::string text : {"aaa", "bbb", "ccc\nccc", "abcabc"}) {
    const auto lines = hl::tokenize(*grammar, text, nullptr, loops);
    std::size_t covered = 0;
    for (const auto& line : lines) {
      // A line may have no tokens, and `back()` needs at least one.
      if (!line.empty()) {
        // The end of the last token is the length of the line in bytes, without its newline.
        covered += line.back().end;
      }
    }
    // Newlines belong to no token, so one for each line but the last is added back: "ccc\nccc"
    // gives 3 + 3 + 2 - 1 = 7, its size.
    EXPECT_EQ(covered + lines.size() - 1, text.size()) << text;
  }
}

// Groups that nothing reads may be turned into non-capturing ones, which must not shift the
// numbers of the groups that captures, names and back-references still use.
TEST_F(HighlightFeatures, CapturesAndNamesReadTheirGroupsWhenTheOthersStopCapturing) {
  // Group 2 is read by its capture, group 3 by the rule's name and group 4 by the end;
  // groups 1 and 5 are read by nothing.
  ASSERT_TRUE(registry.add_grammar(R"json({"scopeName": "source.groups", "patterns": [
      {"match": "(x)(y)(z)(w)(v)", "name": "m.$3", "captures": {"2": {"name": "two"}}},
      {"begin": "(<)(\\w)(\\w)(\\w)(\\w)", "end": "\\4>", "name": "b.${3:/upcase}",
       "beginCaptures": {"2": {"name": "two"}}}]})json",
                                   {"groups"}));
  const hl::Grammar* grammar = registry.find("groups");
  ASSERT_NE(grammar, nullptr);
  // In `<abcd` group 2 is a, group 3 is b and group 4 is c, so the name becomes b.B and the end
  // becomes `c>`. The rule therefore runs past the space and the e, and closes on the last two
  // characters.
  const std::string text = "xyzwv <abcd e c>\n";
  const std::string fast = describe(hl::tokenize(*grammar, text, nullptr, registry), text);
  EXPECT_EQ(fast,
            "[x=m.z][y=m.z two][zwv=m.z][ ][<=b.B][a=b.B two][bcd=b.B][ e =b.B][c>=b.B]\n\n");
  // Only the dropping of groups is turned off here and the other options keep their defaults, so a
  // difference points at that step alone.
  const hl::detail::SearchOptions all_groups{.spare_groups = false};
  // The fixed string above checks that the scopes are right, and this comparison that they don't
  // depend on the shortcut.
  EXPECT_EQ(fast, describe(hl::detail::tokenize_with(*grammar, text, nullptr, registry,
                                                     all_groups),
                           text));
}

// Both halves check that giving up stays local: one failed pattern doesn't cost the line its other
// rules, and one overlong line doesn't affect the line after it.
TEST(Highlight, RunawayPatternsAndLongLinesStayPlain) {
  hl::Registry registry;
  // `(a|aa)+` can split a run of 200 letters in a huge number of ways, and since a space follows
  // the run rather than a "b", a backtracking matcher would try them all before failing.
  ASSERT_TRUE(registry.add_grammar(R"json({"scopeName": "source.bad", "patterns": [
    {"match": "(a|aa)+(b)", "name": "slow"}, {"match": "x+", "name": "ex"}]})json", {"bad"}));
  const hl::Grammar* grammar = registry.find("bad");
  ASSERT_NE(grammar, nullptr);
  // The capture has to exist before `tokenize` runs, or the warning would be missed.
  LogCapture log("folioview::quillet::highlight");
  // The line holds a "b", else the search would be skipped as one that can't match.
  const std::string runaway = std::string(200, 'a') + " b xx";
  const auto lines = hl::tokenize(*grammar, runaway, nullptr, registry);
  ASSERT_EQ(lines.size(), 1U);
  // The text after the run still gets its scope, so the other rule went on working once the slow
  // one was dropped.
  EXPECT_EQ(lines[0].back().scopes.back(), "ex");
  // Exactly one warning is expected, although the run offers 200 places where the slow pattern
  // could be tried again.
  EXPECT_EQ(log.texts(spdlog::level::warn, "Highlighting pattern gave up").size(), 1U);

  // One byte over the limit is enough. `x+` would match the whole line, so the bare grammar scope
  // checked below shows that the rules weren't applied to it.
  const std::string long_line = std::string(hl::kMaxLineBytes + 1, 'x') + "\nxx";
  const auto long_lines = hl::tokenize(*grammar, long_line, nullptr, registry);
  ASSERT_EQ(long_lines.size(), 2U);
  ASSERT_EQ(long_lines[0].size(), 1U);
  EXPECT_EQ(long_lines[0][0].scopes, std::vector<std::string>{"source.bad"});
  EXPECT_EQ(long_lines[1][0].scopes.back(), "ex");
}

// The first rule has no scope, yet the cases below expect 0xaabbcc for unmatched text, so
// `editor.foreground` wins over it. The colours also cover the short form (#abc is aabbcc) and one
// with alpha, where the last two digits are dropped (#222222ff is 222222).
const char* const kTheme = R"json({
  "colors": {"editor.background": "#102030", "editor.foreground": "#abc"},
  "tokenColors": [
    {"settings": {"foreground": "#ff0000"}},
    {"scope": "string", "settings": {"foreground": "#00ff00"}},
    {"scope": "string.quoted.double", "settings": {"foreground": "#0000ff", "fontStyle": "bold"}},
    {"scope": "meta.embedded string", "settings": {"foreground": "#111111"}},
    {"scope": ["keyword", "storage.type"], "settings": {"fontStyle": "italic underline"}},
    {"scope": "keyword.control", "settings": {"foreground": "#222222ff", "fontStyle": ""}},
    {"scope": "comment, punctuation.comment", "settings": {"foreground": "#333333"}}
  ]
})json";

// A style is built from the outermost scope inwards: the best rule for each scope sets the fields
// it names and leaves the others as they were. That is why colour and font style can come from
// different rules.
TEST(Highlight, ThemeSelectorsPickTheMostSpecificRule) {
  const auto theme = hl::HighlightTheme::parse(kTheme);
  ASSERT_NE(theme, nullptr);
  EXPECT_EQ(theme->background(), 0x102030U);
  EXPECT_EQ(theme->foreground(), 0xaabbccU);
  struct Case {
    // Scopes run from the outermost to the innermost, the order tokens hold them in.
    std::vector<std::string_view> scopes;
    // The initialisers below fill foreground, bold, italic and underline in that order, and what
    // is left out is false.
    hl::TokenStyle style;
  };
  // Selectors match whole dot-separated parts, so `string` covers string.quoted but not strings.
  // In the nested case the outer scope gives blue and bold, then `meta.embedded string` replaces
  // only the colour and bold stays. For keyword.control.if the empty `fontStyle` does set
  // something: it clears the italic and underline that `keyword` would give.
  const std::vector<Case> cases = {
      {{"source.x"}, {0xaabbcc}},
      {{"source.x", "string.quoted.single"}, {0x00ff00}},
      {{"source.x", "string.quoted.double.x"}, {0x0000ff, true}},
      {{"source.x", "strings"}, {0xaabbcc}},
      {{"source.x", "meta.embedded.block", "string.quoted.single"}, {0x111111}},
      // A deeper scope wins over a more specific selector on an outer one.
      {{"source.x", "string.quoted.double", "meta.embedded", "string"}, {0x111111, true}},
      {{"source.x", "keyword.operator"}, {0xaabbcc, false, true, true}},
      {{"source.x", "keyword.control.if"}, {0x222222}},
      {{"source.x", "punctuation.comment"}, {0x333333}},
      {{"source.x", "comment.line"}, {0x333333}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(theme->style_for(c.scopes), c.style) << c.scopes.back();
  }
}

// Checks that a theme is found by its exact name, that its own colours are read, and that a
// repeated request gives the same object. An unknown name gives null, which callers have to
// expect.
TEST(Highlight, BuiltInThemes) {
  const hl::HighlightTheme* ocean = hl::builtin_theme("base16-ocean.dark");
  const hl::HighlightTheme* github = hl::builtin_theme("GitHub");
  ASSERT_NE(ocean, nullptr);
  ASSERT_NE(github, nullptr);
  EXPECT_EQ(ocean->background(), 0x2b303bU);
  EXPECT_EQ(ocean->foreground(), 0xc0c5ceU);
  EXPECT_EQ(github->background(), 0xffffffU);
  EXPECT_EQ(github->foreground(), 0x24292eU);
  EXPECT_EQ(hl::builtin_theme("GitHub"), github);  // parsed once
  EXPECT_EQ(hl::builtin_theme("no-such-theme"), nullptr);
  EXPECT_EQ(ocean->style_for(std::vector<std::string_view>{"source.c", "comment.line"}).foreground,
            0x65737eU);
  EXPECT_EQ(ocean->style_for(std::vector<std::string_view>{"source.c", "keyword.control"}).foreground,
            0xb48eadU);
}

// A sample with a little of everything most languages have.
constexpr std::string_view kMixedSample =
    "#!/usr/bin/env x\n"
    "// comment /* block */ # hash -- dash ; semi\n"
    "<div class=\"a\">&amp;</div>\n"
    "function f(a, b) { return a + b * 2.5e3; }\n"
    "if (x == 'str\\n' && y != \"dq ${z}\") { print(`t ${1}`) }\n"
    "  - item: [1, 2, {k: v}]\n"
    "SELECT * FROM t WHERE a = 1;\n"
    "def g(x):\n    return x ** 2  # done\n"
    "\\begin{x} $a^2$ \\end{x}\n"
    "```\ncode\n```\n"
    "\t\"unterminated\n"
    "end\n";

// Runs all bundled grammars over one text that suits none of them in particular. The scopes aren't
// checked, only that the patterns compile and that the tokens of each line cover it with no gap or
// overlap.
TEST(Highlight, EveryBuiltInGrammarCompilesAndTokenizes) {
  hl::Registry& registry = hl::builtin_registry();
  const auto names = registry.names();
  // A lower bound rather than an exact count lets grammars be added without touching the test, yet
  // still catches a registry that lost many of them.
  EXPECT_GE(names.size(), 250U);
  const hl::HighlightTheme* theme = hl::builtin_theme("GitHub");
  for (const auto& name : names) {
    const hl::Grammar* grammar = registry.find(name);
    ASSERT_NE(grammar, nullptr) << name;
    // Failures are gathered rather than asserted one by one, so the message can give the grammar,
    // the number of bad patterns and the first of them.
    const auto failures = hl::compile_all(*grammar);
    EXPECT_TRUE(failures.empty()) << name << ": " << failures.size() << " patterns, first "
                                  << (failures.empty() ? "" : failures.front());
    const auto lines = hl::tokenize(*grammar, kMixedSample, theme);
    // The sample has 15 newlines, and the empty piece after the last one counts as a line too.
    // Adding a line to the sample means raising this number.
    ASSERT_EQ(lines.size(), 16U) << name;
    std::size_t line_start = 0;
    for (const auto& line : lines) {
      const auto line_end = kMixedSample.find('\n', line_start);
      std::size_t at = 0;
      for (const auto& token : line) {
        // Each token must start where the one before it ended, and the first at 0.
        EXPECT_EQ(token.begin, at) << name;
        EXPECT_FALSE(token.scopes.empty()) << name;
        at = token.end;
      }
      // The last token must reach the end of the line. No newline is found for the final piece,
      // which is empty because the sample ends in one, so its length is 0.
      EXPECT_EQ(at, line_end == std::string_view::npos ? 0 : line_end - line_start) << name;
      line_start = line_end == std::string_view::npos ? kMixedSample.size() : line_end + 1;
    }
  }
}

// Gives the innermost scope of the first token whose text is exactly `word`. A word that is only
// part of a token isn't found and gives "(none)", which then shows up in the failed comparison.
std::string innermost(const hl::Grammar& grammar, std::string_view text, std::string_view word) {
  const auto lines = hl::tokenize(grammar, text);
  std::size_t line_start = 0;
  for (const auto& line : lines) {
    for (const auto& token : line) {
      if (text.substr(line_start + token.begin, token.end - token.begin) == word) {
        return token.scopes.back();
      }
    }
    // On the last line nothing is found and the sum wraps to 0, but the loop ends there, so that
    // value isn't used.
    line_start = text.find('\n', line_start) + 1;
  }
  return "(none)";
}

// Pins a few well-known scopes of the bundled grammars, which themes rely on to pick colours. The
// cases also reach some grammars by more than one name, such as "c++" and "cpp".
TEST(Highlight, RealGrammarsGiveTheirUsualScopes) {
  hl::Registry& registry = hl::builtin_registry();
  struct Case {
    std::string language;
    std::string text;
    std::string word;
    std::string scope;
  };
  // The words are chosen so that their first exact token is the one meant: in `<p class="x">y</p>`
  // that is the p of the opening tag. The fenced `js` block shows that Markdown hands its body
  // over to the JavaScript grammar.
  const std::vector<Case> cases = {
      {"c++", "int main() { return 0; }", "return", "keyword.control.return.cpp"},
      {"cpp", "#include <vector>\n", "include", "keyword.control.directive.include.cpp"},
      {"ts", "const x: number = 1;", "const", "storage.type.ts"},
      {"typescript", "let s = `a${b}c`;", "${", "punctuation.definition.template-expression.begin.ts"},
      {"py", "def f():\n    pass", "def", "storage.type.function.python"},
      {"rust", "fn main() {}", "fn", "keyword.other.fn.rust"},
      {"json", "{\"a\": true}", "true", "constant.language.json"},
      {"html", "<p class=\"x\">y</p>", "p", "entity.name.tag.html"},
      // HTML embeds CSS and JavaScript through includes of other grammars.
      {"html", "<style>a { color: red; }</style>", "color", "support.type.property-name.css"},
      {"html", "<script>var v = 1;</script>", "var", "storage.type.js"},
      {"markdown", "# Title\n", "Title", "entity.name.section.markdown"},
      {"markdown", "```js\nvar q;\n```\n", "var", "storage.type.js"},
  };
  for (const auto& c : cases) {
    const hl::Grammar* grammar = registry.find(c.language);
    ASSERT_NE(grammar, nullptr) << c.language;
    EXPECT_EQ(innermost(*grammar, c.text, c.word), c.scope) << c.language << ": " << c.text;
  }
}

// `info` is the text after the opening fence of a code block, which may hold more than the
// language, as in `nosuchlang {.x}`.
struct HtmlCase {
  std::string name;
  std::string code;
  std::string info;
  std::string theme;
  std::string html;
};

// Pins the exact markup, which the reader in the next test depends on. Neighbouring tokens of one
// style share a span, so `**b**` is a single bold span although its asterisks and letter are
// separate tokens in Markdown.
TEST(Highlight, CodeBlocksBecomeSpans) {
  // White space goes into the span after it: `int x = 1;` gives "int", " x", " =", " 1". Spans
  // don't cross lines, so the plain case with two newlines has two spans. An empty block still
  // gets its `pre` and `code` with the theme's background.
  const std::vector<HtmlCase> cases = {
      {"c++ in ocean", "int x = 1;\n", "c++", "base16-ocean.dark",
       "<pre style=\"background-color:#2b303b;\"><code>"
       "<span style=\"color:#b48ead;\">int</span><span style=\"color:#bf616a;\"> x</span>"
       "<span style=\"color:#c0c5ce;\"> =</span><span style=\"color:#d08770;\"> 1</span>"
       "<span style=\"color:#c0c5ce;\">;\n</span></code></pre>\n"},
      {"unknown language is plain, escaped", "a<b & \"c\"\n\n", "nosuchlang {.x}", "GitHub",
       "<pre style=\"background-color:#ffffff;\"><code>"
       "<span style=\"color:#24292e;\">a&lt;b &amp; &quot;c&quot;\n</span>"
       "<span style=\"color:#24292e;\">\n</span></code></pre>\n"},
      {"no info string", "x", "", "GitHub",
       "<pre style=\"background-color:#ffffff;\"><code><span style=\"color:#24292e;\">x</span>"
       "</code></pre>\n"},
      {"empty block", "", "rust", "GitHub",
       "<pre style=\"background-color:#ffffff;\"><code></code></pre>\n"},
      {"markdown bold in GitHub", "**b**", "md", "GitHub",
       "<pre style=\"background-color:#ffffff;\"><code>"
       "<span style=\"color:#24292e;font-weight:bold;\">**b**</span></code></pre>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hl::highlight_html(c.code, c.info, c.theme), c.html) << c.name;
  }
}

// The reader of the converter's HTML turns the spans into coloured runs.
TEST(Highlight, TheDocumentReaderKeepsTheColours) {
  // The input is real output of the highlighter, not markup written by hand, so a change in its
  // form that the reader can't follow fails here.
  const std::string html = hl::highlight_html("fn main() {\n    // hi\n}\n", "rust", "base16-ocean.dark");
  fi::Hir hir;
  fq::html::tokenize(html, hir);
  // The queue is shared with the `Ast`, which puts its finished elements there, so the test can
  // read them after `interpret` returns.
  auto queue = std::make_shared<fi::ElementQueue>();
  fq::Theme theme = fq::Theme::dark_default();
  // The image callback answers with an unloaded image, so the test needs no image data.
  fi::Ast ast(theme, false, 1.0F, queue,
              [](const fi::ImageRequest& request) { return fi::unloaded_image(request); },
              fi::SchemePreference::None);
  ast.interpret(hir);
  const std::string tree = fi::debug_tree(queue->elements);
  EXPECT_NE(tree.find("TextBox code-block background=#2b303b\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("\"fn\" mono color=#b48ead"), std::string::npos) << tree;
  // The indentation, the comment and the newline form one run, since the leading white space went
  // into the comment's span.
  EXPECT_NE(tree.find("\"    // hi\\n\" mono color=#65737e"), std::string::npos) << tree;
}

}  // namespace

// The engine's search shortcuts (one result shared by every rule list holding a pattern,
// patterns skipped on lines without the bytes they must read) against plain searching.
std::string describe_all(const std::vector<std::vector<hl::Token>>& lines) {
  // Unlike `describe`, this prints byte ranges, all scopes including the grammar's own, and the
  // style, so two runs that differ in any of these give different strings. The foreground is a
  // decimal number, and it is 0 in the cases below that pass no theme.
  std::string out;
  for (const auto& line : lines) {
    for (const auto& token : line) {
      out += std::to_string(token.begin) + "-" + std::to_string(token.end);
      for (const auto& scope : token.scopes) {
        out += ' ';
        out += scope;
      }
      out += " #" + std::to_string(token.style.foreground) + (token.style.bold ? "b" : "") +
             (token.style.italic ? "i" : "") + (token.style.underline ? "u" : "") + ";";
    }
    out += '\n';
  }
  return out;
}

std::string read_sample(const char* path) {
  // Binary mode keeps the bytes as they are on each platform. A file that can't be opened gives an
  // empty string, so callers check the size.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Tokenizes one large file twice, with the default shortcuts and with all four options off, and
// requires the same tokens. The plain run is the reference: a shortcut may save time but must not
// change a result.
void expect_same_tokens_both_ways(const char* path, const char* language) {
  const hl::HighlightTheme* theme = hl::builtin_theme("GitHub");
  const hl::detail::SearchOptions plain{
      .share_results = false, .prefilter = false, .stepwise = false, .spare_groups = false};
  const std::string text = read_sample(path);
  // The floor keeps a missing or cut-down sample from passing, since two empty results would be
  // equal.
  ASSERT_GT(text.size(), 100'000U) << path;
  const hl::Grammar* grammar = hl::builtin_registry().find(language);
  ASSERT_NE(grammar, nullptr);
  const auto fast = hl::tokenize(*grammar, text, theme);
  const auto reference =
      hl::detail::tokenize_with(*grammar, text, theme, hl::builtin_registry(), plain);
  // Checked before the loop because `reference` is indexed by the positions of `fast`.
  ASSERT_EQ(fast.size(), reference.size()) << path;
  for (std::size_t i = 0; i < fast.size(); ++i) {
    // Comparing line by line keeps the message short, and stopping at the first difference helps
    // because rule state carries over to later lines, which would then differ as well.
    ASSERT_EQ(describe_all({fast[i]}), describe_all({reference[i]})) << path << " line " << i + 1;
  }
}

TEST(Highlight, SearchShortcutsKeepEveryTokenOfTheCppSample) {
  expect_same_tokens_both_ways(QUILLET_HIGHLIGHT_SAMPLE_CPP, "cpp");
}

TEST(Highlight, SearchShortcutsKeepEveryTokenOfTheTypeScriptSample) {
  // The temporary string behind `c_str()` lives until the end of this full expression, so the
  // pointer stays valid during the call.
  expect_same_tokens_both_ways(
      zorvan::testing::program_relative(QUILLET_HIGHLIGHT_SAMPLE_TS).c_str(), "ts");
}

// The grammars are split into shards, each a test of its own, so that no one test holds
// all of this work and a loaded or slow machine runs them side by side.
constexpr std::size_t kGrammarShards = 8;

// The parameter is the shard's number, from 0 to `kGrammarShards - 1`.
class EveryGrammar : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryGrammar, SearchShortcutsKeepEveryToken) {
  // Slices of both large files beside the mixed sample give each grammar varied lines.
  std::string text(kMixedSample);
  for (const std::string& path : {std::string(QUILLET_HIGHLIGHT_SAMPLE_CPP),
                                  zorvan::testing::program_relative(QUILLET_HIGHLIGHT_SAMPLE_TS)}) {
    const std::string sample = read_sample(path.c_str());
    ASSERT_FALSE(sample.empty()) << path;
    // The slice starts a third of the way in, past the head of the file. It may cut a line or a
    // multi-byte character in two, which does no harm here because both runs read the same bytes.
    text += sample.substr(sample.size() / 3, 6000);
    // Ends the cut line, so that it doesn't run into the text added next.
    text += '\n';
  }
  hl::Registry& registry = hl::builtin_registry();
  const hl::detail::SearchOptions plain{
      .share_results = false, .prefilter = false, .stepwise = false, .spare_groups = false};
  const auto names = registry.names();
  // With more grammars than shards, each shard has at least one to check and can't pass for lack
  // of work.
  ASSERT_GT(names.size(), kGrammarShards);
  // Shard 3 takes names 3, 11, 19 and so on. Across the shards each name comes up exactly once, as
  // long as the step and the number of shards are the same constant.
  for (std::size_t i = GetParam(); i < names.size(); i += kGrammarShards) {
    const hl::Grammar* grammar = registry.find(names[i]);
    ASSERT_NE(grammar, nullptr) << names[i];
    // A mismatch doesn't stop the loop, so one run names all the grammars of the shard that
    // differ.
    EXPECT_EQ(describe_all(hl::tokenize(*grammar, text, nullptr, registry)),
              describe_all(hl::detail::tokenize_with(*grammar, text, nullptr, registry, plain)))
        << names[i];
  }
}

// The end of `Range` is left out, giving 0 to 7 for eight shards.
INSTANTIATE_TEST_SUITE_P(Shards, EveryGrammar, ::testing::Range<std::size_t>(0, kGrammarShards));

// `from` is the byte where the search would start. A true `may_match` means only that a match
// can't be ruled out; false means that there is none.
struct NeedCase {
  const char* pattern;
  const char* line;
  std::size_t from;
  bool may_match;
};

// The check may err in one direction only: a wrong false would lose a token, a wrong true only
// costs a search. `[^\]]z` on "]z" is such a true, because both needed bytes can be found although
// the pattern doesn't match.
TEST(Highlight, PatternsNeedTheBytesTheyRead) {
  // From byte 3 the line "  try {" leaves "ry {", which has neither the t of throw and try nor the
  // c of catch, so the answer is false. Order counts too: `\(\)` is ruled out on ")(". A
  // lookahead's bytes count as needed, but those of a lookbehind or a back-reference don't, so
  // `(a)\1` may match on a single "a".
  const std::vector<NeedCase> cases = {
      {R"(x(?=\{))", "x {", 0, true},
      {R"(x(?=\{))", "x (", 0, false},
      {R"(\b(?:throw|catch|try)\b)", "x = y;", 0, false},
      {R"(\b(?:throw|catch|try)\b)", "  try {", 0, true},
      {R"(\b(?:throw|catch|try)\b)", "  try {", 3, false},
      {"(?i)select", "SELECT", 0, true},
      {"(?i)select", "update", 0, false},
      {"(?i)k", "\xE2\x84\xAA", 0, true},  // KELVIN SIGN folds to "k"
      {"a?b", "a", 0, false},
      {"a?b", "b", 0, true},
      {"a{0,3}b", "aaa", 0, false},
      {"a{2}", "b", 0, false},
      {"a{,2}", "b", 0, true},
      {"x{", "x{", 0, true},
      {"x{", "x", 0, false},
      {"(?<=x)y", "x", 0, false},
      {"(?<=x)y", "y", 0, true},
      {"(?!foo)bar", "foo", 0, false},
      {"(?!foo)bar", "bar", 0, true},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 0, true},
      {"\xC3\xA9", "e", 0, false},
      {"(?x) a b", "ab", 0, true},
      {"\\x{41}", "A", 0, true},
      {"\\x{41}", "B", 0, false},
      {R"([\w&&[^\d]])", "_", 0, true},
      {"x|", "zzz", 0, true},
      {R"(\p{Alpha}+)", "1", 0, true},
      // Properties and POSIX brackets stand for their ASCII bytes and any from 0x80;
      // others for every byte.
      {R"(\p{Greek}+)", "1", 0, true},
      {R"(\p{^Lu})", "Aa", 0, true},
      {"[[:digit:]]", "abc", 0, false},
      {"[[:digit:]]", "a1c", 0, true},
      {"[[:punct:]]", "a", 0, true},
      {"(?i)[[:upper:]]", "a", 0, true},
      {"[a-c]", "b", 0, true},
      {"[a-c]", "d", 0, false},
      {"[^a]", "a", 0, true},
      {R"([^\]]z)", "]z", 0, true},
      {R"(\(\))", "()", 0, true},
      {R"(\(\))", ")(", 0, false},
      {R"(a\Kb)", "ab", 0, true},
      {R"((a)\1)", "a", 0, true},
      {R"(<(\w+)>.*</\1>)", "<a></a>", 0, true},
      {R"(<(\w+)>.*</\1>)", "<a>", 0, false},
  };
  for (const auto& c : cases) {
    hl::detail::LineBytes bytes;
    // The newline is part of what is searched, so a negated class such as `[^a]` can find its byte
    // even on the line "a".
    const std::string line = std::string(c.line) + "\n";
    bytes.reset(line);
    const auto needs = hl::detail::required_bytes(c.pattern);
    EXPECT_EQ(bytes.may_match(needs, c.from, line.size()), c.may_match)
        << c.pattern << " on " << c.line << " from " << c.from;
    // Only the part of the line a search may read counts.
    EXPECT_EQ(bytes.may_match(needs, c.from, c.from), needs.empty()) << c.pattern;
  }
}

// A true answer says that a match can begin only at a line's start. A wrong true would lose
// matches, so unclear forms give false, even `(^a)`, which could in fact match nowhere else.
TEST(Highlight, OnlyPatternsOpeningEveryAlternativeWithACaretStartAtLineStarts) {
  // One alternative is enough to spoil it: `^a|` has an empty second one that matches anywhere.
  // `^(?:a|b)c` stays true because its bar is inside a group and doesn't split the pattern.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"^", true},
      {"^a", true},
      {"^a|^b", true},
      {"^(?:a|b)c", true},
      {"^\\s*(#)", true},
      {"a|^b", false},
      {"^a|b", false},
      {"^a|", false},
      {"(^a)", false},    // only a bare top-level caret is trusted
      {"^?a", false},     // a caret that may be skipped
      {"\\^a", false},  // an escaped caret is a literal
      {"[^a]b", false},
      {"(?x) ^a", false},
      {"(?<=x)^a", false},
      {"^(a", false},  // not a pattern
  };
  for (const auto& [pattern, expected] : cases) {
    EXPECT_EQ(hl::detail::starts_at_line_start(pattern), expected) << pattern;
  }
}

// A byte in neither list is left unchecked, and so is the zero byte, which ends both strings.
struct LeadCase {
  const char* pattern;
  bool may_be_empty;
  const char* starts;      // bytes a match may start with
  const char* not_starts;  // bytes it can't
};

// The set may be too wide but not too narrow, since a start byte left out would hide a real match.
// `\xC3` stands for text outside ASCII, which `\w`, negated classes and some case-insensitive
// patterns have to let in.
TEST(Highlight, PatternsKnowTheBytesTheirMatchesStartWith) {
  // An optional part adds the start of what follows it: `a?b` may start with a or b, and `(a|)c`
  // with a or c. A part repeated zero times adds nothing, so `x{0}y` starts with y only.
  // Lookarounds read nothing themselves, so `(?<=x)y` starts with y.
  const std::vector<LeadCase> cases = {
      {"abc", false, "a", "bcA \n"},
      {"(?i)abc", false, "aA\xC3", "bB"},
      {"(?i:k)x", false, "kK", "x"},
      {"a?b", false, "ab", "c"},
      {"x{0}y", false, "y", "z"},
      {"a*", true, "", ""},
      {"\\bfoo\\b", false, "f", "o"},
      {"(?<=x)y", false, "y", "x"},
      {"(?=x)y", false, "y", "z"},
      {"(?!x)y", false, "y", "z"},
      {"(?:a|b)c", false, "ab", "c"},
      {"(a|)c", false, "ac", "b"},
      {"(?#note)q", false, "q", "n"},
      {"^\\s*#", false, " \t#", "a"},
      {"[^a]", false, "b\xC3", "a"},
      {"\\w+", false, "aZ0_\xC3", " -"},
      {"(a?)\\1", true, "", ""},
      {"(a?)\\1b", false, "abz", ""},  // what the reference reads is unknown
      {"(?~ab)", true, "", ""},
      {".", false, "a \xC3", ""},
      {"[$_[:alpha:]][$_[:alnum:]]*", false, "$_aZ\xC3", "0 -"},
      {"\\p{upper}x", false, "AZ\xC3", "az0"},
      {"(?i)\\p{Lu}", false, "aA", "0"},
      {"[[:^digit:]]", false, "a \xC3", "05"},
      {"\\P{digit}", false, "a\xC3", "0"},
      {"[[:punct:]]", false, "a!0", ""},
  };
  for (const auto& c : cases) {
    const auto facts = hl::detail::read_pattern(c.pattern);
    EXPECT_EQ(facts.may_be_empty, c.may_be_empty) << c.pattern;
    if (c.may_be_empty) {
      // An empty match can occur in front of any byte, so the set must hold them all. The two
      // lists of such a case are empty and the loops below are skipped.
      EXPECT_TRUE(facts.first_bytes.all()) << c.pattern;
      continue;
    }
    for (const char* b = c.starts; *b != '\0'; ++b) {
      // Where `char` is signed, `\xC3` is negative and would turn into a huge index without the
      // cast.
      EXPECT_TRUE(facts.first_bytes.test(static_cast<unsigned char>(*b))) << c.pattern << " " << *b;
    }
    for (const char* b = c.not_starts; *b != '\0'; ++b) {
      EXPECT_FALSE(facts.first_bytes.test(static_cast<unsigned char>(*b))) << c.pattern << " " << *b;
    }
  }
}

// In "xa\nb\n" the a opens the block, which is still open when the second line begins. An end of
// no width closes it at byte 0 and leaves the b to the `b.caret` rule, while `^b` reads the b
// itself, so that it belongs to the block.
TEST(Highlight, ARuleThatEndsWhereTheNextLineStartsEndsThere) {
  // Ends that match at the next line's start without reading it, and one that reads it.
  // Where the rule was entered on its own line doesn't make the empty end look stuck.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"^", "0-1 source.caret b.caret #0;"},
      {"(?=b)", "0-1 source.caret b.caret #0;"},
      {"^(?=b)", "0-1 source.caret b.caret #0;"},
      {"^b", "0-1 source.caret block.caret #0;"},
  };
  const hl::detail::SearchOptions plain{
      .share_results = false, .prefilter = false, .stepwise = false, .spare_groups = false};
  for (const auto& [end, second_line] : cases) {
    // The end goes into the JSON text unescaped, so a new case with a backslash or a quote has to
    // be written in JSON's escaped form.
    const std::string grammar = std::string(R"json({"scopeName": "source.caret", "patterns": [
        {"begin": "a", "end": ")json") + end + R"json(", "name": "block.caret"},
        {"match": "b", "name": "b.caret"}]})json";
    // All cases use the same scope name, so each needs an empty registry.
    hl::Registry registry;
    ASSERT_TRUE(registry.add_grammar(grammar, {"caret"}));
    const hl::Grammar* g = registry.find("caret");
    ASSERT_NE(g, nullptr);
    // The input ends in a newline, so there is a third, empty line, and the expected text ends
    // with two newlines.
    const std::string fast = describe_all(hl::tokenize(*g, "xa\nb\n", nullptr, registry));
    EXPECT_EQ(fast, "0-1 source.caret #0;1-2 source.caret block.caret #0;\n" +
                        std::string(second_line) + "\n\n")
        << end;
    EXPECT_EQ(fast, describe_all(hl::detail::tokenize_with(*g, "xa\nb\n", nullptr, registry,
                                                           plain)))
        << end;
  }
}

// `keep` is the highest group number read from outside the pattern, and `groups` is how many still
// capture afterwards. Where `expected` is null, `groups` isn't compared.
struct GroupsCase {
  const char* pattern;
  std::size_t keep;
  const char* expected;  // null: left as it is
  std::size_t groups;
};

// Groups are numbered by position, so only those after the last one in use can be dropped. In
// `(a)(b)(c)\2` with nothing kept from outside, the back-reference still needs group 2, group 1
// has to stay to hold its place, and only the third is changed.
TEST(Highlight, GroupsNoRuleReadsStopCapturingAndTheRestKeepTheirNumbers) {
  // No value comes back when there is nothing to drop, as with `keep` at 5 for two groups or
  // `\g<3>` reading the last one. Parentheses inside a bracket class or after a backslash are
  // literals and must be stepped over, which includes a "]" that comes first in a class: in
  // `[]()](x)` only the group around x counts.
  const std::vector<GroupsCase> cases = {
      {"(a)(b)(c)", 1, "(a)(?:b)(?:c)", 1},
      {"(a)(b)(c)", 0, "(?:a)(?:b)(?:c)", 0},
      {"(a)(b)", 2, nullptr, 0},
      {"(a)(b)", 5, nullptr, 0},
      {"((a)(b))(c)", 2, "((a)(?:b))(?:c)", 2},
      {"(a)(b)(c)\\2", 0, "(a)(b)(?:c)\\2", 2},
      {"(a)(b)(c)\\k<2>", 1, "(a)(b)(?:c)\\k<2>", 2},
      {"(a)(b)(c)\\g<3>", 0, nullptr, 0},
      {"(a)(?(1)b|c)(d)", 0, "(a)(?(1)b|c)(?:d)", 1},
      {"[(](x)\\((y)", 0, "[(](?:x)\\((?:y)", 0},
      {"[]()](x)", 0, "[]()](?:x)", 0},
      {"[^]()](x)", 0, "[^]()](?:x)", 0},
      {"[[:alpha:](](x)", 0, "[[:alpha:](](?:x)", 0},
      {"[a[(]](x)", 0, "[a[(]](?:x)", 0},
      {"(?i)(a)(?<=b)(?!c)(?:d)(e)", 1, "(?i)(a)(?<=b)(?!c)(?:d)(?:e)", 1},
      // What can't be renumbered safely stays as it is.
      {"(?<name>a)(b)", 0, nullptr, 0},
      {"(a)\\k<name>", 0, nullptr, 0},
      {"(a)(b)\\g<-1>", 0, nullptr, 0},
      {"(?x) (a) # (b)", 0, nullptr, 0},
      {"(a)(?#(b))", 0, nullptr, 0},
      {"(a)(*FAIL)", 0, nullptr, 0},
      {"[(a)", 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto fewer = hl::detail::with_groups_up_to(c.pattern, c.keep);
    if (c.expected == nullptr) {
      EXPECT_FALSE(fewer.has_value()) << c.pattern << " gave " << fewer->pattern;
      continue;
    }
    // The lines below read through `fewer`, so a missing value must end the test here.
    ASSERT_TRUE(fewer.has_value()) << c.pattern;
    EXPECT_EQ(fewer->pattern, c.expected) << c.pattern;
    EXPECT_EQ(fewer->groups, c.groups) << c.pattern;
  }
}
