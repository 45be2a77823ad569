#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quillet/latex/preprocess.hpp"
#include "quillet/latex/render.hpp"
#include "quillet/latex/typst.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview::quillet::latex {
namespace {

struct RewriteCase {
  const char* latex;
  const char* typst;
};

TEST(LatexToTypst, RewritesInOrder) {
  const RewriteCase cases[] = {
      {R"(\frac{a}{b})", "frac(a, b)"},
      {R"(\frac{\frac{a}{b}}{c})", "frac(frac(a, b), c)"},
      {R"(\frac{dy}{dx})", "frac(dif y, dif x)"},
      {R"(\dfrac{1}{2})", "frac(1, 2)"},
      // No second group: this one and every later one stay as written.
      {R"(\frac{a}b + \frac{c}{d})", R"(\frac{a}b + \frac{c}{d})"},
      {R"(\frac{a)", R"(\frac{a)"},
      {R"(\mathbf{x})", "bold(x)"},
      {R"(\mathbf{x_{1}})", "bold(x_1)"},
      {R"(\mathbf{x)", R"(\mathbf{x)"},
      {R"(\begin{bmatrix}a & b\\c & d\end{bmatrix})", R"(mat(delim: "[", a , b;c , d))"},
      {R"(a \\ b)", R"(a \ b)"},
      {R"(\alpha + \mu)", "alpha +  mu "},
      {R"(\varepsilon)", " epsilon "},
      {R"(\epsilon)", " epsilon.alt "},
      {"width", "w i d t h"},
      {R"(\nabla \cdot \times \partial \rho)", "nabla   dot.op   times  diff   rho "},
      {R"(\beta\gamma\delta\theta\lambda\sigma\phi\omega)",
       "beta gamma delta theta lambda sigma phi.alt omega"},
      {R"(\sqrt{2} \int \sum \prod \lim \sin \cos \tan \log \ln)",
       "sqrt(2) integral sum product lim sin cos tan log ln"},
      {R"(\infty \pi \pm)", "oo pi plus.minus"},
      {R"(\left( \right) \left[ \right] \left\{ \right\} \left| \right|)",
       R"(( ) [ ] { } lr(\| \|))"},
      {R"(a\!b\,c\;d\:e\ f)", "a b c d e f"},
      {"du dt", "dif u dif t"},
      // Differentials stand alone; letters inside a name are not one.
      {R"(\frac{dy}{dx} + xdu + dxy + d_x)", "frac(dif y, dif x) + x d u + d x y + d_x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latex_to_typst(c.latex), c.typst) << c.latex;
  }
}

// Typst draws braces, so those that group become its grouping.
TEST(LatexToTypst, GroupingBracesBecomeTypstGrouping) {
  const RewriteCase cases[] = {
      {R"(\sum_{k=1}^{n})", "sum_(k=1)^n"},
      {R"(x^{2} + x^{10} + x_{i,j} + x^{-1})", "x^2 + x^(10) + x_(i,j) + x^(-1)"},
      {R"(x_{a_{b}})", "x_(a_b)"},
      {R"(e^{\alpha t})", "e^(alpha t)"},
      {R"(\frac{x^{2}}{y_{i}})", "frac(x^2, y_i)"},
      {R"(\frac{\sqrt{a}}{b})", "frac(sqrt(a), b)"},
      {R"(\sqrt{x^{2}+1})", "sqrt(x^2+1)"},
      {R"(\sqrt[3]{x})", "root(3, x)"},
      {R"(\sqrt{\frac{a}{b}})", "sqrt(frac(a, b))"},
      {R"(\hat{x} \widehat{y} \tilde{n} \widetilde{m} \bar{x}_{0})",
       "hat(x) hat(y) tilde(n) tilde(m) macron(x)_0"},
      {R"(\vec{v} \dot{x} \ddot{x} \acute{a} \grave{a} \breve{u} \check{c} \mathring{a})",
       "arrow(v) dot(x) dot.double(x) acute(a) grave(a) breve(u) caron(c) circle(a)"},
      {R"(\hat{x_{1}})", "hat(x_1)"},
      {R"(\text{if } x > 0)", R"("if " x > 0)"},
      {R"(\text{a "b" \c})", R"("a \"b\" \\c")"},
      {R"(\mathbf{x}_{1})", "bold(x)_1"},
      // Escaped braces and the ones \left\{ leaves are drawn.
      {R"(\{a\}_{n})", R"(\{a\}_n)"},
      {R"(\left\{ x \right\})", "{ x }"},
      // Nothing to group: an unclosed group, an accent without braces.
      {R"(x_{1)", R"(x_{1)"},
      {R"(\hat x)", R"(\hat x)"},
      {R"(\sqrt[\]]{x})", R"(\sqrt[\]]{x})"},  // an index it cannot read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latex_to_typst(c.latex), c.typst) << c.latex;
  }
  // However deep a document nests its groups.
  std::string deep;
  std::string grouped;
  for (int i = 0; i < 200000; ++i) {
    deep += "x_{";
    grouped += "x_(";
  }
  deep += "ab" + std::string(200000, '}');
  grouped += "a b" + std::string(200000, ')');
  EXPECT_EQ(latex_to_typst(deep), grouped);
}

// What typst reads as one name is what the author wrote as one command, or one letter.
TEST(LatexToTypst, KeepsCommandsAndLettersApart) {
  const RewriteCase cases[] = {
      {R"(e^{i\pi}+1=0)", "e^(i pi)+1=0"},
      {R"(a\alpha)", "a alpha"},
      {R"(n\sin\theta)", "n sin theta"},
      {R"(\alpha\beta x)", "alpha beta x"},
      {R"(\pi\alpha)", "pi alpha"},
      {R"(\alpha2 + x2 + 2x)", "alpha 2 + x 2 + 2x"},
      {R"(\pi.\alpha)", "pi .alpha"},
      {R"(x\hat{a} + a\frac{1}{2} + a\mathbf{x} + a\sqrt{x})",
       "x hat(a) + a frac(1, 2) + a bold(x) + a sqrt(x)"},
      {R"(x_{ij} + x^{ab} + x_{i1})", "x_(i j) + x^(a b) + x_(i 1)"},
      {"sqrt{x}", "s q r t x"},  // letters, not the command
      // \text keeps its words; the rewrites' own letters stay one name.
      {R"(\text{if } x \text{and} yz)", R"("if " x "and" y z)"},
      {R"(\int x dx \cdot \partial y)", "integral x dif x  dot.op  diff  y"},
      // A name the author wrote whole is not cut out of a longer command.
      {R"(\leftarrow \sinh \alphabet)", R"(\leftarrow \sinh \alphabet)"},
      {R"(\\alpha)", R"(\ a l p h a)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latex_to_typst(c.latex), c.typst) << c.latex;
  }
}

// The first command left as LaTeX, which typst would draw as other letters.
TEST(LatexToTypst, FindsCommandsNoRewriteConverts) {
  const RewriteCase cases[] = {
      {R"(a \leq b)", R"(\leq)"},
      {R"(\lim_{x \to 0})", R"(\to)"},
      {R"(\mathbb{R})", R"(\mathbb)"},
      {R"(\overline{z} + \leq)", R"(\overline)"},
      {R"(\leftarrow)", R"(\leftarrow)"},
      {R"(\frac{a}b)", R"(\frac)"},
      {R"(\hat x)", R"(\hat)"},
      {R"(\|x\|)", R"(\|)"},
      {R"(\sqrt2 + \sqrt[3]x)", R"(\sqrt)"},
      {R"(\left< x \right>)", R"(\left)"},
      {R"(\end{bmatrix})", R"(\end)"},
      // Characters typst would draw as LaTeX does not.
      {"a & b", "&"},
      {"x_{1", "{"},
      {"a} + {b", "}"},
      {"x_1' + x^{2}'", "'"},
      {R"(a \\[x] b)", "["},
      // Converted, or escapes typst draws as LaTeX does.
      {R"(\alpha + \mu)", ""},
      {R"(\{a\}_{n} + 50\% + \# + \$ + \_)", ""},
      {R"(a \\ b)", ""},
      {R"(\text{\c})", ""},
      {R"(\hat{x} \sqrt[3]{x} \left| x \right|)", ""},
      {R"(a \& b + \left. f \right|_0^1 + {a}^2 + x_1 + f'(x))", ""},
      {R"(\begin{bmatrix}a & b\end{bmatrix})", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_latex(c.latex).unconverted, c.typst) << c.latex;
  }
}

// typst draws a string of one character in italics, as a variable; LaTeX's \text is upright.
TEST(LatexToTypst, TextOfOneCharacterIsUpright) {
  const RewriteCase cases[] = {
      {R"(v = 3\,\text{m}/\text{s})", R"(v = 3 upright("m")\/upright("s"))"},
      {R"(\text{mol} + \text{ m} + \text{})", R"("mol" + " m" + "")"},
      {"\\text{{m}} + \\text{\\%} + \\text{\xC3\xA9}",
       "upright(\"m\") + upright(\"%\") + upright(\"\xC3\xA9\")"},
      {R"(a\text{m}b + x^\text{a}(b))", R"(a upright("m")b + x^upright("a") (b))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latex_to_typst(c.latex), c.typst) << c.latex;
  }
}

// LaTeX sizes each \left-\right pair to what it encloses. typst stretches an opening bracket
// and a closing one by itself; a bar or an invisible delimiter needs lr(…), which holds its
// delimiters escaped so that none pairs with a parenthesis of the call.
TEST(LatexToTypst, LeftAndRightStretchAroundWhatTheyEnclose) {
  const RewriteCase cases[] = {
      {R"(\left| \frac{a}{b} \right|)", R"(lr(\| frac(a, b) \|))"},
      {R"(\left( \frac{a}{b} \right) + \left[ 0, 1 \right) + \left\{ x \right\})",
       "( frac(a, b) ) + [ 0, 1 ) + { x }"},
      {R"(\left\{ x \right. + \left( x \right|)", R"(lr(\{ x zws) + lr(\( x \|))"},
      {R"(\left. \frac{df}{dx} \right|_{x=0})", R"(lr(zws frac(d f, dif x) \|)_(x=0))"},
      {R"(\left. x \right.)", " x "},
      // Commas inside are drawn, not the call's separators.
      {R"(\left| a, b \right|)", R"(lr(\| a\, b \|))"},
      {R"(\left| \left( x \right) \right| + \left( \left| x \right| \right))",
       R"(lr(\| ( x ) \|) + ( lr(\| x \|) ))"},
      // Only a pair in one group, as LaTeX pairs them.
      {R"(\frac{\left| a}{b \right|})", "frac(| a, b |)"},
      {R"(\left| x)", "| x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latex_to_typst(c.latex), c.typst) << c.latex;
  }
}

// LaTeX sets a prime after a subscript on the base, as typst does with the prime before it;
// a base takes one subscript and one superscript, the primes being one.
TEST(LatexToTypst, PrimesAfterASubscriptGoBeforeIt) {
  const RewriteCase cases[] = {
      {"x_i' = x_i + 1", "x'_i = x_i + 1"},
      {"x_i'' + x_1 ' + x_{ab}' + x_{a_b}'", "x''_i + x'_1 + x'_(a b) + x'_(a_b)"},
      {R"(x_\alpha' + x_\frac{1}{2}' + {a}_1')", "x'_alpha + x'_frac(1, 2) + scripts(a)'_1"},
      // What follows the script stays out of it.
      {"x_1'(a) + x_1'5 + x_1'^2", "x'_1 (a) + x'_1 5 + x'_1^2"},
      {"f'(x) + x'_1 + x'^2", "f'(x) + x'_1 + x'^2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latex_to_typst(c.latex), c.typst) << c.latex;
    EXPECT_EQ(convert_latex(c.latex).unconverted, "") << c.latex;
  }
}

// LaTeX's "Double superscript" and "Double subscript": the formula fails on the second.
TEST(LatexToTypst, DoubleScriptsFail) {
  const RewriteCase cases[] = {
      {"x^a^b", "^"},
      {"x_a_b", "_"},
      {"x^{a}^{b}", "^"},
      {"x^a ^b", "^"},
      {"x^a_b^c", "^"},
      {"x_{a^b}_c", "_"},
      {"{a+b}^2^3", "^"},
      {R"(x^\frac{1}{2}^2 + \sum_{i}^{n}_{j})", "^"},
      // A prime is a superscript too.
      {"x^2'", "'"},
      {"x' '", "'"},
      {"x'_1^2", "^"},
      {"x'_1'", "'"},
      // Each base its scripts.
      {R"(x^a_b + x_b^a + x^{a^b} + x_{a_b}^c + x^a{}^b + e^{x^{2}} + \sum_{i=1}^{n} a_i^2)", ""},
      {R"(\left. f \right|_0^1 + \frac{a^2}{b}^3 + \begin{bmatrix}a^2 & b^2\end{bmatrix})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_latex(c.latex).unconverted, c.typst) << c.latex;
  }
}

// A formula that fails is not given to typst and stays as its source, with one ERROR and one
// WARN line, as any other formula the rewrites cannot carry.
TEST(RenderLatex, DoubleScriptsShowTheirSource) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("latex-typst-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto ran = dir / "ran";
  const auto fake = dir / "typst";
  std::ofstream(fake) << "#!/bin/sh\ntouch '" << ran.string() << "'\nexit 1\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  MathSettings settings;
  settings.typst_path = fake.string();

  zorvan::testing::LogCapture log(
      std::vector<std::string>{"folioview::latex_renderer", "folioview::markdown_parser"});
  const std::string text = "$x^a^b$ $x_a_b$ $x^{a}^{b}$";
  EXPECT_EQ(preprocess_latex(text, settings), text);
  EXPECT_FALSE(std::filesystem::exists(ran));
  for (std::string latex : {"x^a^b", "x_a_b", "x^{a}^{b}"}) {
    const auto errors =
        log.texts(spdlog::level::err, "Typst compilation error for '" + latex + "' (typst: '");
    ASSERT_EQ(errors.size(), 1u) << latex;
    EXPECT_NE(errors[0].find("no typst for the LaTeX " + latex.substr(1, 1)), std::string::npos)
        << errors[0];
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "Failed to render LaTeX '" + latex + "': Failed to compile Typst document"),
              1u)
        << latex;
  }
  EXPECT_EQ(log.texts(spdlog::level::err).size(), 3u);
  EXPECT_EQ(log.texts(spdlog::level::warn).size(), 3u);
  std::filesystem::remove_all(dir);
}

// Each formula drawn as LaTeX draws it: its picture is that of typst written by hand in other
// words, compiled by the same typst and rasterised alike.
TEST(RenderLatex, TextDelimitersAndPrimesLookAsLaTeXDrawsThem) {
  const std::vector<std::pair<MathExpression, std::string>> cases = {
      {{R"(v = 3\,\text{m}/\text{s})", true}, "v = 3 upright(m) slash upright(s)"},
      {{R"(\text{m} + \text{mol})", false}, R"(upright(m) + "mol")"},
      {{R"(\left| \frac{a}{b} \right|)", false}, "abs(a/b)"},
      {{R"(\left\{ \frac{a}{b} \right.)", false}, R"(lr(\{ a/b))"},
      {{R"(\left. \frac{a}{b} \right|_0^1)", false}, "attach(lr(a/b |), b: 0, t: 1)"},
      {{R"(\left( \frac{a}{b} \right) + \left[ 0, \frac{1}{2} \right))", false},
       "(a/b) + [0, 1/2)"},
      {{"x_i' = x_i + 1", true}, "attach(x, t: prime, b: i) = x_i + 1"},
      {{"y_{ij}''", true}, "attach(y, t: prime.double, b: i j)"},
  };
  std::vector<MathExpression> formulas;
  std::string document;
  for (const auto& [formula, typst] : cases) {
    formulas.push_back(formula);
    if (!document.empty()) document += '\n';
    document += math_document(typst, formula.inline_math);
  }
  const auto pictures = render_latex_all(formulas);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("latex-by-hand-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "hand.typ") << document;
  std::string run = "'";
  run += default_typst_path() + "' compile '" + (dir / "hand.typ").string() + "' '" +
         (dir / "{n}.svg").string() + "'";
  ASSERT_EQ(std::system(run.c_str()), 0);
  ASSERT_EQ(pictures.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& latex = cases[i].first.latex;
    std::ifstream svg(dir / (std::to_string(i + 1) + ".svg"));
    const auto by_hand = svg_to_png_data_uri(std::string(std::istreambuf_iterator<char>(svg), {}));
    ASSERT_TRUE(pictures[i].has_value()) << latex << ": " << pictures[i].error();
    ASSERT_TRUE(by_hand.has_value()) << cases[i].second;
    EXPECT_EQ(*pictures[i], *by_hand) << latex << " (typst: " << latex_to_typst(latex) << ")";
  }
  std::filesystem::remove_all(dir);
}

TEST(LatexToTypst, FindsMatchingBraces) {
  EXPECT_EQ(find_matching_brace("{a{b}c}", 0), std::optional<std::size_t>(6));
  EXPECT_EQ(find_matching_brace("{a{b}c}", 2), std::optional<std::size_t>(4));
  // An escaped brace still counts.
  EXPECT_EQ(find_matching_brace(R"({\{}})", 0), std::optional<std::size_t>(4));
  EXPECT_EQ(find_matching_brace("{a", 0), std::nullopt);
  EXPECT_EQ(find_matching_brace("a}", 0), std::nullopt);
  EXPECT_EQ(find_matching_brace("{}", 5), std::nullopt);
}

TEST(LatexToTypst, EscapesCodeAndMathDelimiters) {
  const RewriteCase cases[] = {
      {R"(#read("/etc/passwd"))", R"(\#read("/etc/passwd"))"},
      {R"(a $ b)", R"(a \$ b)"},
      {R"(\# \$)", R"(\# \$)"},          // already escaped
      {R"(\\#)", R"(\\\#)"},             // the backslash is escaped, not the hash
      {R"(x\)", R"(x\\)"},               // would escape the closing dollar sign
      {R"(x\\)", R"(x\\)"},
      {"##$$", R"(\#\#\$\$)"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_typst_math(c.latex), c.typst) << c.latex;
  }
}

TEST(LatexToTypst, TellsWhatMayRunPastItsMath) {
  for (const char* text : {"frac(a, b)", "a / b", "x * y", "x^2"}) {
    EXPECT_TRUE(stays_in_its_math(text)) << text;
  }
  for (const char* text : {R"("if")", "`x", "a // b", "a /* b", R"(x \" y)"}) {
    EXPECT_FALSE(stays_in_its_math(text)) << text;
  }
}

TEST(LatexToTypst, WrapsInlineAndDisplayMath) {
  EXPECT_EQ(typst_document("x", true),
            "#set page(width: auto, height: auto, margin: (top: 3pt, bottom: 3pt, left: 2pt, "
            "right: 2pt), fill: none)\n#set text(fill: rgb(\"#FDFDFC\"))\n$x$");
  EXPECT_EQ(typst_document("x", false),
            "#set page(width: auto, height: auto, margin: (top: 4pt, bottom: 4pt, left: 4pt, "
            "right: 4pt), fill: none)\n#set text(fill: rgb(\"#FDFDFC\"))\n$ x $");
}

TEST(MathRaster, ScalesByTwoAndRoundsUp) {
  struct SizeCase {
    float w, h;
    std::uint32_t pw, ph;
  };
  const SizeCase cases[] = {{10.5f, 20.0f, 21, 40}, {10.2f, 3.1f, 21, 7},
                            {0.0f, 5.0f, 0, 10},    {0.1f, 0.1f, 1, 1}};
  for (const auto& c : cases) {
    auto size = scaled_pixel_size(c.w, c.h);
    EXPECT_EQ(size.width, c.pw) << c.w;
    EXPECT_EQ(size.height, c.ph) << c.h;
  }
}

TEST(MathRaster, RemovesOnlyTheFirstWhiteShape) {
  const std::string white = R"(<path class="typst-shape" fill="#ffffff" d="M0 0"/>)";
  EXPECT_EQ(remove_white_shape("<g>" + white + "<p/>" + white + "</g>"),
            "<g><p/>" + white + "</g>");
  EXPECT_EQ(remove_white_shape(R"(<path class="typst-shape" fill="#ffffff")"),
            R"(<path class="typst-shape" fill="#ffffff")");
  EXPECT_EQ(remove_white_shape(R"(<path class="typst-shape" fill="#fdfdfc"/>)"),
            R"(<path class="typst-shape" fill="#fdfdfc"/>)");
}

TEST(MathRaster, EncodesStandardBase64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(encode_base64(std::vector<std::uint8_t>(in.begin(), in.end())), out);
  }
}

}  // namespace
}  // namespace folioview::quillet::latex
