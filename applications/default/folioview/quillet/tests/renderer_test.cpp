// The renderer on lavapipe: frames are read back (or read from the shared surfaces) and
// checked pixel by pixel.
#include "quillet/renderer/renderer.hpp"

#include <dlfcn.h>
#include <lz4frame.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "gpu_surface/gpu_surface_allocator.hpp"
#include "quillet/tests/test_fonts.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview::quillet {
namespace {

// Registered for the whole program, because the fonts and driver variables must be in place before
// any suite creates a renderer. googletest runs this SetUp before the first SetUpTestSuite.
class RendererEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Fixed fonts before the first renderer makes its font system.
        test::use_test_fonts();
        // Every frame is drawn by lavapipe, whatever other drivers the machine has.
        ::setenv("VK_ICD_FILENAMES", QUILLET_LAVAPIPE_ICD, 1);
        ::setenv("VK_DRIVER_FILES", QUILLET_LAVAPIPE_ICD, 1);
        // The loader unloads the driver with the last instance, and LeakSanitizer would
        // then report the driver's process-long caches (kept in its globals) as leaks.
        // Kept mapped, as in a program that renders until it exits, they stay reachable.
        driver_ = ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    }

  private:
    // The handle is only kept, not closed, as the library is to stay mapped until the process
    // ends.
    void* driver_ = nullptr;
};
// Registration happens during static initialisation, before the tests are run. googletest owns the
// object from then on, so nothing here may delete it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RendererEnvironment);

// The members stand in the byte order of the frame in memory, so four bytes can be copied straight
// in.
struct Bgra {
    std::uint8_t b, g, r, a;
    bool operator==(const Bgra&) const = default;
};

// Splits 0xRRGGBB and makes it opaque: 0x182F4F gives b = 79, g = 47, r = 24, a = 255.
Bgra bgra_of(std::uint32_t rgb) {
    return {static_cast<std::uint8_t>(rgb & 0xFF), static_cast<std::uint8_t>((rgb >> 8) & 0xFF),
            static_cast<std::uint8_t>((rgb >> 16) & 0xFF), 0xFF};
}

// Compares channel by channel, bounds included. The bytes are promoted to int before the
// subtraction, so a negative difference is not wrapped around.
bool near(Bgra a, Bgra b, int tolerance = 1) {
    return std::abs(a.b - b.b) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.r - b.r) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

// A frame read back with tightly packed rows, width × 4 bytes each and no padding between them. A
// failed redraw gives an empty one with width and height 0, in which count() finds nothing.
struct Frame {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width;
    std::uint32_t height;

    // Does no range check: x must be below width and y below height. The cast keeps the offset
    // from being computed in 32 bits.
    Bgra at(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    // Pixels within a rectangle that match a colour.
    std::size_t count(Bgra color, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                      std::uint32_t y1, int tolerance = 1) const {
        // x1 and y1 are exclusive and clipped to the frame, so a rectangle may reach past the
        // right or bottom edge.
        std::size_t n = 0;
        for (std::uint32_t y = y0; y < std::min(y1, height); ++y) {
            for (std::uint32_t x = x0; x < std::min(x1, width); ++x)
                n += near(at(x, y), color, tolerance) ? 1u : 0u;
        }
        return n;
    }
    std::size_t count(Bgra color) const { return count(color, 0, 0, width, height); }
};

// The theme must stay above the colours derived from it, since constants in one file are
// initialised from top to bottom. The renderers are given this same theme, so the expected colours
// follow any change to it.
const Theme kTheme = Theme::dark_default();
const Bgra kClear = bgra_of(kTheme.background_color);
const Bgra kText = bgra_of(kTheme.text_color);
const Bgra kCodeBlock = bgra_of(kTheme.code_block_color);
const Bgra kBackdrop = bgra_of(0x182F4F);
// 0.3, 0.5, 0.8 in bytes.
const Bgra kSelection{204, 128, 77, 0xFF};

// The colour is set on the run itself, so that glyph pixels can be compared with kText.
TextRun run(std::string text) {
    TextRun r;
    r.text = std::move(text);
    r.default_color = rgba_from_rgb24(kTheme.text_color, false);
    return r;
}

// Sets the bounds by hand instead of running the positioner, which lets a test choose exact
// pixels. The renderer refuses elements that have no bounds.
PositionedElement positioned(Element element, Rect bounds) {
    PositionedElement p(std::move(element));
    p.bounds = bounds;
    return p;
}

PositionedElement text_box(std::string text, Rect bounds, float font_size = 14.0f) {
    TextBox box = TextBox::make({run(std::move(text))}, 1.0f);
    box.font_size = font_size;
    return positioned(std::move(box), bounds);
}

// Builds what a finished image load would store: RGBA pixels packed as an LZ4 frame, along with
// their dimensions. The colour is given as RGBA, whereas frames are read as BGRA.
ImageData solid_image(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < raw.size(); i += 4) std::memcpy(raw.data() + i, rgba.data(), 4);
    // The buffer is sized for the worst case first, then cut to the bytes actually written, so no
    // unused tail follows the LZ4 frame.
    std::vector<std::uint8_t> blob(LZ4F_compressFrameBound(raw.size(), nullptr));
    std::size_t n = LZ4F_compressFrame(blob.data(), blob.size(), raw.data(), raw.size(), nullptr);
    blob.resize(n);
    return ImageData{std::move(blob), {w, h}, true};
}

// Passing no data leaves the image in its loading state, which draws a plain backdrop. Many tests
// use that as a simple coloured rectangle.
PositionedElement image_element(std::optional<ImageData> data, Rect bounds) {
    Image image;
    if (data) image.data->store(std::move(*data));
    return positioned(std::move(image), bounds);
}

// One renderer serves the whole suite, so a test must not rely on what an earlier one left in it.
// SetUp restores size, scroll and zoom; a test may therefore change those three freely.
class RendererTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto made = Renderer::create(320, 200, 1.0f);
        ASSERT_TRUE(made) << made.error();
        // Taken out of its owner into a static pointer so that TearDownTestSuite decides when it
        // is destroyed, rather than static destruction at exit. If creation fails the pointer
        // stays null and SetUp stops each test.
        renderer_ = std::move(*made).release();
        renderer_->set_theme(kTheme);
    }
    static void TearDownTestSuite() {
        delete renderer_;
        renderer_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(renderer_, nullptr);
        // Resizes only when the test before left another size behind.
        if (renderer_->width() != 320 || renderer_->height() != 200) renderer_->resize(320, 200);
        renderer_->scroll_y = 0;
        renderer_->zoom = 1;
    }

    Frame draw(const std::vector<PositionedElement>& elements) {
        Selection none;
        return draw(elements, none);
    }
    // The selection is not const because redraw writes the selected text into it.
    Frame draw(const std::vector<PositionedElement>& elements, Selection& selection) {
        auto pixels = renderer_->redraw(elements, selection);
        EXPECT_TRUE(pixels) << (pixels ? "" : pixels.error());
        // The failure is already recorded, so the caller goes on with an empty frame instead of
        // reading a missing result.
        if (!pixels) return {{}, 0, 0};
        EXPECT_EQ(pixels->size(), std::size_t{renderer_->width()} * renderer_->height() * 4);
        return {std::move(*pixels), renderer_->width(), renderer_->height()};
    }

    static Renderer* renderer_;
};
Renderer* RendererTest::renderer_ = nullptr;

TEST_F(RendererTest, AnEmptyListGivesTheClearColour) {
    Frame frame = draw({});
    // Tolerance 0: each of the 64,000 pixels must be the clear colour exactly.
    EXPECT_EQ(frame.count(kClear, 0, 0, frame.width, frame.height, 0),
              std::size_t{frame.width} * frame.height);
    EXPECT_EQ(frame.at(0, 0), kClear);
}

TEST_F(RendererTest, UnpositionedElementFailsTheFrame) {
    std::vector<PositionedElement> elements;
    // The element is added without bounds. redraw is called directly because draw() would count
    // the expected error as a failure.
    elements.emplace_back(Spacer{5, true});
    Selection selection;
    auto result = renderer_->redraw(elements, selection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Element not positioned");
}

TEST_F(RendererTest, TextIsDrawnInTheThemeColourInsideItsBox) {
    std::vector<PositionedElement> elements;
    elements.push_back(text_box("Hello world", {40, 60, 200, 21}));
    Frame frame = draw(elements);
    // Tolerance 2 counts only pixels the glyphs cover almost fully. The checks outside the box use
    // 40, so that partly blended text pixels would be noticed there too.
    std::size_t inside = frame.count(kText, 40, 60, 240, 90, 2);
    EXPECT_GT(inside, 30u);
    // No text colour anywhere else.
    EXPECT_EQ(frame.count(kText, 0, 0, frame.width, 55, 40), 0u);
    EXPECT_EQ(frame.count(kText, 0, 95, frame.width, frame.height, 40), 0u);
}

TEST_F(RendererTest, CodeBlocksAndQuotesGetTheirBackground) {
    struct Case {
        const char* name;
        bool code;
        std::uint32_t x_check;  // a point inside the background but outside the glyphs
    };
    // The box ends at x = 240, so 290 shows that a code block's background runs on past its
    // bounds. For the quote, 30 lies in the 20 px strip to the left of the text.
    for (const Case& c : {Case{"code block", true, 290}, Case{"quote", false, 30}}) {
        SCOPED_TRACE(c.name);
        TextBox box = TextBox::make({run("let x = 1;")}, 1.0f);
        if (c.code) {
            box.is_code_block = true;
        } else {
            box.quote_nesting = 1;
        }
        std::vector<PositionedElement> elements;
        elements.push_back(positioned(std::move(box), {40, 60, 200, 21}));
        Frame frame = draw(elements);
        // The background reaches 20 px left of the text and 5 px above the box.
        EXPECT_EQ(frame.at(c.x_check, 70), kCodeBlock);
        // The box starts at y = 60 and the background at 55, so 57 is inside it and 50 is still
        // clear.
        EXPECT_EQ(frame.at(40, 57), kCodeBlock);
        EXPECT_EQ(frame.at(40, 50), kClear);
        EXPECT_GT(frame.count(kText, 40, 60, 240, 90, 2), 20u);
    }
    // A quote's background hugs its glyphs: it ends about 20 px after the text.
    TextBox quote = TextBox::make({run("short")}, 1.0f);
    quote.quote_nesting = 1;
    std::vector<PositionedElement> elements;
    elements.push_back(positioned(std::move(quote), {40, 60, 200, 21}));
    Frame frame = draw(elements);
    // At this x of 300 the quote must have ended, even though its box is as wide as the code
    // block's, whose background was still there at 290.
    EXPECT_EQ(frame.at(300, 70), kClear);
}

// On a code block the selection and the background cover the same pixels. If the background ended
// up on top, no selection colour would be left to count.
TEST_F(RendererTest, TheSelectionIsDrawnAndStaysVisibleOnCodeBlocks) {
    for (bool code : {false, true}) {
        SCOPED_TRACE(code ? "code block" : "paragraph");
        TextBox box = TextBox::make({run("select these words")}, 1.0f);
        box.is_code_block = code;
        std::vector<PositionedElement> elements;
        elements.push_back(positioned(std::move(box), {40, 60, 240, 21}));
        Selection selection;
        // The drag goes from left to right within the box's only line, which spans y from 60 to
        // 81.
        selection.state = selection_state::Drag{{40, 65}, {200, 75}};
        Frame frame = draw(elements, selection);
        EXPECT_GT(frame.count(kSelection, 40, 60, 280, 82, 2), 200u);
        // The same redraw that paints the highlight also collects the selected words.
        EXPECT_NE(selection.text.find("select"), std::string::npos) << selection.text;
    }
}

TEST_F(RendererTest, UnderlineAndStrikethroughAreDrawn) {
    // Takes the largest number of text-coloured pixels found in any single pixel row. Glyphs fill
    // a row only in part, while a decoration fills it along the whole run, so the maximum jumps
    // when a line is drawn.
    auto widest_text_row = [](const Frame& frame) {
        std::size_t best = 0;
        for (std::uint32_t y = 55; y < 95; ++y)
            best = std::max(best, frame.count(kText, 40, y, 300, y + 1, 2));
        return best;
    };
    TextRun plain = run("decorated text here");
    std::vector<PositionedElement> elements;
    elements.push_back(positioned(TextBox::make({plain}, 1.0f), {40, 60, 260, 21}));
    // The undecorated text gives the baseline, so the check does not depend on how wide the font
    // draws these words.
    const std::size_t without = widest_text_row(draw(elements));
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "underline" : "strikethrough");
        TextRun decorated = plain;
        decorated.underline = kind == 0;
        decorated.strikethrough = kind == 1;
        elements.clear();
        elements.push_back(positioned(TextBox::make({decorated}, 1.0f), {40, 60, 260, 21}));
        // A line in the text's colour runs under (or through) the whole run.
        EXPECT_GT(widest_text_row(draw(elements)), without + 60);
    }
}

TEST_F(RendererTest, TaskItemsShowTheirCheckBoxInTheGutter) {
    // The text starts at x = 60, so any ink between 10 and 58 belongs to the check box. The wide
    // tolerance of 60 also counts its softened edges.
    auto gutter_ink = [](const Frame& frame) { return frame.count(kText, 10, 55, 58, 90, 60); };
    std::vector<Frame> frames;
    // The order matters below: frame 0 has no check box, frame 1 an empty one and frame 2 a ticked
    // one.
    for (std::optional<bool> checkbox :
         {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
        TextBox box = TextBox::make({run("task")}, 1.0f);
        box.checkbox = checkbox;
        std::vector<PositionedElement> elements;
        elements.push_back(positioned(std::move(box), {60, 60, 200, 21}));
        frames.push_back(draw(elements));
    }
    EXPECT_EQ(gutter_ink(frames[0]), 0u);
    EXPECT_GT(gutter_ink(frames[1]), 20u);
    EXPECT_GT(gutter_ink(frames[2]), gutter_ink(frames[1]));  // the tick fills more of the box
    // The text itself stays where it was.
    for (std::uint32_t y = 55; y < 90; ++y) {
        // ASSERT stops at the first differing pixel; otherwise a shifted text could report
        // thousands of them.
        for (std::uint32_t x = 60; x < 260; ++x)
            ASSERT_EQ(frames[0].at(x, y), frames[2].at(x, y)) << x << "," << y;
    }
}

TEST_F(RendererTest, AnImageShowsItsColourWithTheBackdropAtItsRoundedCorners) {
    std::vector<PositionedElement> elements;
    // The picture covers 40 to 140 across and 40 to 120 down. Its RGBA colour (200, 40, 90) is
    // read back as BGRA (90, 40, 200).
    elements.push_back(image_element(solid_image(16, 16, {200, 40, 90, 255}), {40, 40, 100, 80}));
    Frame frame = draw(elements);
    // The file's bytes come out unchanged: no sRGB decoding on the way.
    EXPECT_EQ(frame.at(90, 80), (Bgra{90, 40, 200, 255}));
    // One or two pixels inside a corner the rounding has already cut the picture away, so the
    // backdrop shows through.
    EXPECT_EQ(frame.at(41, 41), kBackdrop);
    EXPECT_EQ(frame.at(138, 118), kBackdrop);
    // The backdrop reaches 6 px beyond the picture on both sides.
    EXPECT_EQ(frame.at(36, 80), kBackdrop);
    EXPECT_EQ(frame.at(144, 80), kBackdrop);
    EXPECT_EQ(frame.at(30, 80), kClear);
    const auto& image = std::get<Image>(elements[0].element);
    // redraw takes the elements as const and still fills the image's render cache; that is how the
    // upload can be seen here.
    ASSERT_TRUE(image.render_cache);
    EXPECT_TRUE(image.render_cache->uploaded);
}

TEST_F(RendererTest, AnImageStillLoadingDrawsOnlyItsBackdrop) {
    std::vector<PositionedElement> elements;
    elements.push_back(image_element(std::nullopt, {40, 40, 100, 80}));
    Frame frame = draw(elements);
    EXPECT_EQ(frame.at(90, 80), kBackdrop);
    // Without data there is nothing to upload, so no cache is made.
    EXPECT_FALSE(std::get<Image>(elements[0].element).render_cache);
}

// Frames come many times a second: an image that cannot be drawn is logged once while it
// loads at one size, and once when its load has ended without a picture, with the reason.
TEST_F(RendererTest, AnImageWithoutAPictureIsLoggedOnceNotEveryFrame) {
    zorvan::testing::LogCapture log("folioview::quillet::renderer");
    std::vector<PositionedElement> elements;
    // A width and height of 0 make both images undrawable. The first is still loading and the
    // second has failed, so they differ only in the reason that is logged.
    elements.push_back(image_element(std::nullopt, {40, 40, 0, 0}));
    elements.push_back(image_element(std::nullopt, {40, 60, 0, 0}));
    auto& loading = std::get<Image>(elements[0].element);
    std::get<Image>(elements[1].element).data->fail("http://127.0.0.1:1/b.png: refused");
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) draw(elements);
    };
    auto skipped = [&] { return log.texts(spdlog::level::warn, "Skipping image"); };
    const std::string kInvalid = "Skipping image with invalid size: ";
    // 120 frames with two such images are 240 chances to log, yet exactly two messages are
    // expected.
    frames(120);
    EXPECT_EQ(skipped(),
              (std::vector<std::string>{
                  kInvalid + "(0, 0)",
                  kInvalid + "(0, 0); its load failed: http://127.0.0.1:1/b.png: refused"}));
    // Another size is logged once more; a size that is no number is the same size next time.
    elements[0].bounds->height = std::nanf("");
    // NaN does not equal itself, so a plain comparison with the remembered size would see a new
    // size on each of these 60 frames.
    frames(60);
    // The end of the load is news even at an unchanged size, so one more message follows, now with
    // the reason. The second image has not changed and stays silent.
    loading.data->fail("http://127.0.0.1:1/a.png: refused");
    frames(60);
    EXPECT_EQ(skipped(),
              (std::vector<std::string>{
                  kInvalid + "(0, 0)",
                  kInvalid + "(0, 0); its load failed: http://127.0.0.1:1/b.png: refused",
                  kInvalid + "(0, nan)",
                  kInvalid + "(0, nan); its load failed: http://127.0.0.1:1/a.png: refused"}));
}

// A picture the device cannot hold is refused on every frame: what is logged about it is
// logged once, and once more when the slot holds another such picture.
TEST_F(RendererTest, APictureTheDeviceCannotHoldIsLoggedOnceNotEveryFrame) {
    // Two loggers are captured because each refusal makes two messages: the reason, then the
    // renderer's note that the image got no bind group.
    zorvan::testing::LogCapture log(
        std::vector<std::string>{"folioview::quillet::renderer", "folioview::quillet::image"});
    // The limit is asked of the device, so the sizes are one too large whatever driver runs the
    // test.
    const std::uint32_t limit = renderer_->max_texture_size();
    std::vector<PositionedElement> elements;
    // The blobs are empty: these pictures are refused for their dimensions, one for being too wide
    // and the other for having no width.
    elements.push_back(image_element(ImageData{{}, {limit + 1, 4}, true}, {40, 40, 50, 50}));
    elements.push_back(image_element(ImageData{{}, {0, 4}, true}, {40, 100, 50, 50}));
    auto& wide = std::get<Image>(elements[0].element);
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) draw(elements);
    };
    const std::string kFailed = "Failed to create bind group for image";
    auto exceeds = [&](std::uint32_t w, std::uint32_t h) {
        return "Image dimensions (" + std::to_string(w) + ", " + std::to_string(h) +
               ") exceed the device's texture limit " + std::to_string(limit) + "; image skipped";
    };
    frames(120);
    EXPECT_EQ(log.texts(spdlog::level::warn),
              (std::vector<std::string>{exceeds(limit + 1, 4), kFailed, "Invalid buffer dimensions",
                                        kFailed}));
    // Now the height is too large instead of the width. A new picture in the same slot is reported
    // afresh, which adds two messages; the zero-width one adds none.
    wide.data->store(ImageData{{}, {4, limit + 1}, true});
    frames(60);
    EXPECT_EQ(log.texts(spdlog::level::warn),
              (std::vector<std::string>{exceeds(limit + 1, 4), kFailed, "Invalid buffer dimensions",
                                        kFailed, exceeds(4, limit + 1), kFailed}));
    // A picture it can hold is drawn again.
    wide.data->store(solid_image(2, 2, {1, 2, 3, 255}));
    // After a good picture arrives the count of messages stays at six, and no error is logged.
    frames(2);
    EXPECT_TRUE(wide.render_cache);
    EXPECT_EQ(log.texts(spdlog::level::warn).size(), 6u);
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
}

TEST_F(RendererTest, ElementsOutsideTheViewAreSkipped) {
    std::vector<PositionedElement> elements;
    // Bottom exactly at the top of the view, then top exactly at its bottom.
    elements.push_back(image_element(std::nullopt, {40, 100, 100, 50}));
    elements.push_back(image_element(std::nullopt, {40, 350, 100, 50}));
    // The view now covers y from 150 to 350. One image ends at 150 and the other begins at 350, so
    // both only touch it.
    renderer_->scroll_y = 150;
    Frame frame = draw(elements);
    EXPECT_EQ(frame.count(kBackdrop), 0u);
    // No geometry is recorded at all, so the elements are skipped before drawing and not merely
    // clipped away.
    EXPECT_TRUE(renderer_->geometry().empty());
}

// 4,000 × 20 = 80,000 vertices do not fit in one batch of 65,535. Indices in a later batch must
// count from that batch's own start, or its shapes would land in the wrong place.
TEST_F(RendererTest, MoreThan65535VerticesGoOnInNewBatches) {
    std::vector<PositionedElement> elements;
    // 4,000 small image backdrops of 20 vertices each; the last row sits apart.
    for (int i = 0; i < 4000; ++i) {
        // The grid has 30 columns. The first 3,970 images share ten rows between y = 0 and 96; the
        // last 30 fill every column once at y = 180.
        float x = static_cast<float>(i % 30) * 10 + 8;
        float y = i < 3970 ? static_cast<float>(i / 30 % 10) * 10 : 180.0f;
        elements.push_back(image_element(std::nullopt, {x, y, 4, 6}));
    }
    Frame frame = draw(elements);
    EXPECT_GT(renderer_->geometry().vertex_count(), Geometry::kMaxBatchVertices);
    EXPECT_GE(renderer_->geometry().batches().size(), 2u);
    // The backdrops at x = 8 and x = 298 belong to images 3990 and 3989, whose vertices come after
    // the 79,000th. They can only show if a later batch is drawn correctly.
    EXPECT_EQ(frame.at(10, 183), kBackdrop);
    EXPECT_EQ(frame.at(300, 183), kBackdrop);
    EXPECT_EQ(frame.at(10, 140), kClear);
}

TEST_F(RendererTest, RowPitchIsRemovedFromTheReadBack) {
    // 100 px rows are padded where the frame is read (the linear target or, without one, the
    // read-back buffer's 512 bytes); 64 px rows need none.
    for (std::uint32_t width : {100u, 64u}) {
        SCOPED_TRACE(width);
        // SetUp puts the size back for the next test.
        renderer_->resize(width, 30);
        std::vector<PositionedElement> elements;
        // The image covers 80 to 94 in the 100 px frame, and its backdrop reaches 6 px further,
        // exactly to the right edge. If padding were left between the rows, each row would be
        // shifted further than the last and the edge pixel would miss it.
        elements.push_back(
            image_element(std::nullopt, {static_cast<float>(width) - 20, 10, 14, 10}));
        Frame frame = draw(elements);
        ASSERT_EQ(frame.pixels.size(), std::size_t{width} * 30 * 4);
        EXPECT_EQ(frame.at(width - 1, 15), kBackdrop);
        EXPECT_EQ(frame.at(width - 1, 25), kClear);
        EXPECT_EQ(frame.at(0, 15), kClear);
        EXPECT_EQ(frame.at(width / 2, 29), kClear);
    }
}

// A separate renderer is used, as its tiny atlas must fill up and its counters must start at zero.
// The three frames force the three answers in turn: grow up to 128, evict glyphs the current frame
// does not use, and leave out what still finds no room.
TEST_F(RendererTest, AFullGlyphAtlasGrowsOrEvictsAndTheFrameGoesOn) {
    RendererOptions options;
    options.atlas_initial_size = 64;
    options.atlas_max_size = 128;
    auto made = Renderer::create(320, 200, 1.0f, options);
    ASSERT_TRUE(made) << made.error();
    // The reference is valid only while `made` lives, since that keeps the renderer.
    Renderer& small = **made;
    small.set_theme(kTheme);
    auto frame_of = [&](const std::string& text, float size) {
        std::vector<PositionedElement> elements;
        elements.push_back(text_box(text, {10, 10, 300, 180}, size));
        // Goes to the small renderer directly, because draw() always uses the shared one.
        Selection none;
        auto pixels = small.redraw(elements, none);
        EXPECT_TRUE(pixels);
        return pixels ? Frame{std::move(*pixels), 320, 200} : Frame{{}, 0, 0};
    };
    // At size 28 these 14 letters do not fit in a 64 × 64 atlas, so it has to grow.
    Frame first = frame_of("ABCDEFGHIJKLMN", 28);
    EXPECT_GT(small.coverage_atlas().growths(), 0u);
    EXPECT_GT(first.count(kText, 10, 10, 310, 190, 2), 100u);
    // Other glyphs next frame: the unused ones make room.
    Frame second = frame_of("opqrstuvwxyz0123456789", 28);
    EXPECT_GT(small.coverage_atlas().evictions(), 0u);
    EXPECT_GT(second.count(kText, 10, 10, 310, 190, 2), 100u);
    // More glyphs than the largest atlas holds: some are left out, the frame is still drawn.
    Frame third = frame_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz", 60);
    EXPECT_GT(small.coverage_atlas().dropped(), 0u);
    EXPECT_GT(third.count(kText, 10, 10, 310, 190, 2), 100u);
}

TEST_F(RendererTest, AHiddenSectionShowsOnlyItsSummary) {
    for (bool hidden : {true, false}) {
        SCOPED_TRACE(hidden ? "hidden" : "open");
        Section section;
        section.summary =
            std::make_unique<PositionedElement>(text_box("Details", {40, 20, 200, 21}));
        // The child has valid bounds in both cases, so it is the hidden flag alone that keeps it
        // from being drawn.
        section.elements.push_back(image_element(std::nullopt, {40, 60, 100, 50}));
        section.set_hidden(hidden);
        std::vector<PositionedElement> elements;
        elements.push_back(positioned(std::move(section), {40, 20, 200, hidden ? 21.0f : 90.0f}));
        Frame frame = draw(elements);
        EXPECT_GT(frame.count(kText, 40, 20, 240, 45, 2), 5u);
        // (90, 85) is the centre of the child, so it has the backdrop colour exactly when the
        // section is open.
        EXPECT_EQ(frame.at(90, 85) == kBackdrop, !hidden);
    }
}

TEST_F(RendererTest, TableCellsAreDrawnWhereTheTableLayoutPutsThem) {
    Table table;
    table.rows.push_back({TextBox::make({run("left")}, 1.0f), TextBox::make({run("right")}, 1.0f)});
    std::vector<PositionedElement> elements;
    // Only the rows and the outer bounds are given; the cells' places have to be worked out while
    // drawing.
    elements.push_back(positioned(std::move(table), {40, 40, 240, 30}));
    Frame frame = draw(elements);
    EXPECT_GT(frame.count(kText, 40, 35, 300, 80, 2), 5u);
    EXPECT_EQ(frame.count(kText, 0, 90, frame.width, frame.height, 40), 0u);
}

// The drag starts in the box above the row and ends in the one below it. Drawing the row's
// children must not clear the text gathered so far, or "before" would be lost.
TEST_F(RendererTest, SelectedTextAroundARowIsKeptWhole) {
    Row row;
    row.elements.push_back(image_element(std::nullopt, {40, 40, 30, 20}));
    std::vector<PositionedElement> elements;
    elements.push_back(text_box("before", {40, 10, 200, 21}));
    elements.push_back(positioned(std::move(row), {40, 40, 200, 20}));
    elements.push_back(text_box("after", {40, 70, 200, 21}));
    Selection selection;
    // Text from an earlier frame must be replaced by the new selection, not extended.
    selection.text = "stale";
    selection.state = selection_state::Drag{{40, 12}, {230, 88}};
    draw(elements, selection);
    EXPECT_EQ(selection.text.find("stale"), std::string::npos);
    EXPECT_NE(selection.text.find("before"), std::string::npos) << selection.text;
    EXPECT_NE(selection.text.find("after"), std::string::npos) << selection.text;
}

// ---- The surface ring ----

std::vector<ZorvanIOSurfaceRef> references(
    const zorvan::framework::GpuSurfaceAllocator& allocator) {
    // The references point at surfaces the allocator holds, so the allocator must outlive any ring
    // made from them.
    std::vector<ZorvanIOSurfaceRef> out;
    for (const auto& surface : allocator.surfaces()) out.push_back(surface.surface);
    return out;
}

// The surface's pixels without its row padding.
std::vector<std::uint8_t> surface_pixels(const zorvan::framework::GpuSurface& surface) {
    std::vector<std::uint8_t> out(std::size_t{surface.width} * surface.height * 4);
    // Steps through the surface by bytes_per_row but packs the output by width × 4. For 100 px
    // that is 400 bytes a row, the layout redraw returns, so the two can be compared byte for
    // byte.
    for (std::uint32_t y = 0; y < surface.height; ++y) {
        std::memcpy(out.data() + std::size_t{y} * surface.width * 4,
                    surface.base_address + std::size_t{y} * surface.bytes_per_row,
                    std::size_t{surface.width} * 4);
    }
    return out;
}

// Both ways of filling a surface are covered: rendering straight into its memory and copying the
// finished frame in. Either way the bytes must match those of redraw.
TEST_F(RendererTest, RenderToIosurfaceGivesTheBytesRedrawReturns) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        RingTexture::Mode mode;
    };
    // Rows that match the surface render in place; 1024 × 3 needs more memory for the
    // linear image than the surface has, so its frame is copied in.
    for (const Case& c :
         {Case{100, 40, RingTexture::Mode::Direct}, Case{64, 40, RingTexture::Mode::Direct},
          Case{1024, 3, RingTexture::Mode::Copy}}) {
        SCOPED_TRACE(c.width);
        renderer_->resize(c.width, c.height);
        zorvan::framework::GpuSurfaceAllocator allocator;
        ASSERT_TRUE(allocator.allocate_ring(c.width, c.height, 3));
        // The first 16 bytes of each surface are marked, so a write into the wrong one can be
        // noticed.
        for (const auto& surface : allocator.surfaces())
            std::memset(surface.base_address, 0xAB, 16);
        auto refs = references(allocator);
        auto ring = renderer_->init_iosurface_ring(refs);
        ASSERT_TRUE(ring) << ring.error();
        ASSERT_EQ(renderer_->ring_size(), 3u);
        std::vector<PositionedElement> elements;
        elements.push_back(image_element(solid_image(4, 4, {10, 200, 30, 255}), {8, 2, 40, 30}));
        elements.push_back(text_box("Ring", {50, 1, 200, 21}));
        Selection selection;
        // The same renderer draws the expected frame first, with the same elements and selection,
        // so only the target differs.
        Frame expected = draw(elements, selection);
        // The middle entry is used, so that mixing up the ring's indices would leave the wrong
        // surface changed.
        RingTexture* texture = renderer_->iosurface_texture(1);
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->mode(), c.mode);
        EXPECT_EQ(texture->label(), "iosurface-texture-1");
        ASSERT_TRUE(renderer_->render_to_iosurface(*texture, elements, selection));
        EXPECT_EQ(surface_pixels(allocator.surfaces()[1]), expected.pixels);
        // Only the surface drawn into changed.
        EXPECT_EQ(allocator.surfaces()[0].base_address[0], 0xAB);
        // The ring entries go before the surfaces they share.
        ASSERT_TRUE(renderer_->init_iosurface_ring({}));
    }
}

// A null reference keeps its place in the ring: the size stays 3 and the later entries keep their
// index. Callers must therefore expect a null texture for such an entry, as they do for index 3,
// which is past the end.
TEST_F(RendererTest, NullSurfacesGiveAbsentRingEntries) {
    renderer_->resize(64, 16);
    zorvan::framework::GpuSurfaceAllocator allocator;
    ASSERT_TRUE(allocator.allocate_ring(64, 16, 3));
    auto refs = references(allocator);
    refs[1] = nullptr;
    ASSERT_TRUE(renderer_->init_iosurface_ring(refs));
    EXPECT_EQ(renderer_->ring_size(), 3u);
    EXPECT_NE(renderer_->iosurface_texture(0), nullptr);
    EXPECT_EQ(renderer_->iosurface_texture(1), nullptr);
    EXPECT_NE(renderer_->iosurface_texture(2), nullptr);
    EXPECT_EQ(renderer_->iosurface_texture(3), nullptr);
    // The ring is emptied before the allocator goes out of scope and frees the memory its entries
    // use.
    ASSERT_TRUE(renderer_->init_iosurface_ring({}));
}

TEST_F(RendererTest, ASurfaceOfAnotherSizeIsRefused) {
    renderer_->resize(64, 16);
    zorvan::framework::GpuSurfaceAllocator allocator;
    // The surfaces are 8 rows high while the renderer draws 16. The first one already fails, so
    // the error names index 0 and no ring is left behind.
    ASSERT_TRUE(allocator.allocate_ring(64, 8, 2));
    auto refs = references(allocator);
    auto ring = renderer_->init_iosurface_ring(refs);
    ASSERT_FALSE(ring);
    EXPECT_EQ(ring.error(), "Failed to create Metal texture from IOSurface 0");
    EXPECT_EQ(renderer_->iosurface_texture(0), nullptr);
}

// The ring needs host memory import, while redraw reads its pixels back without it. Losing the
// first must not cost the second, so a frame of 64 × 16 × 4 = 4,096 bytes is still expected.
TEST(RendererWithoutHostMemory, RingInitFailsAndRedrawStillGivesThePixels) {
    RendererOptions options;
    options.allow_host_memory_import = false;
    auto made = Renderer::create(64, 16, 1.0f, options);
    ASSERT_TRUE(made) << made.error();
    Renderer& renderer = **made;
    EXPECT_FALSE(renderer.host_memory_import());
    zorvan::framework::GpuSurfaceAllocator allocator;
    ASSERT_TRUE(allocator.allocate_ring(64, 16, 2));
    EXPECT_FALSE(renderer.init_iosurface_ring(references(allocator)));
    EXPECT_EQ(renderer.iosurface_texture(0), nullptr);
    Selection selection;
    auto pixels = renderer.redraw({}, selection);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->size(), 64u * 16 * 4);
}

// Coverage glyphs drawn as points give exactly the pixels of quads: small and large text,
// lines cut by every edge of the view, a check box icon and a code line past the right edge.
TEST(RendererGlyphPoints, GiveTheSamePixelsAsQuads) {
    // The two renderers differ in this option alone, so any difference in the pixels comes from
    // how the glyphs are drawn.
    RendererOptions quads_only;
    quads_only.glyph_points = false;
    auto made_points = Renderer::create(320, 200, 1.0f);
    auto made_quads = Renderer::create(320, 200, 1.0f, quads_only);
    ASSERT_TRUE(made_points) << made_points.error();
    ASSERT_TRUE(made_quads) << made_quads.error();
    Renderer& points = **made_points;
    Renderer& quads = **made_quads;
    points.set_theme(kTheme);
    quads.set_theme(kTheme);

    std::vector<PositionedElement> elements;
    // The negative x lets the left edge of the view cut through the first letters.
    elements.push_back(text_box("Small words wrap over the lines", {-6, 0, 300, 60}, 9.0f));
    elements.push_back(text_box("Body text, fi fl ff and kerning", {40, 40, 260, 40}));
    TextBox task = TextBox::make({run("A task")}, 1.0f);
    task.checkbox = true;
    elements.push_back(positioned(std::move(task), {60, 90, 200, 21}));
    elements.push_back(text_box("Heading", {20, 115, 300, 60}, 48.0f));
    TextBox code = TextBox::make(
        {run("for (int i = 0; i < count; ++i) total += values[i] * weights[i];")}, 1.0f);
    // The family is changed on the box's own copy of the run, before the box is moved into the
    // list.
    code.texts[0].family = FontFamily::monospace();
    code.is_code_block = true;
    elements.push_back(positioned(std::move(code), {40, 180, 260, 21}));
    // Starts below the 200 px view and comes into sight only as the page scrolls.
    elements.push_back(text_box("The last words", {40, 215, 260, 21}, 24.0f));

    Selection selection;
    std::size_t drawn_as_points = 0;
    // 25 positions from −30 to 138. A negative scroll moves the page down, and steps of 7 px let
    // the top and bottom edges cut the lines at many different heights.
    for (float scroll = -30.0f; scroll <= 140.0f; scroll += 7.0f) {
        SCOPED_TRACE(scroll);
        points.scroll_y = scroll;
        quads.scroll_y = scroll;
        auto expected = quads.redraw(elements, selection);
        auto actual = points.redraw(elements, selection);
        ASSERT_TRUE(expected) << expected.error();
        ASSERT_TRUE(actual) << actual.error();
        EXPECT_EQ(quads.glyph_points(), 0u);
        // The quad count is equal in both, so it does not fall for glyphs that are drawn as
        // points; those are counted separately.
        EXPECT_EQ(points.glyph_quads(), quads.glyph_quads());
        drawn_as_points += points.glyph_points();
        EXPECT_TRUE(*actual == *expected);
    }
    // Where the device's points are limited to 1 px, having drawn none is accepted and only the
    // equality of the frames is checked.
    if (points.max_point_size() > 1.0f) {
        EXPECT_GT(drawn_as_points, 0u);
    }
}

// ---- Image upload ----

TEST(ImageUpload, ParamsFollowRadiusAndAspect) {
    // The first value is radius / width, held to at most 0.5: 24 / 20 = 1.2 becomes 0.5, and 12 /
    // 48 gives 0.25. The second is width / height, 20 / 10 = 2. A width of 0 gives 0 for both, and
    // a height of 0 gives an aspect of 1, so neither case divides by zero.
    struct Case {
        float radius, width, height;
        std::array<float, 4> expected;
    };
    for (const Case& c :
         {Case{24, 20, 10, {0.5f, 2.0f, 0, 0}}, Case{0, 20, 10, {0.0f, 2.0f, 0, 0}},
          Case{12, 0, 10, {0.0f, 0.0f, 0, 0}}, Case{12, 48, 0, {0.25f, 1.0f, 0, 0}}}) {
        EXPECT_EQ(image_params(c.radius, c.width, c.height), c.expected)
            << c.radius << " " << c.width;
    }
}

TEST(ImageUpload, QuadCornersLandOnTheirPixels) {
    EXPECT_EQ(image_vertex_position(-1, 1, {0, 0}, {100, 50}, {200, 100}),
              (std::array<float, 3>{-1, 1, 0}));
    // The bottom right corner of a 100 × 50 image on a 200 × 100 screen is the middle of the
    // screen, which is (0, 0) in clip space: 100 / 200 × 2 − 1 and 1 − 50 / 100 × 2.
    EXPECT_EQ(image_vertex_position(1, -1, {0, 0}, {100, 50}, {200, 100}),
              (std::array<float, 3>{0, 0, 0}));
    // A screen without width gives the origin instead of a division by zero. image_quad returns
    // nothing in that case, and also for an image without width.
    EXPECT_EQ(image_vertex_position(1, 1, {0, 0}, {100, 50}, {0, 100}),
              (std::array<float, 3>{0, 0, 0}));
    EXPECT_FALSE(image_quad({0, 0}, {100, 50}, {0, 100}));
    EXPECT_FALSE(image_quad({0, 0}, {0, 50}, {200, 100}));
    auto quad = image_quad({0, 0}, {100, 50}, {200, 100});
    ASSERT_TRUE(quad);
    // Pins the vertex order: the second vertex takes the left edge of the texture at v = 1.
    EXPECT_EQ((*quad)[1].tex_coords, (std::array<float, 2>{0, 1}));
}

TEST_F(RendererTest, UploadRefusesEmptyAndZeroSizedImagesAndReplacesTheCache) {
    std::vector<PositionedElement> elements;
    elements.push_back(image_element(ImageData{{}, {0, 4}, true}, {40, 40, 50, 50}));
    draw(elements);
    EXPECT_FALSE(std::get<Image>(elements[0].element).render_cache);

    elements.clear();
    elements.push_back(image_element(solid_image(2, 2, {1, 2, 3, 255}), {40, 40, 50, 50}));
    draw(elements);
    // Holds a copy of the shared pointer, so the first cache outlives its replacement and the two
    // can be compared.
    auto first = std::get<Image>(elements[0].element).render_cache;
    ASSERT_TRUE(first);
    draw(elements);
    auto second = std::get<Image>(elements[0].element).render_cache;
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    // A count of 1 means that neither the image nor the renderer still refers to the old cache
    // once the next frame is done, so uploads do not pile up from frame to frame.
    EXPECT_EQ(first.use_count(), 1);  // only this test still holds the old one
}

}  // namespace
}  // namespace folioview::quillet
