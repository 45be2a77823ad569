// Loading from data URIs and local files, on the calling thread and on the loader threads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "image_fixtures.hpp"
#include "quillet/image/decode/compression.hpp"
#include "quillet/image/decode/decode.hpp"
#include "quillet/image/mod/loader.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview::quillet::image {
namespace {

using fixtures::Pixel;
using spdlog::level::info;
using spdlog::level::warn;

// Checks how pictures get from a data URI or a local file into an image slot, both on the calling
// thread and on the loader threads. Each case starts its log captures before the load, then
// compares three traces of it: the slot's contents, the log lines, and the notice on the channel.
// A load that finishes on the calling thread sends no notice, while a direct load_image call sends
// one even when it ends with the placeholder. Where a loader thread takes part, a test first waits
// for its log line and stops the harness, and only then reads the slot.
constexpr Pixel kGreen{30, 200, 60, 255};

// The payload is a PNG whatever media_type says, so a case can declare one type and carry another.
std::string png_data_uri(const std::string& media_type, std::uint32_t width,
                         std::uint32_t height) {
    return "data:" + media_type + ";base64," +
           fixtures::base64(fixtures::png_rgba8(fixtures::solid(width, height, kGreen)));
}

// Its own size is 100 × 50, so a load at scale 2 has to give 200 × 100 pixels.
const std::string kSvg100x50 =
    "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='50'>"
    "<rect width='100' height='50' fill='#00f'/></svg>";

TEST(ImageLoaderTest, DataUrisFillTheSlotBeforeTheElementIsReturned) {
    struct Case {
        std::string name;
        std::string source;
        // Expected picture; none: the placeholder.
        std::optional<std::array<std::uint32_t, 2>> dimensions;
        bool scale = true;
        // Success lines come at INFO and failure lines at WARN, so the check below accepts either
        // level.
        std::string log_line;  // a line that must be there (INFO or WARN)
    };
    const std::string svg_uri = "data:image/svg+xml;base64," + fixtures::base64(kSvg100x50);
    std::string broken = png_data_uri("image/png", 2, 2);
    // The prefix "data:image/png;base64," has 22 characters, so inserting at 40 puts the line feed
    // (byte 10) at offset 40 - 22 = 18 of the payload. The expected log line names both numbers,
    // so a longer media type here would change the offset.
    broken.insert(40, "\n");
    const std::vector<Case> cases = {
        {"PNG", png_data_uri("image/png", 640, 480), std::array<std::uint32_t, 2>{640, 480}, true,
         "Data URI loaded synchronously, dimensions: Some((640, 480))"},
        // The declared media type is ignored: the content decides.
        {"PNG declared as JPEG", png_data_uri("image/jpeg", 3, 2),
         std::array<std::uint32_t, 2>{3, 2}, true,
         "Data URI loaded synchronously, dimensions: Some((3, 2))"},
        {"SVG at the hidpi scale", svg_uri, std::array<std::uint32_t, 2>{200, 100}, false,
         "Data URI loaded synchronously, dimensions: Some((200, 100))"},
        {"line break in the payload", broken, std::nullopt, false,
         "Failed to decode base64 data URI: Invalid symbol 10, offset 18."},
        {"no base64 marker", "data:image/png,abc", std::nullopt, false,
         "Data URI missing base64 marker"},
        {"just the scheme", "data:", std::nullopt, false, "Data URI missing base64 marker"},
        {"neither bitmap nor SVG", "data:image/png;base64," + fixtures::base64(std::string("hello")),
         std::nullopt, false, "Failed loading data URI image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorvan::testing::LogCapture log("folioview::quillet::image");
        fixtures::LoaderHarness harness;
        // Scale 2 applies to all the cases. A PNG keeps its own pixel size and has scale set,
        // leaving the enlargement to a later step; an SVG is already drawn at double size and has
        // scale false.
        const Image image = harness.load(c.source, 2.0F);
        EXPECT_TRUE(log.contains(info, "Loading data URI synchronously"));
        EXPECT_TRUE(log.contains(info, c.log_line) || log.contains(warn, c.log_line))
            << "missing: " << c.log_line;
        if (c.dimensions) {
            const auto got = fixtures::contents(*image.data);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->width, (*c.dimensions)[0]);
            EXPECT_EQ(got->height, (*c.dimensions)[1]);
            EXPECT_EQ(got->scale, c.scale);
        } else {
            EXPECT_TRUE(fixtures::is_placeholder(*image.data));
            // A failed data URI leaves the placeholder in the slot without logging the success
            // line. Local files differ: there a placeholder is still reported as loaded, with its
            // own dimensions.
            EXPECT_EQ(log.texts(info, "Data URI loaded synchronously").size(), 0u);
        }
        EXPECT_EQ(image.hidpi_scale, 2.0F);
        EXPECT_EQ(image.align, Align::Left);
        EXPECT_EQ(image.render_cache, nullptr);
        // Stopping first ends the loader threads, so a notice sent late by one of them cannot slip
        // past the check that follows.
        harness.stop();
        // A synchronous load never announces itself.
        EXPECT_FALSE(harness.pending_notice().has_value());
    }
}

TEST(ImageLoaderTest, ElementTakesTheRequestsFieldsAndASlotOfItsOwn) {
    auto [sender, receiver] = zorvan::net::make_channel<ImageLoaded>(4);
    ImageCallbackSource callbacks(std::make_shared<ImageLoader>(), std::move(sender));
    ImageRequest request;
    // The widths 1, 2 and 3 mark the plain, dark and light source, so the width of the loaded
    // picture tells which one was taken.
    request.source = png_data_uri("image/png", 1, 1);
    request.dark_source = png_data_uri("image/png", 2, 2);
    request.light_source = png_data_uri("image/png", 3, 3);
    request.size = ImageSize::px_width(50);
    request.align = Align::Center;
    struct Case {
        ColorSchemePreference preference;
        std::uint32_t width;
    };
    std::vector<SharedImageData> slots;
    for (const auto& c : {Case{ColorSchemePreference::None, 1}, Case{ColorSchemePreference::Dark, 2},
                          Case{ColorSchemePreference::Light, 3}}) {
        const Image image = load_image_sync(c.preference, 1.5F, callbacks, request,
                                            std::string("https://example.invalid/"));
        EXPECT_EQ(fixtures::contents(*image.data)->width, c.width);
        EXPECT_EQ(image.link, std::optional<std::string>("https://example.invalid/"));
        EXPECT_EQ(image.size, ImageSize::px_width(50));
        EXPECT_EQ(image.align, Align::Center);
        EXPECT_EQ(image.hidpi_scale, 1.5F);
        // This compares the pointers, not the pictures. The vector keeps the earlier slots alive,
        // so an equal address can only mean that two elements share one slot.
        for (const auto& other : slots) EXPECT_NE(other, image.data);
        slots.push_back(image.data);
    }
    // Without the preference's own source the plain one is used.
    request.dark_source.reset();
    const Image plain = load_image_sync(ColorSchemePreference::Dark, 1.0F, callbacks, request,
                                        std::nullopt);
    EXPECT_EQ(fixtures::contents(*plain.data)->width, 1u);
}

TEST(ImageLoaderTest, RelativeSourcesResolveAgainstTheWorkingDirectory) {
    fixtures::TempDir dir;
    dir.write("img/a.png", fixtures::png_rgba8(fixtures::solid(4, 3, kGreen)));
    dir.write("img/b.svg", kSvg100x50);
    // Declared after dir and therefore destroyed before it: the process leaves the folder before
    // the folder is removed.
    fixtures::WorkingDirectory cwd(dir.path());
    // Read back from the system instead of taken from dir.path(), since the two can differ when
    // the temporary folder is reached through a symbolic link, and the log lines are compared as
    // text.
    const std::string here = std::filesystem::current_path().string();
    struct Case {
        std::string source;
        std::optional<std::string> resolved;  // the path in the Resolved line; none: absolute
        bool placeholder;
    };
    // Resolving also tidies the path: "img//./a.png" loses the doubled slash and the dot and ends
    // as "/img/a.png" below the working directory. An absolute source is used as it stands and
    // logs no Resolved line.
    const std::vector<Case> cases = {
        {"./img/a.png", here + "/img/a.png", false},
        {"img/a.png", here + "/img/a.png", false},
        {"img//./a.png", here + "/img/a.png", false},
        {here + "/img/a.png", std::nullopt, false},
        // A local SVG file shows the placeholder: this path makes no SVG attempt.
        {"img/b.svg", here + "/img/b.svg", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        zorvan::testing::LogCapture log("folioview::quillet::image");
        fixtures::LoaderHarness harness;
        const Image image = harness.load(c.source);
        const std::string path = c.resolved.value_or(c.source);
        EXPECT_TRUE(log.contains(info, "Loading local file synchronously: " + c.source));
        EXPECT_EQ(log.count(info, "Resolved relative path '" + c.source + "' to '" + path + "'"),
                  c.resolved ? 1u : 0u);
        // Expected for the SVG too: reading its bytes succeeds, and only the decoding after it
        // fails.
        EXPECT_TRUE(log.contains(info, "Successfully read local image file from " + path));
        const auto got = fixtures::contents(*image.data);
        ASSERT_TRUE(got.has_value());
        if (c.placeholder) {
            EXPECT_TRUE(fixtures::is_placeholder(*image.data));
            EXPECT_TRUE(log.contains(warn, "Failed to load image data from " + path));
            EXPECT_TRUE(
                log.contains(info, "Local file loaded synchronously, dimensions: Some((63, 72))"));
        } else {
            EXPECT_EQ(got->width, 4u);
            EXPECT_EQ(got->height, 3u);
            EXPECT_TRUE(got->scale);
            // The first four bytes are the top left pixel in RGBA order. PNG is lossless, so the
            // colour must match exactly.
            EXPECT_EQ(std::vector<std::uint8_t>(got->rgba.begin(), got->rgba.begin() + 4),
                      std::vector<std::uint8_t>(kGreen.begin(), kGreen.end()));
            EXPECT_TRUE(
                log.contains(info, "Local file loaded synchronously, dimensions: Some((4, 3))"));
        }
    }
}

TEST(ImageLoaderTest, UnreadableLocalSourcesGoToALoaderThreadAndStayEmpty) {
    fixtures::TempDir dir;
    fixtures::WorkingDirectory cwd(dir.path());
    const std::string here = std::filesystem::current_path().string();
    // A named pipe exists and can be opened, but has no content to offer as long as nobody writes
    // to it.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
    // One byte over the bound; sparse, so it costs no disk.
    {
        // The file starts as a valid PNG and is then stretched to 20971521 bytes, so its size is
        // the only ground for refusing it.
        const auto big = dir.write("big.png", fixtures::png_rgba8(fixtures::solid(1, 1, kGreen)));
        ASSERT_EQ(::truncate(big.c_str(), 20 * 1024 * 1024 + 1), 0);
    }
    std::filesystem::create_directories(dir.path() / "folder.png");
    for (const std::string& source :
         std::vector<std::string>{"img/missing.png", "pipe.png", "big.png", "folder.png", ""}) {
        SCOPED_TRACE(source);
        zorvan::testing::LogCapture log("folioview::quillet::image");
        fixtures::LoaderHarness harness;
        // A pipe without a writer must not block the parse: the read does not wait for one.
        const Image image = harness.load(source);
        // An empty source resolves to the working directory itself, without a trailing slash, and
        // so fails as a folder does.
        const std::string path = source.empty() ? here : here + "/" + source;
        EXPECT_TRUE(log.contains(warn, "Failed to read local file: " + path));
        const std::string failed = "Request for image from " + source +
                                   " failed. Current dir: " + zorvan::debug_quoted(here);
        // This line comes from a loader thread and may appear after load() has returned, hence the
        // wait. The warning checked before it is already there when load() returns.
        ASSERT_TRUE(log.wait_for(warn, failed)) << "no line " << failed;
        // The thread resolved the source again before it tried (and refused) a download.
        EXPECT_EQ(log.count(info, "Resolved relative path '" + source + "' to '" + path + "'"), 2u);
        // With the threads gone the slot can no longer change, so the checks below see its final
        // state: failed, never loaded, and not announced.
        harness.stop();
        EXPECT_FALSE(image.data->loaded());
        EXPECT_TRUE(image.data->failed().has_value());
        EXPECT_FALSE(harness.pending_notice().has_value());
    }
}

TEST(ImageLoaderTest, LoaderThreadReadsAFileAndAnnouncesThePicture) {
    fixtures::TempDir dir;
    const auto file = dir.write("a.png", fixtures::png_rgba8(fixtures::solid(5, 5, kGreen)));
    const auto text = dir.write("a.txt", std::string("not a picture"));
    for (const auto& [path, placeholder] : {std::pair{file, false}, std::pair{text, true}}) {
        SCOPED_TRACE(path.string());
        zorvan::testing::LogCapture log("folioview::quillet::image");
        // The notice is logged under the parser's name, not the image loader's, so it needs a
        // capture of its own.
        zorvan::testing::LogCapture parser_log("folioview::markdown_parser");
        auto [sender, receiver] = zorvan::net::make_channel<ImageLoaded>(4);
        auto slot = std::make_shared<ImageDataSlot>();
        // Called directly, the job runs on the test's own thread and is finished on return. That
        // is why try_recv without a wait is enough below.
        load_image(LoaderJob{path.string(), slot, ImageCallback(std::move(sender)), 1.0F},
                   LoaderOptions{});
        EXPECT_TRUE(log.contains(info, "Successfully read image file from " + path.string()));
        auto notice = receiver.try_recv();
        ASSERT_TRUE(notice.has_value());
        EXPECT_EQ(notice->source, path.string());
        // Compares pointers: the notice must carry the very slot given to the job, not a copy of
        // the picture.
        EXPECT_EQ(notice->image, slot);
        EXPECT_TRUE(parser_log.contains(info, "Image loaded notification sent for: " + path.string()));
        // The text file is read without trouble but cannot be decoded. It gets the placeholder and
        // a warning, and its notice is sent like that of a real picture.
        EXPECT_EQ(fixtures::is_placeholder(*slot), placeholder);
        EXPECT_EQ(log.contains(warn, "Failed loading image:\n- src: " + path.string()), placeholder);
    }
}

TEST(ImageLoaderTest, CallbackWithoutAChannelOrWithAClosedOneOnlyReleases) {
    auto slot = std::make_shared<ImageDataSlot>();
    // A default callback has no channel to send on, and the call must simply return.
    ImageCallback().loaded_image("a.png", slot);
    auto [sender, receiver] = zorvan::net::make_channel<ImageLoaded>(1);
    receiver.close();
    zorvan::testing::LogCapture parser_log("folioview::markdown_parser");
    ImageCallback(std::move(sender)).loaded_image("b.png", slot);
    // The line is logged even though the receiver was closed before the send, so it does not prove
    // delivery.
    EXPECT_TRUE(parser_log.contains(info, "Image loaded notification sent for: b.png"));
    // Both callbacks were temporaries and are gone by now. A count above 1 would mean that an
    // undeliverable notice still holds the slot and keeps its picture in memory.
    EXPECT_EQ(slot.use_count(), 1);
}

TEST(ImageLoaderTest, PlaceholderIsTheEmbeddedPngAtItsPixelSize) {
    const auto png = placeholder_png();
    // Eight bytes is the length of the PNG signature, which the format check below relies on.
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(guess_format(png), ImageFormat::Png);
    const ImageData placeholder = placeholder_image();
    EXPECT_EQ(placeholder.dimensions, (std::array<std::uint32_t, 2>{63, 72}));
    EXPECT_FALSE(placeholder.scale);
    // Opaque: the file has no alpha channel.
    auto pixels = decompress_rgba(placeholder);
    ASSERT_TRUE(pixels.has_value());
    // Alpha is the fourth byte of each pixel, so the walk visits bytes 3, 7, 11 and so on, and
    // stops at the first one that is not 255.
    for (std::size_t i = 3; i < pixels->size(); i += 4) ASSERT_EQ((*pixels)[i], 255);
}

}  // namespace
}  // namespace folioview::quillet::image
