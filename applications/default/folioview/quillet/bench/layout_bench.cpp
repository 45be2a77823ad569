// The first layout of a large document beside bare HarfBuzz shaping of the same runs: what
// line breaking, font choice, bidi and the cache cost on top of shaping.

#include <benchmark/benchmark.h>
#include <hb.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quillet/positioner/positioner.hpp"

// GCC 12 reports copies of the element variant as maybe uninitialised at -O2 (a known
// false positive of std::variant); the copies here are plain vector copies.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

using namespace folioview::quillet;

constexpr std::size_t kDocumentBytes = 2 * 1024 * 1024;

const char* const kWords[] = {
    "the",     "document", "layout",   "of",      "a",        "markdown", "viewer", "draws",
    "text",    "boxes",    "with",     "runs",    "shaped",   "by",       "fonts",  "and",
    "lines",   "broken",   "where",    "words",   "allow",    "it",       "tables", "images",
    "section", "summary",  "quickly",  "measure", "position", "glyph",    "cache",  "émigré",
    "naïve",   "über",     "façade",   "zone",    "bridge",   "harbour",  "river",  "window"};

struct Document {
  std::vector<PositionedElement> elements;
  std::vector<const TextRun*> runs;
  std::size_t bytes = 0;
};

// Headings, paragraphs with bold and code runs, and list items, built from a fixed
// sequence of words until the text reaches two megabytes.
Document make_document() {
  Document doc;
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245U + 12345U;
    return (state >> 16U) & 0x7FFFU;
  };
  auto sentence = [&](std::size_t words) {
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
      s += kWords[next() % std::size(kWords)];
      s += i + 1 == words ? ". " : " ";
    }
    return s;
  };
  std::size_t n = 0;
  while (doc.bytes < kDocumentBytes) {
    std::vector<TextRun> runs;
    TextRun plain;
    plain.text = sentence(8 + next() % 30);
    runs.push_back(plain);
    TextBox box;
    if (n % 10 == 0) {
      runs[0].bold = true;
      box = TextBox::make(std::move(runs), 1.0F);
      box.font_size = 14.0F * 1.6F;
    } else {
      TextRun bold;
      bold.text = sentence(3);
      bold.bold = true;
      runs.push_back(bold);
      TextRun code;
      code.text = "code_" + std::to_string(n) + " ";
      code.family = FontFamily::monospace();
      runs.push_back(code);
      plain.text = sentence(20 + next() % 60);
      runs.push_back(plain);
      box = TextBox::make(std::move(runs), 1.0F);
      box.indent = n % 3 == 0 ? 20.0F : 0.0F;
    }
    for (const auto& run : box.texts) {
      doc.bytes += run.text.size();
    }
    doc.elements.emplace_back(std::move(box));
    doc.elements.emplace_back(Spacer{5.0F, false});
    ++n;
  }
  for (const auto& e : doc.elements) {
    if (const auto* box = std::get_if<TextBox>(&e.element)) {
      for (const auto& run : box->texts) {
        doc.runs.push_back(&run);
      }
    }
  }
  return doc;
}

const Document& document() {
  static const Document doc = make_document();
  return doc;
}

void BM_FirstReposition(benchmark::State& state) {
  const Document& doc = document();
  TextSystem text = TextSystem::create();
  std::vector<PositionedElement> elements = doc.elements;
  {
    // Fonts are opened once per process: open them before the clock runs, with a few
    // boxes of every style of the document.
    std::vector<PositionedElement> sample(elements.begin(), elements.begin() + 40);
    Positioner warm(1200, 800, 1.0F, std::numeric_limits<float>::max());
    if (!warm.reposition(text, sample, 1.0F)) {
      state.SkipWithError("warm-up failed");
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    // A cold cache: every box is laid out again.
    text.cache = std::make_shared<Locked<TextCache>>();
    Positioner positioner(1200, 800, 1.0F, std::numeric_limits<float>::max());
    state.ResumeTiming();
    auto result = positioner.reposition(text, elements, 1.0F);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(positioner.reserved_height());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.bytes));
}
BENCHMARK(BM_FirstReposition)->Unit(benchmark::kMillisecond)->UseRealTime();

hb_font_t* open_font(const char* path, float size) {
  hb_blob_t* blob = hb_blob_create_from_file(path);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  const int scale = static_cast<int>(size * 64.0F);
  hb_font_set_scale(font, scale, scale);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return font;
}

// Each run shaped once with its face, nothing else.
void BM_PlainShape(benchmark::State& state) {
  const Document& doc = document();
  const char* dir = "/usr/share/fonts/truetype/dejavu/";
  hb_font_t* regular = open_font((std::string(dir) + "DejaVuSans.ttf").c_str(), 14.0F);
  hb_font_t* bold = open_font((std::string(dir) + "DejaVuSans-Bold.ttf").c_str(), 14.0F);
  hb_font_t* heading = open_font((std::string(dir) + "DejaVuSans-Bold.ttf").c_str(), 14.0F * 1.6F);
  hb_font_t* mono = open_font((std::string(dir) + "DejaVuSansMono.ttf").c_str(), 14.0F);
  hb_buffer_t* buffer = hb_buffer_create();
  for (auto _ : state) {
    std::size_t glyphs = 0;
    for (const auto& e : doc.elements) {
      const auto* box = std::get_if<TextBox>(&e.element);
      if (box == nullptr) {
        continue;
      }
      for (const auto& run : box->texts) {
        hb_font_t* font = run.family.kind == FontFamily::Kind::Monospace ? mono
                          : box->font_size > 14.0F                        ? heading
                          : run.bold                                      ? bold
                                                                          : regular;
        hb_buffer_clear_contents(buffer);
        hb_buffer_add_utf8(buffer, run.text.data(), static_cast<int>(run.text.size()), 0,
                           static_cast<int>(run.text.size()));
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(font, buffer, nullptr, 0);
        glyphs += hb_buffer_get_length(buffer);
      }
    }
    benchmark::DoNotOptimize(glyphs);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.bytes));
  hb_buffer_destroy(buffer);
  for (hb_font_t* font : {regular, bold, heading, mono}) {
    hb_font_destroy(font);
  }
}
BENCHMARK(BM_PlainShape)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
