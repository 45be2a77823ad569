// A frame of a long document at 1280 × 800, scrolled 40 px a frame: drawn straight into
// the shared surface, read back through `redraw`, and beside them one plain copy of a
// frame's bytes.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu_surface/gpu_surface_allocator.hpp"
#include "quillet/renderer/renderer.hpp"
#include "zorvan/common/logging.hpp"

namespace folioview::quillet {
namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 800;
constexpr float kStep = 40.0f;

// lavapipe, unless the caller chose a driver; warnings only, unless SPDLOG_LEVEL says more.
const bool kSetUp = [] {
    ::setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    ::setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    // Static initialisation runs this before main, so driver choice and log level are in place
    // before the first renderer is created.
    zorvan::log::init("warn");
    return true;
}();

TextRun run(std::string text, const Theme& theme) {
    TextRun r;
    r.text = std::move(text);
    r.default_color = rgba_from_rgb24(theme.text_color, false);
    return r;
}

// About 600 blocks: headings, paragraphs, code blocks and quotes.
std::vector<PositionedElement> long_document(const Theme& theme) {
    const std::string words =
        "The renderer draws every visible block of the document in one pass: backgrounds, "
        "selection and image backdrops as shapes, then the pictures, then the text from the "
        "glyph atlas. Scrolling moves the view forty pixels a frame. ";
    std::vector<PositionedElement> elements;
    // Room for 600 blocks and the 600 spacers after them, so the vector does not reallocate while
    // it fills.
    elements.reserve(1200);
    for (int i = 0; i < 600; ++i) {
        // Each paragraph gets up to 89 extra bytes of the same text, so neighbours differ in
        // content and their layouts are not copies of one another.
        TextBox box = TextBox::make(
            {run(words + words.substr(0, static_cast<std::size_t>(i % 90)), theme)}, 1.0f);
        // The first matching test wins: block 36 divides by 12 and 9 and becomes a heading, block
        // 63 divides by 9 and 7 and becomes code. Headings and code replace the paragraph built
        // above; a quote keeps it and adds nesting and indent.
        if (i % 12 == 0) {
            box = TextBox::make({run("Section heading number " + std::to_string(i / 12), theme)},
                                1.0f);
            box.font_size = 24;
            box.texts[0].bold = true;
        } else if (i % 9 == 0) {
            box = TextBox::make(
                {run("for (int i = 0; i < n; ++i) {\n    total += values[i];\n}\n", theme)}, 1.0f);
            box.texts[0].family = FontFamily::monospace();
            box.is_code_block = true;
        } else if (i % 7 == 0) {
            box.quote_nesting = 1;
            box.indent = 20;
        }
        // Built in place: no element is moved as a whole.
        elements.emplace_back().element.emplace<TextBox>(std::move(box));
        elements.emplace_back().element.emplace<Spacer>(Spacer{5.0f, false});
    }
    return elements;
}

// A null renderer means that set-up failed, whether in creation or in layout; callers test it
// before using anything else here.
struct Scene {
    std::unique_ptr<Renderer> renderer;
    std::vector<PositionedElement> elements;
    float document_height = 0;

    Scene() {
        auto made = Renderer::create(kWidth, kHeight, 1.0f);
        if (!made) return;
        renderer = std::move(*made);
        renderer->set_theme(Theme::dark_default());
        // The theme is set first because the runs take their colour from it. Layout then has to
        // precede reserved_height, which scroll() uses as the document's end.
        elements = long_document(renderer->theme());
        if (!renderer->positioner().reposition(renderer->text_system(), elements, 1.0f))
            renderer.reset();
        if (renderer) document_height = renderer->positioner().reserved_height();
    }
    // Wraps to the top once the view's lower edge passes the document's end: at height 2000, an
    // offset of 1200 is kept (1200 + 800 is not greater), and the next step to 1240 becomes 0. A
    // document shorter than the view stays at 0.
    void scroll() {
        renderer->scroll_y += kStep;
        if (renderer->scroll_y + static_cast<float>(kHeight) > document_height)
            renderer->scroll_y = 0;
    }
};

// Per-frame times: the benchmark's own figure is the mean; the median is reported beside it,
// and the glyphs a frame drew, which set most of a frame's cost.
class FrameTimes {
  public:
    void add(std::chrono::steady_clock::duration d, std::size_t glyphs) {
        times_.push_back(std::chrono::duration<double, std::milli>(d).count());
        glyphs_ += glyphs;
    }
    void report(benchmark::State& state) {
        // A loop that broke off on its first frame leaves no samples; returning here avoids
        // reading an empty vector and dividing by zero.
        if (times_.empty()) return;
        std::sort(times_.begin(), times_.end());
        // Sorting in place loses the frame order, which nothing here needs. With 10 frames the
        // median is the sixth fastest (index 5) and p90 the slowest (index 9); both indices stay
        // below the size.
        state.counters["median_ms"] = times_[times_.size() / 2];
        state.counters["p90_ms"] = times_[times_.size() * 9 / 10];
        state.counters["glyphs"] =
            static_cast<double>(glyphs_) / static_cast<double>(times_.size());
    }

  private:
    std::vector<double> times_;
    std::size_t glyphs_ = 0;
};

void BM_RenderToIosurface(benchmark::State& state) {
    Scene scene;
    if (!scene.renderer) {
        state.SkipWithError("no renderer");
        return;
    }
    zorvan::framework::GpuSurfaceAllocator allocator;
    // Three surfaces, used in turn. The renderer is handed an empty ring at the end of the
    // function, before the allocator is destroyed.
    if (!allocator.allocate_ring(kWidth, kHeight, 3)) {
        state.SkipWithError("no surface ring");
        return;
    }
    std::vector<ZorvanIOSurfaceRef> refs;
    for (const auto& surface : allocator.surfaces()) refs.push_back(surface.surface);
    if (!scene.renderer->init_iosurface_ring(refs)) {
        state.SkipWithError("no ring textures");
        return;
    }
    Selection selection;
    FrameTimes times;
    std::size_t index = 0;
    for (auto _ : state) {
        // The clock covers the scroll step, the texture lookup and the draw; the bookkeeping after
        // elapsed is taken stays outside.
        auto started = std::chrono::steady_clock::now();
        scene.scroll();
        RingTexture* texture = scene.renderer->iosurface_texture(index);
        auto done = scene.renderer->render_to_iosurface(*texture, scene.elements, selection);
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        auto elapsed = std::chrono::steady_clock::now() - started;
        // UseManualTime on the registration makes the library report this duration; FrameTimes
        // gets the same one, because a median needs each frame.
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.add(elapsed, scene.renderer->glyph_quads());
        index = (index + 1) % refs.size();
    }
    times.report(state);
    state.SetLabel(scene.renderer->iosurface_texture(0)->mode() == RingTexture::Mode::Direct
                       ? "in place"
                       : "copied in");
    (void)scene.renderer->init_iosurface_ring({});
}
BENCHMARK(BM_RenderToIosurface)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The GPU path's floor: a frame of the empty document (clear and hand-over only).
void BM_RenderToIosurfaceEmpty(benchmark::State& state) {
    auto made = Renderer::create(kWidth, kHeight, 1.0f);
    if (!made) {
        state.SkipWithError("no renderer");
        return;
    }
    Renderer& renderer = **made;
    zorvan::framework::GpuSurfaceAllocator allocator;
    if (!allocator.allocate_ring(kWidth, kHeight, 3)) {
        state.SkipWithError("no surface ring");
        return;
    }
    std::vector<ZorvanIOSurfaceRef> refs;
    for (const auto& surface : allocator.surfaces()) refs.push_back(surface.surface);
    if (!renderer.init_iosurface_ring(refs)) {
        state.SkipWithError("no ring textures");
        return;
    }
    Selection selection;
    const std::vector<PositionedElement> nothing;
    std::size_t index = 0;
    for (auto _ : state) {
        auto done =
            renderer.render_to_iosurface(*renderer.iosurface_texture(index), nothing, selection);
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        index = (index + 1) % refs.size();
    }
    (void)renderer.init_iosurface_ring({});
}
// Wall time, because the calling thread's CPU time would leave out time spent waiting for the
// driver.
BENCHMARK(BM_RenderToIosurfaceEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes the same scene and scroll steps as BM_RenderToIosurface but returns the pixels to the
// caller, so the two medians set the read-back against the shared surface.
void BM_Redraw(benchmark::State& state) {
    Scene scene;
    if (!scene.renderer) {
        state.SkipWithError("no renderer");
        return;
    }
    Selection selection;
    FrameTimes times;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        scene.scroll();
        auto pixels = scene.renderer->redraw(scene.elements, selection);
        if (!pixels) {
            state.SkipWithError(pixels.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(pixels->data());
        auto elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.add(elapsed, scene.renderer->glyph_quads());
    }
    times.report(state);
}
BENCHMARK(BM_Redraw)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The floor: one copy of a whole BGRA frame into a shared surface.
void BM_MemcpyFrame(benchmark::State& state) {
    zorvan::framework::GpuSurfaceAllocator allocator;
    if (!allocator.allocate_ring(kWidth, kHeight, 1)) {
        state.SkipWithError("no surface");
        return;
    }
    const auto& surface = allocator.surfaces().front();
    // 1280 × 800 × 4 = 4096000 bytes, with the first factor widened so the product is computed in
    // size_t. Filling the frame before the loop touches its pages, so first-use page faults on the
    // source stay out of the time.
    std::vector<std::uint8_t> frame(std::size_t{kWidth} * kHeight * 4, 0x5A);
    for (auto _ : state) {
        std::memcpy(surface.base_address, frame.data(), frame.size());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the copy as a dead
        // store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace folioview::quillet
