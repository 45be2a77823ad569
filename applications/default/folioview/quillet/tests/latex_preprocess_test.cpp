/*
 * Checks how the LaTeX scan finds math in Markdown text and swaps it for image links, without
 * running typst. The run helper passes the text and a fake renderer to preprocess_latex; the
 * fake's answer spells out each formula and its kind, so the expected strings show exactly what
 * was recognised. Two tables cover text that changes and text that stays, and further tests cover
 * the size bounds, failures and log lines. Where logs matter, the capture is created before the
 * scan runs and queried afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/latex/preprocess.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview::quillet::latex {
namespace {

// Stands in for typst: "URI(<i|d>:<latex>)"; "FAIL" fails to compile; "BIG<n>" gives a
// data URI of exactly n bytes.
struct FakeRenderer {
  // A pointer lets the const call operator append to the caller's vector, which must outlive the
  // scan.
  std::vector<MathExpression>* seen;
  std::vector<MathResult> operator()(const std::vector<MathExpression>& expressions) const {
    // One result is added per expression, in input order, so a failure still takes its slot and
    // later results stay lined up.
    std::vector<MathResult> results;
    for (const auto& e : expressions) {
      seen->push_back(e);
      if (e.latex.find("FAIL") != std::string::npos) {
        results.emplace_back(zorvan::unexpected(std::string("Failed to compile Typst document")));
      } else if (e.latex.starts_with("BIG")) {
        // The text after "BIG" must start with a number, or std::stoul throws.
        results.emplace_back(std::string(std::stoul(e.latex.substr(3)), 'u'));
      } else {
        results.emplace_back("URI(" + std::string(e.inline_math ? "i:" : "d:") + e.latex + ")");
      }
    }
    return results;
  }
};

std::string run(const std::string& text, std::vector<MathExpression>* seen = nullptr) {
  // Takes the recorded expressions when the caller passes no vector, so the renderer's pointer is
  // never null.
  std::vector<MathExpression> ignored;
  return preprocess_latex(text, FakeRenderer{seen ? seen : &ignored});
}

struct TextCase {
  std::string in;
  std::string out;
};

TEST(PreprocessLatex, ReplacesRecognisedMath) {
  // Dollar content keeps its spaces, as in "5 and ", while bracket content is trimmed. Nested
  // brackets are paired by depth: in \(\(a\)\) the first \) closes the inner opener and the second
  // ends the formula.
  const TextCase cases[] = {
      {"Price $5 and $10", "Price ![math](URI(i:5 and ))10"},
      {"$$a$b$$", "![math](URI(d:a$b))"},
      {"$$ x\ny $$ after", "![math](URI(d: x\ny ))"
                           " after"},
      {"$$$$ x", "$$ x"},
      {R"(\(x\) and \[y\])", "![math](URI(i:x)) and ![math](URI(d:y))"},
      {R"(\(  x  \))", "![math](URI(i:x))"},
      {"\\(a\\)\xC3\xA9", "![math](URI(i:a))\xC3\xA9"},
      {R"(\(\(a\)\))", R"(![math](URI(i:\(a\))))"},
      {R"(\[a\[b\]c\])", R"(![math](URI(d:a\[b\]c)))"},
      {R"(\$x$)", R"(\![math](URI(i:x)))"},
      {R"(\x \( y\) )", R"(\x ![math](URI(i:y)) )"},
      {"\\(a\nb\\)", "![math](URI(i:a\nb))"},
      {"\\(a\n #b\\)", "![math](URI(i:a\n #b))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.in), c.out) << c.in;
  }
}

TEST(PreprocessLatex, LeavesCodeAndUnrecognisedMathAlone) {
  // Backticks protect math, but tilde fences and four-space indents do not. A newline directly
  // followed by a heading, quote or backtick fence abandons an open bracket, even if a closer
  // comes later.
  const TextCase cases[] = {
      {"`$x$`", "`$x$`"},
      {"``a ` $x$ `` $y$", "``a ` $x$ `` ![math](URI(i:y))"},
      {"```\n$x$\n```\n$y$", "```\n$x$\n```\n![math](URI(i:y))"},
      {"~~~\n$x$\n~~~", "~~~\n![math](URI(i:x))\n~~~"},
      {"    $x$", "    ![math](URI(i:x))"},
      // A lone backtick keeps inline code on until the next one.
      {"a ` b\n\n$x$ \\(y\\)", "a ` b\n\n$x$ \\(y\\)"},
      // An unmatched dollar sign hands the rest through.
      {"a $ b \\(y\\)", "a $ b \\(y\\)"},
      {"a $$ b $ c", "a $$ b $ c"},
      {R"(\(   \))", R"(\(   \))"},
      {R"(\(\))", R"(\(\))"},
      {"\\( a\n# Title", "\\( a\n# Title"},
      {"\\( a\n## T\\)", "\\( a\n## T\\)"},
      {"\\( a\n> q\\)", "\\( a\n> q\\)"},
      {"\\( a\n```\\)", "\\( a\n```\\)"},
      {R"(\( a)", R"(\( a)"},
      // The abandoned opener is text; what follows is scanned again.
      {"\\( a $b$", "\\( a ![math](URI(i:b))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.in), c.out) << c.in;
  }
}

TEST(PreprocessLatex, BoundsBracketMath) {
  // The bound is exclusive: 1499 bytes still convert, 1500 stay as source.
  const std::string at_limit(1499, 'x');
  const std::string past_limit(1500, 'x');
  EXPECT_EQ(run("\\(" + at_limit + "\\)"), "![math](URI(i:" + at_limit + "))");
  EXPECT_EQ(run("\\(" + past_limit + "\\)"), "\\(" + past_limit + "\\)");
  // The bound is in bytes: 700 two-byte characters are 1400 bytes.
  std::string wide;
  for (int i = 0; i < 700; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(run("\\(" + wide + "\\)"), "![math](URI(i:" + wide + "))");
  // 1400 + 100 gives 1500 bytes but only 800 characters, so a count by characters would wrongly
  // convert it.
  std::string too_wide = wide + std::string(100, '\n');
  EXPECT_EQ(run("\\(" + too_wide + "\\)"), "\\(" + too_wide + "\\)");

  // For bracket math a URI of exactly 100000 bytes is still accepted; one byte more keeps the
  // source.
  EXPECT_EQ(run(R"(\(BIG100000\))"), "![math](" + std::string(100000, 'u') + ")");
  EXPECT_EQ(run(R"(\(BIG100001\))"), R"(\(BIG100001\))");
  // Dollar math has no such bound.
  EXPECT_EQ(run("$BIG100001$"), "![math](" + std::string(100001, 'u') + ")");
}

TEST(PreprocessLatex, KeepsFailuresAsTextAndLogsThem) {
  zorvan::testing::LogCapture log("folioview::markdown_parser");
  std::vector<MathExpression> seen;
  // The failed bracket formula comes back trimmed, \( FAIL \) as \(FAIL\), because it is rebuilt
  // from its content.
  EXPECT_EQ(run("$FAIL$ $$FAIL$$ \\( FAIL \\) \\[ok\\]", &seen),
            R"($FAIL$ $$FAIL$$ \(FAIL\) ![math](URI(d:ok)))");
  // Stops the test here on a wrong count, since the lines below index up to seen[3].
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].inline_math);
  EXPECT_FALSE(seen[1].inline_math);
  EXPECT_TRUE(seen[2].inline_math);
  EXPECT_FALSE(seen[3].inline_math);

  using spdlog::level::info;
  using spdlog::level::warn;
  EXPECT_TRUE(log.contains(info, "Found LaTeX #1: 'FAIL' (display=false, style=$)"));
  EXPECT_TRUE(log.contains(info, "Found LaTeX #2: 'FAIL' (display=true, style=$)"));
  // Bracket math logs a length in place of the style, counted after trimming: " FAIL " has 6 bytes
  // but logs 4.
  EXPECT_TRUE(log.contains(info, "Found LaTeX #3: 'FAIL' (display=false, length=4)"));
  EXPECT_TRUE(log.contains(info, "Found LaTeX #4: 'ok' (display=true, length=2)"));
  // Only the two dollar failures name their formula; the bracket failure logs the shorter message
  // checked next.
  EXPECT_EQ(log.count(warn, "Failed to render LaTeX 'FAIL': Failed to compile Typst document"),
            2u);
  EXPECT_TRUE(log.contains(warn, "Failed to render LaTeX: Failed to compile Typst document"));
  // "URI(d:ok)" is 9 bytes long.
  EXPECT_TRUE(log.contains(info, "Successfully converted LaTeX to data URI (9 bytes)"));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "LaTeX preprocessing complete: found 4 expressions"));
}

TEST(PreprocessLatex, LogsLargeUrisAndPreviews) {
  zorvan::testing::LogCapture log("folioview::markdown_parser");
  run(R"(\(BIG100001\))");
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "LaTeX produced very large data URI (100001 bytes), keeping as text"));
  // Byte 50 falls inside "é": the preview stops before it.
  const std::string content = std::string(49, 'a') + "\xC3\xA9" + "bc";
  // The logged length covers the whole formula, not the preview: 49 + 2 + 2 = 53 bytes.
  run("\\(" + content + "\\)");
  EXPECT_TRUE(log.contains(spdlog::level::info, "Found LaTeX #1: '" + std::string(49, 'a') +
                                                    "...' (display=false, length=53)"));
}

}  // namespace
}  // namespace folioview::quillet::latex
