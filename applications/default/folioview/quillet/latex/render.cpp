/*
 * Turns LaTeX expressions into PNG data URIs. Each expression is first converted to a typst
 * document; typst then runs as a child process with limits on memory and time and writes one SVG
 * per page into a scratch directory, and librsvg, cairo and libpng turn each SVG into a PNG at
 * twice its size. render_latex handles one expression, while render_latex_all puts the suitable
 * ones into a single typst run and falls back to one run each if that fails. Page k of a run
 * belongs to its k-th expression, so compile_pages succeeds only if the page count can be relied
 * on.
 */
#include "quillet/latex/render.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <stdlib.h>

#include <cstdlib>

#include <cmath>
#include <csetjmp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "quillet/latex/typst.hpp"
#include "zorvan/common/child_process.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"

#ifndef QUILLET_TYPST_PATH
#define QUILLET_TYPST_PATH "typst"
#endif

namespace folioview::quillet::latex {
namespace {

namespace fs = std::filesystem;

const auto& logger() {
  static const auto log = zorvan::log::get("folioview::latex_renderer");
  return log;
}

// The one message callers get for any conversion or typst failure; the details go to the log in
// finish().
constexpr std::string_view kCompileFailed = "Failed to compile Typst document";

// A private, empty directory that typst uses as its root, home and cache; removed with
// everything in it when done.
class ScratchDirectory {
 public:
  // mkdtemp creates the directory and writes its final name into the pattern in place. If it
  // fails, path_ stays empty, which ok() reports and which keeps the destructor from removing
  // anything.
  ScratchDirectory() {
    std::error_code error;
    auto base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "quillet-typst-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the original still uses it.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const fs::path& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  fs::path path_;
};

// A file that can't be opened reads as empty; compile_pages counts on that when it looks for
// diagnostics.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the test brings out write errors that would otherwise stay hidden in the
  // stream's buffer.
  return static_cast<bool>(out.flush());
}

// Font folders typst is shown besides its own fonts and the system's; the home folder it
// sees is the private directory, so the user's own font folders are named here.
std::vector<std::string> font_folders() {
  std::vector<std::string> folders;
  std::vector<fs::path> candidates = {"/Library/Fonts", "/System/Library/Fonts",
                                      "/System/Library/AssetsV2", "/Network/Library/Fonts"};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    for (const char* sub : {"Library/Fonts", ".local/share/fonts", ".fonts"}) {
      candidates.push_back(fs::path(home) / sub);
    }
  }
  for (const auto& folder : candidates) {
    std::error_code missing;
    if (fs::is_directory(folder, missing)) folders.push_back(folder.string());
  }
  return folders;
}

// Runs typst on `document` in a fresh directory; the SVG of every page in order, or the
// reason it failed.
zorvan::Result<std::vector<std::string>, std::string> compile_pages(
    const std::string& document, std::size_t pages, const MathSettings& settings) {
  // Lives until the function returns, so the files are removed on every path; the SVGs are
  // therefore read into memory first.
  ScratchDirectory dir;
  if (!dir.ok()) return zorvan::unexpected(std::string("no scratch directory"));
  const auto& root = dir.path();
  std::error_code cache_error;
  fs::create_directory(root / "cache", cache_error);
  if (!write_text(root / "main.typ", document)) {
    return zorvan::unexpected(std::string("can't write main.typ"));
  }
  // typst needs a page number in the output name to write more than one page. With the plain name,
  // a single expression that spills onto a second page makes typst itself fail.
  const bool numbered = pages > 1;
  const auto output = (root / (numbered ? "page-{n}.svg" : "page.svg")).string();

  // prlimit takes whole CPU seconds, so the limit is rounded up and is at least 1: 2500 ms would
  // give 3. This bounds computing time, while the wait below bounds elapsed time.
  auto cpu_seconds = std::max<long long>(
      1, std::chrono::ceil<std::chrono::seconds>(settings.time_limit).count());
  zorvan::ChildLaunch launch;
  // prlimit sets the limits on itself and then becomes the command after "--", so they hold for
  // typst.
  launch.argv = {settings.prlimit_path,
                 "--as=" + std::to_string(settings.memory_limit_bytes),
                 "--cpu=" + std::to_string(cpu_seconds),
                 "--",
                 settings.typst_path.empty() ? default_typst_path() : settings.typst_path,
                 "compile",
                 "--root",
                 root.string(),
                 "--diagnostic-format",
                 "short"};
  for (const auto& folder : font_folders()) {
    launch.argv.push_back("--font-path");
    launch.argv.push_back(folder);
  }
  launch.argv.push_back((root / "main.typ").string());
  launch.argv.push_back(output);
  launch.env = {{"HOME", root.string()},
                {"XDG_CACHE_HOME", (root / "cache").string()},
                {"XDG_DATA_HOME", (root / "cache").string()},
                {"TYPST_ROOT", root.string()}};
  launch.stdin_path = "/dev/null";
  launch.stdout_path = (root / "stdout.txt").string();
  launch.stderr_path = (root / "stderr.txt").string();
  launch.search_path = false;
  launch.own_process_group = true;
  launch.close_other_fds = true;

  auto child = zorvan::ChildProcess::spawn(launch);
  if (!child) return zorvan::unexpected("can't start typst: " + child.error());
  auto status = child->wait(settings.time_limit);
  if (!status) {
    child->terminate(std::chrono::milliseconds(200));
    return zorvan::unexpected(std::string("typst passed its time limit"));
  }
  if (!status->success()) {
    auto diagnostics = read_text(root / "stderr.txt");
    // A process killed by a limit may leave no message, so the exit status stands in for it.
    if (diagnostics.empty()) diagnostics = "typst ended with " + status->describe();
    return zorvan::unexpected(std::move(diagnostics));
  }
  std::vector<std::string> svgs;
  // Page numbers are padded to the width of the expected count: with 12 pages the first is
  // page-01.svg. If 9 are expected and typst writes 10, its names get two digits, page-1.svg is
  // not found and the run counts as failed.
  const auto digits = std::to_string(pages).size();
  for (std::size_t n = 1; n <= pages; ++n) {
    auto name = std::to_string(n);
    name.insert(0, digits - name.size(), '0');
    auto file = numbered ? root / ("page-" + name + ".svg") : root / "page.svg";
    std::error_code missing;
    if (!fs::is_regular_file(file, missing)) {
      return zorvan::unexpected("typst wrote no page " + std::to_string(n));
    }
    svgs.push_back(read_text(file));
  }
  // More pages than expressions means one expression broke out of its page.
  if (numbered) {
    auto name = std::to_string(pages + 1);
    std::error_code missing;
    if (fs::exists(root / ("page-" + name + ".svg"), missing)) {
      return zorvan::unexpected(std::string("typst wrote more pages than expressions"));
    }
  }
  return svgs;
}

// Collects libpng's output in memory. libpng hands the pointer given to png_set_write_fn back
// through png_get_io_ptr, so the writer must outlive the encoding.
struct PngWriter {
  std::vector<std::uint8_t> bytes;
  static void write(png_structp png, png_bytep data, png_size_t length) {
    auto* self = static_cast<PngWriter*>(png_get_io_ptr(png));
    self->bytes.insert(self->bytes.end(), data, data + length);
  }
  static void flush(png_structp) {}
};

// Expects tightly packed rows of four bytes a pixel, width × height × 4 in all. The const_cast is
// there because libpng's row type is not const; writing doesn't change the pixels.
std::optional<std::vector<std::uint8_t>> encode_png(const std::vector<std::uint8_t>& rgba,
                                                    std::uint32_t width,
                                                    std::uint32_t height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  PngWriter writer;
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows[y] = const_cast<png_bytep>(rgba.data() + std::size_t{y} * width * 4);
  }
  // libpng reports errors by jumping back here. `writer` and `rows` are built before this point so
  // that a jump skips no destructor; keep new objects with destructors above it too.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &writer, &PngWriter::write, &PngWriter::flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(writer.bytes);
}

// The common end of every render. A typst error is logged in full and replaced by the fixed
// message, while errors from the PNG stage are returned as they are.
MathResult finish(const std::string& latex, const std::string& document,
                  zorvan::Result<std::string, std::string> svg) {
  if (!svg) {
    logger()->error("Typst compilation error for '{}' (typst: '{}'): {}", latex, document,
                    zorvan::debug_quoted(svg.error()));
    return zorvan::unexpected(std::string(kCompileFailed));
  }
  return svg_to_png_data_uri(*svg);
}

struct Prepared {
  std::string document;
  std::string unconverted;     // LaTeX left in the typst text
  bool self_contained = true;  // nothing in it can run on past its own math
};

// The document is built even when some LaTeX stayed unconverted, since the error log shows it. The
// self-containment check looks at the escaped typst text, the form that typst will read.
Prepared prepare(const MathExpression& expression) {
  auto math = convert_latex(expression.latex);
  const auto typst = escape_typst_math(math.text);
  Prepared out{math_document(typst, expression.inline_math), std::move(math.unconverted),
               stays_in_its_math(typst)};
  logger()->debug("Converted LaTeX '{}' to Typst: '{}'", expression.latex, out.document);
  return out;
}

// typst would read a LaTeX command as an escaped letter and a name, or draw a character
// LaTeX does not, and so draw another formula; it fails here as typst's own errors do.
MathResult refuse_unconverted(const MathExpression& expression, const Prepared& prepared) {
  // What is left over is either a command or a character, and only the former is called a command
  // in the logged reason.
  const bool command = prepared.unconverted.starts_with('\\');
  return finish(expression.latex, prepared.document,
                zorvan::unexpected("no typst for the LaTeX " +
                                   std::string(command ? "command " : "") + prepared.unconverted));
}

MathResult render_one(const MathExpression& expression, const Prepared& prepared,
                      const MathSettings& settings) {
  // Refused before any process is started.
  if (!prepared.unconverted.empty()) return refuse_unconverted(expression, prepared);
  const auto& document = prepared.document;
  auto pages = compile_pages(document, 1, settings);
  if (!pages) return finish(expression.latex, document, zorvan::unexpected(pages.error()));
  return finish(expression.latex, document, std::move(pages->front()));
}

}  // namespace

const std::string& default_typst_path() {
  static const std::string path = QUILLET_TYPST_PATH;
  return path;
}

// typst lets an inline formula reach 0.7 × the leading past its text line, so that lines of
// text stay evenly spaced, and the page ends at the line: a fraction or a limit lost its top
// or bottom. With no leading the page holds the whole formula, and never less than the line.
// The rows of a formula with line breaks are spaced by the leading where they are put
// together, in the scripts call, which keeps typst's own; the last line gives it back to the
// next expression of a batch.
std::string math_document(std::string_view typst, bool inline_math) {
  if (!inline_math) return typst_document(typst, false);
  // The set rule sits in a code block, so its leading reaches only this scripts call and not the
  // page around it.
  std::string rows = "#{set par(leading: 0.65em); math.scripts($";
  rows.append(typst);
  rows += "$)}";
  return "#set par(leading: 0pt)\n" + typst_document(rows, true) + "\n#set par(leading: 0.65em)";
}

// Doubles and rounds up so no partial pixel is lost: 10.3 becomes 20.6 and then 21. The factor
// must match the cairo_scale call in svg_to_png_data_uri.
PixelSize scaled_pixel_size(float width, float height) {
  auto scale = [](float v) -> std::uint32_t {
    float scaled = std::ceil(v * 2.0f);
    // Written as a negation so that NaN also gives 0, a size svg_to_png_data_uri refuses.
    if (!(scaled > 0.0f)) return 0;
    // As a float this constant is 2^32, so everything that doesn't fit is caught before the cast,
    // which would be undefined for it.
    if (scaled >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(scaled);
  };
  return {scale(width), scale(height)};
}

// Cuts out the first white shape, through its closing "/>", so that what it covered stays
// transparent in the PNG unless something else is drawn there. An SVG without such a shape comes
// back unchanged.
std::string remove_white_shape(std::string svg) {
  constexpr std::string_view kShape = "<path class=\"typst-shape\" fill=\"#ffffff\"";
  auto start = svg.find(kShape);
  if (start == std::string::npos) return svg;
  auto end = svg.find("/>", start);
  if (end == std::string::npos) return svg;
  svg.erase(start, end + 2 - start);
  return svg;
}

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over are padded with "=" to a full group of four: the byte 4D gives
  // "TQ==", the bytes 4D 61 give "TWE=".
  if (auto rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

MathResult svg_to_png_data_uri(std::string_view svg_text) {
  auto svg = remove_white_shape(std::string(svg_text));
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(
      reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (handle == nullptr) {
    if (error != nullptr) g_error_free(error);
    return zorvan::unexpected(std::string("Failed to parse SVG"));
  }
  // Has to come before the size is asked for, because lengths in points are converted with it:
  // 30pt is 40 pixels at 96 dpi and 80 in the PNG.
  rsvg_handle_set_dpi(handle, 96.0);
  double w = 0;
  double h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
    g_object_unref(handle);
    return zorvan::unexpected(std::string("Failed to parse SVG"));
  }
  const auto width = static_cast<float>(w);
  const auto height = static_cast<float>(h);
  logger()->info("SVG size from tree: {}x{}", width, height);
  auto size = scaled_pixel_size(width, height);
  logger()->info("PNG dimensions after scaling: {}x{}", size.width, size.height);

  constexpr std::uint32_t kMaxSide = 32767;  // cairo's image surface limit
  if (size.width == 0 || size.height == 0 || size.width > kMaxSide || size.height > kMaxSide) {
    g_object_unref(handle);
    return zorvan::unexpected(std::string("Failed to create pixmap"));
  }
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(size.width), static_cast<int>(size.height));
  // cairo returns a surface in an error state rather than null, so the status is what tells.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    return zorvan::unexpected(std::string("Failed to create pixmap"));
  }
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, 2.0, 2.0);
  // In unscaled units; the scale above maps it onto the doubled surface.
  RsvgRectangle viewport{0.0, 0.0, static_cast<double>(width), static_cast<double>(height)};
  gboolean drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
  if (error != nullptr) g_error_free(error);
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!drawn) {
    cairo_surface_destroy(surface);
    return zorvan::unexpected(std::string("Failed to parse SVG"));
  }
  logger()->info("SVG rendered to pixmap successfully");

  // cairo keeps premultiplied native-endian ARGB; PNG wants straight RGBA.
  cairo_surface_flush(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<std::uint8_t> rgba(std::size_t{size.width} * size.height * 4);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    // Rows are found by cairo's stride, which it may choose larger than width × 4. Reading whole
    // 32-bit words makes the shifts below independent of byte order.
    const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + std::size_t{y} * static_cast<std::size_t>(stride));
    for (std::uint32_t x = 0; x < size.width; ++x) {
      std::uint32_t p = row[x];
      std::uint32_t a = p >> 24;
      // Divides the alpha back out, rounding to nearest: c = 64 with a = 128 gives (16320 + 64) /
      // 128 = 128. Alpha 0 has no colour to recover and would divide by zero.
      auto unpremultiply = [a](std::uint32_t c) -> std::uint8_t {
        return a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      };
      auto* out = &rgba[(std::size_t{y} * size.width + x) * 4];
      out[0] = unpremultiply((p >> 16) & 0xff);
      out[1] = unpremultiply((p >> 8) & 0xff);
      out[2] = unpremultiply(p & 0xff);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);

  auto png = encode_png(rgba, size.width, size.height);
  if (!png) return zorvan::unexpected(std::string("Failed to encode PNG"));
  return "data:image/png;base64," + encode_base64(*png);
}

MathResult render_latex(std::string_view latex, bool inline_math, const MathSettings& settings) {
  MathExpression expression{std::string(latex), inline_math};
  return render_one(expression, prepare(expression), settings);
}

// Returns one result per expression, in order. With three expressions of which the second can't be
// batched, the batch is {0, 2}, its first page fills result 0 and its second fills result 2.
std::vector<MathResult> render_latex_all(const std::vector<MathExpression>& expressions,
                                         const MathSettings& settings) {
  std::vector<Prepared> prepared;
  std::vector<bool> batchable;
  prepared.reserve(expressions.size());
  for (const auto& expression : expressions) {
    prepared.push_back(prepare(expression));
    // One expression that fails or runs past its own math would spoil the run for all the others,
    // so it is kept out of the batch.
    batchable.push_back(settings.batch && prepared.back().unconverted.empty() &&
                        prepared.back().self_contained);
  }

  std::vector<std::optional<MathResult>> results(expressions.size());
  std::vector<std::size_t> batch;
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    if (batchable[i]) batch.push_back(i);
  }
  if (batch.size() > 1) {
    std::string text;
    for (auto i : batch) {
      if (!text.empty()) text += '\n';
      text += prepared[i].document;
    }
    auto pages = compile_pages(text, batch.size(), settings);
    if (pages) {
      for (std::size_t k = 0; k < batch.size(); ++k) {
        auto i = batch[k];
        // An expression whose PNG stage fails has its error stored here and is not tried again
        // below.
        results[i] = finish(expressions[i].latex, prepared[i].document, std::move((*pages)[k]));
      }
    } else {
      logger()->debug("Typst batch of {} expressions failed, compiling them one by one: {}",
                      batch.size(), pages.error());
    }
  }
  std::vector<MathResult> out;
  out.reserve(expressions.size());
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    // Fills the gaps: expressions kept out of the batch, a batch of just one, or all of them after
    // a failed batch, so that one bad expression doesn't cost the rest. Each such run has its own
    // time limit.
    if (!results[i]) results[i] = render_one(expressions[i], prepared[i], settings);
    out.push_back(std::move(*results[i]));
  }
  return out;
}

}  // namespace folioview::quillet::latex
