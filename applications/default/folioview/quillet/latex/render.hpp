#pragma once
// LaTeX math to PNG data URIs through the typst CLI: Typst document, SVG, a raster at
// twice the SVG's size, PNG with straight alpha, Base64.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan/common/result.hpp"

namespace folioview::quillet::latex {

struct MathSettings {
  // The typst 0.10 executable; empty: the one the build found.
  std::string typst_path;
  // Applies the memory and CPU limits to typst before it starts.
  std::string prlimit_path = "/usr/bin/prlimit";
  // Wall-clock limit of one typst run; the CPU limit is the same in whole seconds.
  std::chrono::milliseconds time_limit{std::chrono::seconds(20)};
  std::uint64_t memory_limit_bytes = std::uint64_t{1} << 30;
  // One typst run for all expressions of a document (measured faster than one run each).
  bool batch = true;
};

// The typst the build found (a CMake setting).
const std::string& default_typst_path();

// The document typst compiles for one expression; `typst` must already be escaped.
std::string math_document(std::string_view typst, bool inline_math);

struct MathExpression {
  std::string latex;
  bool inline_math = true;
};

using MathResult = zorvan::Result<std::string, std::string>;

MathResult render_latex(std::string_view latex, bool inline_math,
                        const MathSettings& settings = {});

// One result per expression, in order. In batch mode one typst run compiles every
// expression on its own page; when that run fails, each expression is compiled alone.
std::vector<MathResult> render_latex_all(const std::vector<MathExpression>& expressions,
                                         const MathSettings& settings = {});

// Rasterises an SVG at twice its size into a PNG data URI (the part after typst).
MathResult svg_to_png_data_uri(std::string_view svg);

// The raster size of an SVG of w × h pixels.
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
PixelSize scaled_pixel_size(float width, float height);

// Removes the pure-white page shape typst draws, if there is one.
std::string remove_white_shape(std::string svg);

std::string encode_base64(const std::vector<std::uint8_t>& bytes);

}  // namespace folioview::quillet::latex
