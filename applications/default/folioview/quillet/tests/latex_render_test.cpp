// These run the real typst: few runs, each with several expressions.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillet/image/mod/base64.hpp"
#include "quillet/latex/preprocess.hpp"
#include "quillet/latex/render.hpp"
#include "quillet/latex/typst.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview::quillet::latex {
namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

Rgba decode_uri(const std::string& uri) {
  EXPECT_TRUE(uri.starts_with(kPrefix));
  auto bytes = image::decode_base64(std::string_view(uri).substr(kPrefix.size()));
  EXPECT_TRUE(bytes.has_value());
  Rgba out;
  if (!bytes) return out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes->data(), bytes->size()));
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr));
  return out;
}

std::string write_script(const std::filesystem::path& dir, const std::string& name,
                         const std::string& body) {
  auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "latex-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(RenderLatex, BatchAndSingleRunsGiveTheSamePngs) {
  const std::vector<MathExpression> expressions = {
      {R"(\frac{a}{b})", true},
      {R"(\sum_{i=1}^{n} i^2)", false},
      {R"(\alpha + \beta)", true},
      {R"(\begin{bmatrix}a & b\\c & d\end{bmatrix})", false},
  };
  MathSettings batch;
  MathSettings single;
  single.batch = false;
  auto batched = render_latex_all(expressions, batch);
  auto singles = render_latex_all(expressions, single);
  ASSERT_EQ(batched.size(), expressions.size());
  ASSERT_EQ(singles.size(), expressions.size());
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    ASSERT_TRUE(batched[i].has_value()) << expressions[i].latex;
    ASSERT_TRUE(singles[i].has_value()) << expressions[i].latex;
    EXPECT_EQ(*batched[i], *singles[i]) << expressions[i].latex;
    // Straight alpha: every solid-enough pixel keeps the near-white text colour.
    auto image = decode_uri(*batched[i]);
    bool inked = false;
    for (std::size_t p = 0; p + 3 < image.pixels.size(); p += 4) {
      if (image.pixels[p + 3] < 128) continue;
      inked = true;
      for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(image.pixels[p + c], 0xFD, 2);
    }
    EXPECT_TRUE(inked) << expressions[i].latex;
  }
}

// The pictures of whole typst documents, through the same raster as formulas: one typst
// run, a page each.
std::vector<std::string> document_pictures(const std::vector<std::string>& documents) {
  ScratchDir dir;
  std::string text;
  for (const auto& document : documents) text += (text.empty() ? "" : "\n") + document;
  std::ofstream(dir.path() / "main.typ") << text;
  const auto command = "'" + default_typst_path() + "' compile '" +
                       (dir.path() / "main.typ").string() + "' '" +
                       (dir.path() / "page-{n}.svg").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> pictures;
  for (std::size_t n = 1; n <= documents.size(); ++n) {
    auto number = std::to_string(n);
    number.insert(0, std::to_string(documents.size()).size() - number.size(), '0');
    std::ifstream svg(dir.path() / ("page-" + number + ".svg"));
    auto uri = svg_to_png_data_uri(std::string(std::istreambuf_iterator<char>(svg), {}));
    EXPECT_TRUE(uri.has_value()) << documents[n - 1];
    pictures.push_back(uri ? *uri : std::string());
  }
  return pictures;
}

// The pictures of typst math texts written by hand, in the documents formulas get.
std::vector<std::string> typst_pictures(const std::vector<MathExpression>& maths) {
  std::vector<std::string> documents;
  for (const auto& math : maths) documents.push_back(math_document(math.latex, math.inline_math));
  return document_pictures(documents);
}

// The clear rows above and below a picture's ink (alpha above 0), the clear columns left
// and right of it, and the most clear rows between two inked ones.
struct Ink {
  bool any = false;
  std::uint32_t above = 0;
  std::uint32_t below = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t widest_gap = 0;
};

Ink ink_of(const Rgba& image) {
  Ink ink;
  std::uint32_t top = image.height, bottom = 0, left = image.width, right = 0;
  std::uint32_t gap = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    bool row_inked = false;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (image.pixels[(std::size_t{y} * image.width + x) * 4 + 3] == 0) continue;
      row_inked = true;
      left = std::min(left, x);
      right = std::max(right, x);
    }
    if (!row_inked) {
      ++gap;
      continue;
    }
    if (ink.any) ink.widest_gap = std::max(ink.widest_gap, gap);
    gap = 0;
    ink.any = true;
    top = std::min(top, y);
    bottom = y;
  }
  if (!ink.any) return ink;
  ink.above = top;
  ink.below = image.height - 1 - bottom;
  ink.left = left;
  ink.right = image.width - 1 - right;
  return ink;
}

// A formula taller or deeper than its text line is drawn whole, its margins of clear
// pixels around it (3pt above and below, 2pt at the sides inline, 4pt all round on display;
// twice that in raster pixels, less one for rounding); rows set apart by a line break stay
// as far apart as typst spaces them, and display math is drawn as it was.
TEST(RenderLatex, EveryFormulaFitsItsPictureWithItsMargins) {
  const std::vector<MathExpression> expressions = {
      {R"(\frac{1}{2})", true},
      {R"(\frac{d}{dx})", true},
      {R"(\sum_{i=1}^{n})", true},
      {R"(\int_0^1 f(x)\,dx)", true},
      {R"(\sqrt{\frac{a}{b}})", true},
      {R"(e^{x^{2}})", true},
      {R"(x_{i_j})", true},
      {R"(\prod_{k=1}^{n} a_k)", true},
      {R"(\text{kg} + y)", true},
      {"x", true},
      {"a+b", true},
      {R"(a \\ b)", true},
      {R"(\frac{1}{2})", false},
      {R"(\sum_{i=1}^{n} i)", false},
      {R"(\int_0^1 f(x)\,dx)", false},
      {R"(a \\ b)", false},
  };
  auto images = render_latex_all(expressions);
  ASSERT_EQ(images.size(), expressions.size());
  std::vector<std::uint32_t> break_gaps;
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    const auto& expression = expressions[i];
    const auto what = expression.latex + (expression.inline_math ? " inline" : " on display");
    ASSERT_TRUE(images[i].has_value()) << what << ": " << images[i].error();
    const auto ink = ink_of(decode_uri(*images[i]));
    ASSERT_TRUE(ink.any) << what;
    const std::uint32_t rows = expression.inline_math ? 5 : 7;
    const std::uint32_t columns = expression.inline_math ? 3 : 7;
    EXPECT_GE(ink.above, rows) << what;
    EXPECT_GE(ink.below, rows) << what;
    EXPECT_GE(ink.left, columns) << what;
    EXPECT_GE(ink.right, columns) << what;
    if (expression.latex.find(R"(\\)") != std::string::npos) break_gaps.push_back(ink.widest_gap);
  }
  // typst's leading of 0.65em at 11pt is 14 raster pixels between the rows' boxes.
  ASSERT_EQ(break_gaps.size(), 2u);
  EXPECT_EQ(break_gaps[0], break_gaps[1]);
  EXPECT_GE(break_gaps[0], 12u);

  // Display math draws what its own document draws alone, after inline formulas as well.
  std::vector<std::string> display_documents;
  std::vector<std::string> display_images;
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    if (expressions[i].inline_math) continue;
    display_documents.push_back(
        typst_document(escape_typst_math(latex_to_typst(expressions[i].latex)), false));
    display_images.push_back(*images[i]);
  }
  EXPECT_EQ(display_images, document_pictures(display_documents));
}

// A formula within its text line draws the picture it drew when the page ended at the line:
// the line's top and its baseline stay where they were in the picture, and a formula that
// reaches past one of them keeps the other where it was.
TEST(RenderLatex, AFormulaKeepsItsPlaceOnTheTextLine) {
  auto images = render_latex_all(
      {{"x", true}, {"e", true}, {R"(x_{i_j})", true}, {R"(e^{x^{2}})", true}});
  ASSERT_EQ(images.size(), 4u);
  for (const auto& image : images) ASSERT_TRUE(image.has_value()) << image.error();
  auto line_only = document_pictures({typst_document("x", true)});
  ASSERT_EQ(line_only.size(), 1u);
  EXPECT_EQ(*images[0], line_only[0]);
  const auto x = ink_of(decode_uri(*images[0]));
  const auto e = ink_of(decode_uri(*images[1]));
  const auto subscripts = ink_of(decode_uri(*images[2]));
  const auto superscripts = ink_of(decode_uri(*images[3]));
  EXPECT_EQ(subscripts.above, x.above);
  EXPECT_EQ(superscripts.below, e.below);
}

// Each formula looks as its typst written by hand does: grouping braces draw nothing, a
// script without braces takes what LaTeX gives it, an escape is its character and an
// invisible delimiter is not there.
TEST(RenderLatex, FormulasLookAsTheirTypstWrittenByHand) {
  const std::vector<std::pair<MathExpression, std::string>> cases = {
      {{R"(\sum_{k=1}^{n} k)", false}, "sum_(k=1)^n k"},
      {{R"(\sqrt{x^{2}})", true}, "sqrt(x^2)"},
      {{"{a+b}^2", true}, "attach(a+b, t: 2)"},
      {{"x^12", true}, "attach(x, t: 1) 2"},
      {{R"(x^\pi(a))", true}, "attach(x, t: pi)(a)"},
      {{"x^2!", true}, "attach(x, t: 2)!"},
      {{"x^(a)", true}, R"(x^"("a))"},
      {{"{}^{14}C", true}, "attach(zws, t: 14)C"},
      {{R"(\left. f \right|_0^1)", false}, "attach(lr(f |), b: 0, t: 1)"},
      {{R"(\left\{ x \right.)", true}, "{x"},
      {{R"(a \& b)", true}, R"(a "&" b)"},
      // LaTeX's glyphs: \epsilon and \phi are the lunate and the stroked forms, and a
      // bmatrix has brackets.
      {{R"(\epsilon + \varepsilon + \phi)", true}, "ϵ + ε + ϕ"},
      {{R"(\alpha \beta \gamma \delta \theta \lambda \sigma \omega \mu \rho \pi \partial)", true},
       "α β γ δ θ λ σ ω μ ρ π ∂"},
      {{R"(\begin{bmatrix}a & b \\ c & d\end{bmatrix})", false}, R"(mat(delim: "[", a, b; c, d))"},
      // Commas, semicolons and colons in an argument are drawn, not argument syntax; a call
      // as a script ends where LaTeX ends it.
      {{R"(\frac{a,b}{c} + \frac{a;b}{c} + \frac{a:b}{c})", true},
       "frac(a comma b, c) + frac(a semi b, c) + frac(a colon b, c)"},
      {{"{a,b}^2", true}, "attach(a comma b, t: 2)"},
      {{R"(x^\sqrt{2}! + x^\frac{1}{2}(a))", true},
       "attach(x, t: sqrt(2))! + attach(x, t: frac(1, 2))(a)"},
      // A slash and the runs typst would read as one symbol are the characters written.
      {{"a/b + x <= y >= z", true}, "a slash b + x lt eq y gt eq z"},
      {{"a != b := c =: d", true}, "a excl eq b colon eq c eq colon d"},
      {{"a -> b => c <- d --> e", true}, "a minus gt b eq gt c lt minus d minus minus gt e"},
      {{"a << b >> c", true}, "a lt lt b gt gt c"},
      {{"1, 2, ...", true}, "1, 2, dot.basic dot.basic dot.basic"},
      {{"||x|| + [|a|]", true}, R"(\|\|x\|\| + [\|a\|])"},
  };
  std::vector<MathExpression> expressions;
  std::vector<MathExpression> by_hand;
  for (const auto& [expression, typst] : cases) {
    expressions.push_back(expression);
    by_hand.push_back({typst, expression.inline_math});
  }
  auto images = render_latex_all(expressions);
  auto expected = typst_pictures(by_hand);
  ASSERT_EQ(images.size(), cases.size());
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(images[i].has_value()) << expressions[i].latex;
    if (images[i]) EXPECT_EQ(*images[i], expected[i]) << expressions[i].latex;
  }
}

TEST(RenderLatex, RasterIsTwiceTheSvgAndDisplayHasWiderMargins) {
  zorvan::testing::LogCapture log("folioview::latex_renderer");
  // Through the whole scan: two images in one typst run.
  const auto text = preprocess_latex("a $x$ b $$x$$ c");
  const std::string image_start = "![math](";
  ASSERT_TRUE(text.starts_with("a " + image_start)) << text;
  ASSERT_TRUE(text.ends_with(") c")) << text;
  const auto first_end = text.find(')');
  const auto second_start = text.find(" b " + image_start);
  ASSERT_NE(first_end, std::string::npos);
  ASSERT_EQ(second_start, first_end + 1) << text;
  std::vector<std::string> results = {
      text.substr(2 + image_start.size(), first_end - 2 - image_start.size()),
      text.substr(second_start + 3 + image_start.size(),
                  text.size() - 3 - (second_start + 3 + image_start.size()))};
  auto svg_sizes = log.texts(spdlog::level::info, "SVG size from tree: ");
  auto png_sizes = log.texts(spdlog::level::info, "PNG dimensions after scaling: ");
  ASSERT_EQ(svg_sizes.size(), 2u);
  ASSERT_EQ(png_sizes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    float w = 0;
    float h = 0;
    ASSERT_EQ(std::sscanf(svg_sizes[i].c_str(), "SVG size from tree: %fx%f", &w, &h), 2);
    auto image = decode_uri(results[i]);
    auto expected = scaled_pixel_size(w, h);
    EXPECT_EQ(image.width, expected.width);
    EXPECT_EQ(image.height, expected.height);
    EXPECT_EQ(png_sizes[i], "PNG dimensions after scaling: " + std::to_string(image.width) +
                                "x" + std::to_string(image.height));
  }
  auto inline_image = decode_uri(results[0]);
  auto display_image = decode_uri(results[1]);
  // 4pt left and right against 2pt; the heights differ by line height, not just margins.
  // typst writes points as SVG pixels: 4pt more width is 8 raster pixels, give or take one
  // for the rounding up.
  EXPECT_NEAR(double(display_image.width) - double(inline_image.width), 8.0, 1.0);
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "Converted LaTeX 'x' to Typst: '#set page(width: auto, height: auto, "
                           "margin: (top: 4pt, bottom: 4pt, left: 4pt, right: 4pt), fill: "
                           "none)\n#set text(fill: rgb(\"#FDFDFC\"))\n$ x $'"));
}

TEST(RenderLatex, EveryRewriteGivesTypstThatCompiles) {
  const std::vector<MathExpression> expressions = {
      {R"(\frac{\frac{a}{b}}{c} + \dfrac{dy}{dx})", true},
      {R"(\mathbf{x} \cdot \nabla \times \partial \varepsilon \epsilon \mu \rho)", true},
      {R"(\alpha \beta \gamma \delta \theta \lambda \sigma \phi \omega)", true},
      {R"(\sqrt{2} \int_0^1 \sum \prod \lim \sin \cos \tan \log \ln \infty \pi \pm)", false},
      {R"(\left( a \right) \left[ b \right] \left\{ c \right\} \left| d \right|)", false},
      {R"(a \! b\,c\;d\:e\ f du dt)", true},
      {R"(\begin{bmatrix}a & b\\c & d\end{bmatrix})", false},
  };
  auto results = render_latex_all(expressions);
  ASSERT_EQ(results.size(), expressions.size());
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    EXPECT_TRUE(results[i].has_value())
        << expressions[i].latex << ": " << (results[i] ? "" : results[i].error());
  }
}

struct FormulaCase {
  const char* latex;
  const char* typst;
  bool compiles;
};

// Each formula through the converter and typst: the typst text, whether it compiles and one
// ERROR line for each that does not; then all of them through the scan, where each that
// fails keeps its source with one WARN line and each that compiles becomes an image.
void expect_drawn_or_source(const std::vector<FormulaCase>& cases) {
  std::vector<MathExpression> expressions;
  std::string document;
  std::size_t failing = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(latex_to_typst(c.latex), c.typst) << c.latex;
    expressions.push_back({c.latex, true});
    document += std::string(document.empty() ? "" : " ") + "$" + c.latex + "$";
    failing += c.compiles ? 0 : 1;
  }
  {
    zorvan::testing::LogCapture log("folioview::latex_renderer");
    auto results = render_latex_all(expressions);
    ASSERT_EQ(results.size(), expressions.size());
    for (std::size_t i = 0; i < expressions.size(); ++i) {
      const std::string latex = cases[i].latex;
      EXPECT_EQ(results[i].has_value(), cases[i].compiles)
          << latex << ": " << (results[i] ? "" : results[i].error());
      if (cases[i].compiles || results[i]) continue;
      EXPECT_EQ(results[i].error(), "Failed to compile Typst document") << latex;
      const auto document = math_document(escape_typst_math(cases[i].typst), true);
      EXPECT_EQ(log.texts(spdlog::level::err, "Typst compilation error for '" + latex +
                                                   "' (typst: '" + document + "'): ")
                    .size(),
                1u)
          << latex;
    }
    EXPECT_EQ(log.texts(spdlog::level::err).size(), failing);
  }

  zorvan::testing::LogCapture log(
      std::vector<std::string>{"folioview::latex_renderer", "folioview::markdown_parser"});
  const auto text = preprocess_latex(document);
  std::size_t at = 0;
  for (const auto& c : cases) {
    const std::string latex = c.latex;
    if (at > 0) {
      ASSERT_EQ(text.substr(at, 1), " ") << text;
      ++at;
    }
    if (c.compiles) {
      constexpr std::string_view kImage = "![math](data:image/png;base64,";
      ASSERT_EQ(text.substr(at, kImage.size()), kImage) << latex << " in " << text;
      at = text.find(')', at + kImage.size());
      ASSERT_NE(at, std::string::npos) << text;
      ++at;
      continue;
    }
    const std::string source = "$" + latex + "$";
    ASSERT_EQ(text.substr(at, source.size()), source) << text;
    at += source.size();
    EXPECT_EQ(log.texts(spdlog::level::warn,
                        "Failed to render LaTeX '" + latex + "': Failed to compile Typst document")
                  .size(),
              1u)
        << latex;
  }
  EXPECT_EQ(at, text.size()) << text;
  EXPECT_EQ(log.texts(spdlog::level::warn).size(), failing);
}

// What typst receives for common formulas and whether it compiles. A formula is drawn as
// written or shown as its source: letters the author set one by one stay apart, a command
// next to a letter stays a word of its own, and a command no rewrite knows fails the formula
// as a compile error does.
TEST(RenderLatex, CommonFormulasAreDrawnAsWrittenOrFail) {
  expect_drawn_or_source({
      {R"(x^{2}_{i})", "x^2_i", true},
      {R"(\frac{a+b}{c})", "frac(a+b, c)", true},
      {R"(\sqrt[3]{x})", "root(3, x)", true},
      {R"(\hat{a})", "hat(a)", true},
      {R"(\text{if } x)", R"("if " x)", true},
      {R"(\sum_{i=0}^{\infty} \frac{1}{2^i})", "sum_(i=0)^(oo) frac(1, 2^i)", true},
      {R"(e^{i\pi}+1=0)", "e^(i pi)+1=0", true},
      {R"(a\alpha)", "a alpha", true},
      {R"(n\sin\theta)", "n sin theta", true},
      {R"(x_{ij})", "x_(i j)", true},
      {R"(x^{ab})", "x^(a b)", true},
      {R"(\alpha2 + x2)", "alpha 2 + x 2", true},
      {R"(\pi.\alpha + a\hat{b})", "pi .alpha + a hat(b)", true},
      // The rewrites' own examples.
      {R"(\frac{a}{b})", "frac(a, b)", true},
      {R"(\frac{\frac{a}{b}}{c})", "frac(frac(a, b), c)", true},
      {R"(\frac{dy}{dx})", "frac(dif y, dif x)", true},
      {R"(\mathbf{x})", "bold(x)", true},
      {R"(\begin{bmatrix}a & b\\c & d\end{bmatrix})", R"(mat(delim: "[", a , b;c , d))", true},
      {R"(a \\ b)", R"(a \ b)", true},
      {R"(\alpha + \mu)", "alpha +  mu ", true},
      {R"(\varepsilon)", " epsilon ", true},
      // Commands no rewrite turns into typst.
      {R"(a \leq b)", R"(a \leq b)", false},
      {R"(\lim_{x \to 0})", R"(lim_(x \to 0))", false},
      {R"(\mathbb{R})", R"(\mathbb{R})", false},
      {R"(\overline{z})", R"(\overline{z})", false},
      {R"(\frac{a}b)", R"(\frac{a}b)", false},
      {R"(\leftarrow)", R"(\leftarrow)", false},
  });
}

// The kinds of LaTeX the rewrites used to turn into another formula without a word: an
// argument without braces, an escape a later rewrite took apart, a group of braces of its
// own, an invisible delimiter. Each is drawn as LaTeX draws it or shows its source.
TEST(RenderLatex, ArgumentsEscapesGroupsAndDelimitersAreDrawnAsWrittenOrFail) {
  expect_drawn_or_source({
      // A root takes braces; typst would draw the word "sqrt" for the others.
      {R"(\sqrt2)", R"(\sqrt 2)", false},
      {R"(\sqrt x)", R"(\sqrt x)", false},
      {R"(\sqrt {x})", R"(\sqrt {x})", false},
      {R"(\sqrt[3]x)", R"(\sqrt[3]x)", false},
      {R"(\sqrt{2})", "sqrt(2)", true},
      {R"(\frac12 + \mathbf x)", R"(\frac 12 + \mathbf x)", false},
      // A script without braces is one character or command; typst would take a whole
      // number, a call, a factorial or a prime with it.
      {"x^12", "x^1 2", true},
      {"x^{1}2", "x^1 2", true},
      {"x^{12}", "x^(12)", true},
      {"x_1.5", "x_1 .5", true},
      {R"(x^\pi(a) + x^a(b))", "x^pi (a) + x^a (b)", true},
      {"x^2! + x^{ab}!", "x^2 ! + x^(a b) !", true},
      {"x^(a)", R"(x^\(a))", true},
      {"x^ 2 + x^-1", "x^2 + x^-1", true},
      {"x_1'", "x'_1", true},
      {"f'(x) + x'_1", "f'(x) + x'_1", true},
      // Escapes stay what they are.
      {R"(a \& b)", R"(a \& b)", true},
      {R"(a\\b + a\\,b)", R"(a\ b + a\ ,b)", true},
      {R"(\text{50\% \{a\}})", R"("50% {a}")", true},
      {R"(\begin{bmatrix}a & b \\ c & d\end{bmatrix})", R"(mat(delim: "[", a , b ; c , d))", true},
      {"a & b", "a & b", false},
      {R"(a \end{bmatrix})", R"(a \end{b m a t r i x})", false},
      // In a call's arguments typst reads ",", ";" and "name:" as its own syntax.
      {R"(\frac{a,b}{c} + \sqrt{x;y} + \hat{a:b})", R"(frac(a\,b, c) + sqrt(x\;y) + hat(a\:b))",
       true},
      {R"({a,b}^2 + \mathbf{u,v} + \frac{f(a,b)}{2})",
       R"(scripts(a\,b)^2 + bold(u\,v) + frac(f(a\,b), 2))", true},
      {R"(\begin{bmatrix}1,2 & 3\end{bmatrix} + \sqrt[n,m]{x})",
       R"(mat(delim: "[", 1\,2 , 3) + root(n\,m, x))", true},
      {R"(x_{i,j} + {a,b} + \text{a,b})", R"(x_(i,j) + a,b + "a,b")", true},
      // A call as a script ends as one character does.
      {R"(x^\frac{1}{2}! + x^\sqrt{2}(a) + x^\hat{a}! + x^\text{a}(b))",
       R"(x^frac(1, 2) ! + x^sqrt(2) (a) + x^hat(a) ! + x^upright("a") (b))", true},
      // A group of its own is drawn without its braces; scripts after it take it whole.
      {"{a+b}^2", "scripts(a+b)^2", true},
      {"{a+b} + 1{,}5", "a+b + 1,5", true},
      {"{}^{14}C", "zws^(14)C", true},
      {R"(\alpha{x})", "alpha x", true},
      {"x_{1", "x_{1", false},
      {"a}", "a}", false},
      // An invisible delimiter draws nothing; one typst does not draw as LaTeX does fails.
      {R"(\left\{ x \right.)", R"(lr(\{ x zws))", true},
      {R"(\left. f \right|_0^1)", R"(lr(zws f \|)_0^1)", true},
      {R"(\left . f \right |)", R"(lr(zws f \|))", true},
      {R"(\left( x \right))", "( x )", true},
      {R"(\left< x \right>)", R"(\left< x \right>)", false},
      {R"(\left/ x \right.)", R"(\left\/ x )", false},
  });
}

// What typst reads as markup where LaTeX draws characters: a slash, which typst makes a
// fraction, and runs of characters typst reads as one symbol.
TEST(RenderLatex, SlashesAndTypstShorthandsAreDrawnAsWritten) {
  expect_drawn_or_source({
      {"a/b", R"(a\/b)", true},
      {"1/2 + a//b", R"(1\/2 + a\/\/b)", true},
      {"x<=y, x>=y, x!=y", "x< =y, x> =y, x! =y", true},
      {"a->b=>c<-d-->e", "a- >b= >c< -d-- >e", true},
      {"a:=b=:c<<d>>e", "a: =b= :c< <d> >e", true},
      {"1,...,n", "1,. ..,n", true},
      {"||x|| [|a|]", R"(\||x\|| [\|a\|])", true},
      {R"(\left| x \right|| y)", R"(lr(\| x \|)| y)", true},
      {R"(\frac{a/b}{c} + \sqrt{<=})", R"(frac(a\/b, c) + sqrt(< =))", true},
      // typst draws "~" as a tilde; LaTeX's is a space.
      {"a~b + x~>y + x<~y", "a space.nobreak b + x space.nobreak >y + x<  space.nobreak y", true},
  });
}

// What LaTeX reads other than typst: the words of \text are no differentials, a "%" begins
// a comment to the end of the line, and a length after a line break only spaces the lines.
TEST(RenderLatex, TextCommentsAndLineSpacingAreReadAsLaTeXReadsThem) {
  expect_drawn_or_source({
      {R"(\text{dx} + dx)", R"("dx" + dif x)", true},
      {R"(\int f \text{ du and dt} dt)", R"(integral f " du and dt" dif t)", true},
      {"a + b % the sum\n    + c", "a + b + c", true},
      {"x^2 % squared", "x^2 ", true},
      {R"(50\% + 1 % 50% off)", R"(50\% + 1 )", true},
      {"a \\\\% a break\nb", R"(a \ b)", true},
      {R"(a \\[2pt] b + c\\[-0.5ex]d + e \\*[1em] f + g\\*h)", R"(a \ b + c\ d + e \ f + g\ h)",
       true},
      {R"(\begin{bmatrix}a & b \\[2pt] c & d\end{bmatrix})", R"(mat(delim: "[", a , b ; c , d))",
       true},
      {R"(a \\[x] b)", R"(a \ [x] b)", false},
      {R"(a \\[2] b)", R"(a \ [2] b)", false},
  });
}

TEST(RenderLatex, FailedBatchFindsTheFailingExpression) {
  zorvan::testing::LogCapture log("folioview::latex_renderer");
  // The quoted ones are compiled alone: their open strings would run on into the next page.
  // A LaTeX command no rewrite converts fails without a typst run.
  auto results = render_latex_all({{"a", true},
                                   {"x^", true},
                                   {R"(\mathrm{xyz})", true},
                                   {R"(x "p)", true},
                                   {R"(q" y)", true},
                                   {"b", false}});
  ASSERT_EQ(results.size(), 6u);
  ASSERT_TRUE(results[0].has_value());
  ASSERT_TRUE(results[5].has_value());
  for (std::size_t i = 1; i < 5; ++i) {
    ASSERT_FALSE(results[i].has_value()) << i;
    EXPECT_EQ(results[i].error(), "Failed to compile Typst document");
  }
  auto document = [](std::string_view latex) {
    return " (typst: '" + math_document(escape_typst_math(latex_to_typst(latex)), true) + "'): ";
  };
  auto errors =
      log.texts(spdlog::level::err, "Typst compilation error for 'x^'" + document("x^"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("expected expression"), std::string::npos) << errors[0];
  errors = log.texts(spdlog::level::err,
                     "Typst compilation error for '\\mathrm{xyz}'" + document(R"(\mathrm{xyz})"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no typst for the LaTeX command \\\\mathrm"), std::string::npos)
      << errors[0];
  EXPECT_EQ(log.texts(spdlog::level::err, "Typst compilation error for ").size(), 4u);
  EXPECT_EQ(log.texts(spdlog::level::err).size(), 4u);
}

TEST(RenderLatex, ErrorTexts) {
  EXPECT_EQ(svg_to_png_data_uri("not an svg").error(), "Failed to parse SVG");
  EXPECT_EQ(svg_to_png_data_uri(R"(<svg xmlns="http://www.w3.org/2000/svg")").error(),
            "Failed to parse SVG");
  const std::string empty = R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="5"/>)";
  EXPECT_EQ(svg_to_png_data_uri(empty).error(), "Failed to create pixmap");
  const std::string huge =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="100000" height="5"/>)";
  EXPECT_EQ(svg_to_png_data_uri(huge).error(), "Failed to create pixmap");
  auto small = svg_to_png_data_uri(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="10.2" height="3.1"><path class="typst-shape" fill="#ffffff" d="M0 0H10V3H0Z"/></svg>)");
  ASSERT_TRUE(small.has_value());
  auto image = decode_uri(*small);
  EXPECT_EQ(image.width, 21u);
  EXPECT_EQ(image.height, 7u);
  // The white page shape is gone: nothing is drawn.
  for (std::size_t p = 3; p < image.pixels.size(); p += 4) EXPECT_EQ(image.pixels[p], 0);
}

// Code mode, file reads, package imports, endless loops and a closing dollar sign all stay
// math: each is drawn as its characters. Run as code, each would fail instead: a file
// outside typst's root, a package with no network, a loop past the time limit, and math
// closed early leaves the last dollar sign open.
TEST(RenderLatex, MathCannotRunCode) {
  zorvan::testing::LogCapture log("folioview::latex_renderer");
  const std::vector<MathExpression> attacks = {
      {R"(#read("/etc/passwd"))", true},
      {R"(#import "@preview/cetz:0.1.0": canvas)", true},
      {R"(a$ #read("main.typ") $b)", false},
      {R"(#while true {})", false},
  };
  MathSettings settings;
  settings.batch = false;
  auto start = std::chrono::steady_clock::now();
  auto results = render_latex_all(attacks, settings);
  ASSERT_EQ(results.size(), attacks.size());
  for (std::size_t i = 0; i < attacks.size(); ++i) {
    EXPECT_TRUE(results[i].has_value()) << attacks[i].latex << ": " << results[i].error();
  }
  EXPECT_TRUE(log.texts(spdlog::level::err).empty());
  // What typst is given: the hash and the dollar signs escaped.
  const char* typst[] = {R"(\#r e a d("/e t c/p a s s w d"))",
                         R"(\#i m p o r t "@p r e v i e w/c e t z:0.1.0": c a n v a s)",
                         R"(a\$ \#r e a d("m a i n.t y p") \$b)", R"(\#w h i l e t r u e )"};
  for (std::size_t i = 0; i < attacks.size(); ++i) {
    const auto line = "Converted LaTeX '" + attacks[i].latex + "' to Typst: ";
    auto converted = log.texts(spdlog::level::debug, line);
    ASSERT_EQ(converted.size(), 1u) << attacks[i].latex;
    EXPECT_EQ(converted[0], line + "'" + math_document(typst[i], attacks[i].inline_math) + "'");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, settings.time_limit);

  // Through the scan, the expression becomes the image of its characters.
  EXPECT_TRUE(preprocess_latex(R"($$a$ #read("x") $b$$)", settings)
                  .starts_with("![math](data:image/png;base64,"));
}

TEST(RenderLatex, TypstRunsInAnEmptyPrivateDirectoryUnderLimits) {
  ScratchDir dir;
  // Writes a picture only when its home, root and working files are the private directory
  // and nothing else is in it.
  auto checker = write_script(dir.path(), "typst-check", R"sh(
[ "$HOME" = "$TYPST_ROOT" ] || exit 3
[ "$(stat -c %a "$HOME")" = 700 ] || exit 4
[ "$(ls "$HOME" | tr '\n' ' ')" = "cache main.typ stderr.txt stdout.txt " ] || exit 5
[ -z "$(ls -A "$HOME/cache")" ] || exit 6
for last; do :; done
printf '<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"><rect width="2" height="2" fill="#fdfdfc"/></svg>' > "$last")sh");
  MathSettings settings;
  settings.typst_path = checker;
  // The private directory is made under TMPDIR and removed afterwards.
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  auto checked = render_latex("x", true, settings);
  if (old_tmpdir) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(decode_uri(*checked).width, 4u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"typst-check"});

  zorvan::testing::LogCapture log("folioview::latex_renderer");
  settings.typst_path = write_script(dir.path(), "typst-sleep", "exec sleep 30");
  settings.time_limit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto slow = render_latex("x", true, settings);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), "Failed to compile Typst document");
  EXPECT_TRUE(log.mentions("time limit"));

  settings.time_limit = std::chrono::seconds(20);
  settings.memory_limit_bytes = std::uint64_t{256} << 20;
  settings.typst_path =
      write_script(dir.path(), "typst-greedy", "exec python3 -c 'bytearray(1 << 30)'");
  auto greedy = render_latex("x", true, settings);
  ASSERT_FALSE(greedy.has_value());
  EXPECT_EQ(greedy.error(), "Failed to compile Typst document");
  EXPECT_TRUE(log.mentions("MemoryError"));
}

}  // namespace
}  // namespace folioview::quillet::latex
