// Decoding real files of each format, made with the formats' own encoders.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "image_fixtures.hpp"
#include "quillet/image/decode/compression.hpp"
#include "quillet/image/decode/decode.hpp"
#include "quillet/image/mod/base64.hpp"
#include "quillet/image/mod/upload.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview::quillet::image {
namespace {

using fixtures::Bytes;
using fixtures::Pixel;

constexpr Pixel kRed{220, 30, 40, 255};
constexpr Pixel kBlue{20, 40, 230, 255};
constexpr Pixel kClear{0, 0, 0, 0};

// Unpacks the compressed frame to raw RGBA bytes. A failure marks the test as failed but returns
// an empty vector instead of stopping, as a function with a result can't use ASSERT.
std::vector<std::uint8_t> pixels_of(const ImageData& image) {
    auto pixels = decompress_rgba(image);
    EXPECT_TRUE(pixels.has_value()) << (pixels ? "" : pixels.error());
    return pixels ? std::move(pixels).value() : std::vector<std::uint8_t>{};
}

// Rows follow each other without padding, four bytes a pixel: in an image 8 wide, (7, 3) starts at
// byte (3 × 8 + 7) × 4 = 124. The coordinates aren't checked against the size.
Pixel pixel_at(const ImageData& image, const std::vector<std::uint8_t>& pixels, std::uint32_t x,
               std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * image.dimensions[0] + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

bool near(Pixel a, Pixel b, int tolerance) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (std::abs(int{a[i]} - int{b[i]}) > tolerance) return false;
    }
    return true;
}

std::string text(Pixel p) {
    return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) +
           ", " + std::to_string(p[3]) + ")";
}

struct Probe {
    std::uint32_t x;
    std::uint32_t y;
    Pixel expected;
};

struct FormatCase {
    std::string name;
    Bytes bytes;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<Probe> probes;
    // In levels per channel, alpha included. The default asks for equality; JPEG needs more
    // because it is lossy, and TIFF because undoing premultiplied alpha rounds.
    int tolerance = 0;
};

TEST(ImageDecodeTest, EachFormatGivesStraightRgbaOfItsFirstFrame) {
    fixtures::TempDir dir;
    // A colour with partial alpha tells straight from premultiplied output: premultiplied, the 200
    // would read about 100.
    const Pixel half_red{200, 100, 50, 128};
    const auto two_tone = fixtures::halves(8, 4, kRed, half_red);
    // The probes at the corners of two_tone fall in its two halves. In the 16-bit file, 220
    // becomes 220 × 257 + 100 = 56,640; divided by 257 that gives 220 again, while taking just the
    // high byte would give 221.
    const std::vector<FormatCase> cases = {
        {"PNG 8-bit RGBA", fixtures::png_rgba8(two_tone), 8, 4, {{0, 0, kRed}, {7, 3, half_red}}},
        // 16-bit samples just above value × 257 round down to value.
        {"PNG 16-bit RGBA", fixtures::png_rgba16(two_tone, 100), 8, 4,
         {{0, 0, kRed}, {7, 3, half_red}}},
        {"PNG grey", fixtures::png_grey(3, 5, 77), 3, 5, {{2, 4, Pixel{77, 77, 77, 255}}}},
        {"PNG palette with transparency", fixtures::png_palette(6, 2, kBlue), 6, 2,
         {{0, 0, kClear}, {5, 1, kBlue}}},
        {"JPEG", fixtures::jpeg_rgb(16, 16, kBlue), 16, 16, {{8, 8, kBlue}}, 6},
        // Only the first of the two frames shows; its first column is transparent.
        {"GIF animated", fixtures::gif_animated(5, 3, {kRed, kBlue}, 10), 5, 3,
         {{0, 1, kClear}, {4, 2, kRed}}},
        {"WebP lossless", fixtures::webp_lossless(two_tone), 8, 4,
         {{0, 0, kRed}, {7, 3, half_red}}},
        {"WebP animated", fixtures::webp_animated(4, 4, {kBlue, kRed}), 4, 4, {{3, 3, kBlue}}},
        // libtiff hands out premultiplied alpha; the decoder undoes it.
        {"TIFF with unassociated alpha", fixtures::tiff_rgba(two_tone, dir.path() / "a.tiff"), 8,
         4, {{0, 0, kRed}, {7, 3, half_red}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_image(c.bytes, true);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded->dimensions[0], c.width);
        EXPECT_EQ(decoded->dimensions[1], c.height);
        EXPECT_TRUE(decoded->scale);
        const auto pixels = pixels_of(*decoded);
        ASSERT_EQ(pixels.size(), std::size_t{c.width} * c.height * 4);
        for (const auto& probe : c.probes) {
            const Pixel got = pixel_at(*decoded, pixels, probe.x, probe.y);
            EXPECT_TRUE(near(got, probe.expected, c.tolerance))
                << "at (" << probe.x << ", " << probe.y << "): " << text(got) << " instead of "
                << text(probe.expected);
        }
    }
    auto unscaled = decode_image(fixtures::png_grey(1, 1, 0), false);
    ASSERT_TRUE(unscaled.has_value());
    EXPECT_FALSE(unscaled->scale);
}

// A PNG that declares its size in IHDR and holds no pixel data.
Bytes png_header_only(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                      std::uint8_t colour_type) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto be32 = [&out](std::uint32_t v) {
        // Most significant byte first, as PNG wants: 30,000 is 0x7530 and goes out as 00 00 75 30.
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    };
    // Type and data are gathered apart from the output because the checksum covers these two and
    // not the length.
    Bytes chunk = {'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            chunk.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }
    chunk.insert(chunk.end(), {depth, colour_type, 0, 0, 0});
    be32(13);
    out.insert(out.end(), chunk.begin(), chunk.end());
    // The checksum has to be right, or a decoder could refuse the header as damaged before it
    // looks at the size.
    be32(static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
    return out;
}

TEST(ImageDecodeTest, FailuresAreErrorsOfTheirKind) {
    Bytes truncated = fixtures::png_rgba8(fixtures::solid(20, 20, kRed));
    // Half the file still starts with the signature, so it is taken for a PNG and fails later, as
    // Corrupt rather than Unrecognised.
    truncated.resize(truncated.size() / 2);
    // The four ff bytes are the screen width and height, 65,535 each; the rest of the header
    // follows and no frame.
    Bytes gif_huge = {'G', 'I', 'F', '8', '9', 'a', 0xff, 0xff, 0xff, 0xff, 0, 0, 0};
    struct Case {
        std::string name;
        Bytes bytes;
        DecodeError::Kind kind;
    };
    // Unsupported means that the signature is known but nothing decodes it, Unrecognised that no
    // signature fits, empty input included.
    const std::vector<Case> cases = {
        {"no known signature", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'},
         DecodeError::Kind::Unrecognised},
        {"empty", {}, DecodeError::Kind::Unrecognised},
        {"BMP has no decoder", {'B', 'M', 0, 0, 0, 0, 0, 0}, DecodeError::Kind::Unsupported},
        {"QOI has no decoder", {'q', 'o', 'i', 'f', 0, 0, 0, 1}, DecodeError::Kind::Unsupported},
        {"truncated PNG", truncated, DecodeError::Kind::Corrupt},
        {"JPEG signature only", {0xff, 0xd8, 0xff, 0xe0, 0, 0}, DecodeError::Kind::Corrupt},
        // 30,000 × 30,000 × 8 bytes: refused from the header, before any allocation.
        {"16-bit PNG over 512 MiB", png_header_only(30000, 30000, 16, 6),
         DecodeError::Kind::TooLarge},
        // 65,535 × 65,535 RGBA is 16 GiB.
        {"GIF screen over 512 MiB", gif_huge, DecodeError::Kind::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_image(c.bytes, true);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().message;
    }
}

TEST(ImageDecodeTest, SignatureDecidesTheFormat) {
    struct Case {
        std::string prefix;
        std::optional<ImageFormat> format;
    };
    // Signatures with a zero byte are given with their length, as the string would otherwise end
    // there. RIFF alone doesn't decide: the name at offset 8 must be WEBP. The AVIF literal is
    // split after \x1c because the f that follows is a hex digit too. SVG text has no signature
    // here and is tested through rasterise_svg.
    const std::vector<Case> cases = {
        {"\x89PNG\r\n\x1a\n", ImageFormat::Png},
        {"\xff\xd8\xff\xe0", ImageFormat::Jpeg},
        {"GIF87a", ImageFormat::Gif},
        {"GIF89a", ImageFormat::Gif},
        {"GIF88a", std::nullopt},
        {std::string("RIFF\x10\0\0\0WEBPVP8L", 16), ImageFormat::WebP},
        {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
        {std::string("MM\0*", 4), ImageFormat::Tiff},
        {std::string("II*\0", 4), ImageFormat::Tiff},
        {std::string("\0\0\0\x1c" "ftypavif", 12), ImageFormat::Avif},
        {"P6\n", ImageFormat::Pnm},
        {"P8\n", std::nullopt},
        {"farbfeld", ImageFormat::Farbfeld},
        {"<svg xmlns='http://www.w3.org/2000/svg'/>", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.prefix.data());
        EXPECT_EQ(guess_format({data, c.prefix.size()}), c.format) << c.prefix;
    }
}

// A view, not a copy, so the string has to outlive its use. A temporary works as an argument,
// since it lives to the end of the full expression that holds the call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// size is attribute text for the root element and not a number, so a test can give a viewBox
// instead. Both namespaces are declared so that href and xlink:href can both be used in the body.
std::string svg(const std::string& size, const std::string& body = {}) {
    return "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' " +
           size + ">" + body + "</svg>";
}

TEST(ImageSvgTest, CanvasIsTheIntrinsicSizeTimesTheScale) {
    struct Case {
        std::string document;
        float scale;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;  // none: canvas error
    };
    // Width and height are scaled before they become whole pixels: 0.4 at scale 1 leaves no pixel
    // and fails, while at 3 it is 1.2 and gives 1. Without a width and height the viewBox supplies
    // the size, and an inch is 96 pixels. In the last case 600,000,000 pixels of 4 bytes are again
    // beyond the bound.
    const std::vector<Case> cases = {
        {svg("width='100' height='50'"), 2.0F, std::pair{200u, 100u}},
        {svg("width='0.4' height='10'"), 1.0F, std::nullopt},
        {svg("width='0.4' height='10'"), 3.0F, std::pair{1u, 30u}},
        {svg("viewBox='0 0 30 20'"), 1.0F, std::pair{30u, 20u}},
        {svg("width='1in' height='0.5in'"), 1.0F, std::pair{96u, 48u}},
        // 20,000 × 20,000 × 4 bytes is over the 512 MiB bound on a canvas.
        {svg("width='20000' height='20000'"), 1.0F, std::nullopt},
        {svg("width='300000000' height='1'"), 2.0F, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document + " at " + std::to_string(c.scale));
        auto image = rasterise_svg(bytes_of(c.document), c.scale);
        if (!c.dimensions) {
            ASSERT_FALSE(image.has_value());
            EXPECT_EQ(image.error().kind, DecodeError::Kind::Canvas);
            EXPECT_EQ(image.error().message, "Couldn't create svg pixmap");
            continue;
        }
        ASSERT_TRUE(image.has_value()) << image.error().message;
        EXPECT_EQ(image->dimensions[0], c.dimensions->first);
        EXPECT_EQ(image->dimensions[1], c.dimensions->second);
        EXPECT_FALSE(image->scale);
    }
    // Another kind of markup, plain text and empty input all fail as NotSvg, a kind apart from
    // Canvas, so a caller can tell input that isn't SVG from an SVG whose canvas can't be made.
    for (const std::string& not_svg : {std::string("<html><body>hi</body></html>"),
                                      std::string("plain text"), std::string()}) {
        auto image = rasterise_svg(bytes_of(not_svg), 1.0F);
        ASSERT_FALSE(image.has_value()) << not_svg;
        EXPECT_EQ(image.error().kind, DecodeError::Kind::NotSvg) << not_svg;
    }
}

TEST(ImageSvgTest, RasterisedPixelsHaveStraightAlpha) {
    // Half-transparent red: premultiplied bytes would read (128, 0, 0, 128).
    const std::string document =
        svg("width='4' height='4'", "<rect width='4' height='4' fill='#ff0000' fill-opacity='0.5'/>");
    auto image = rasterise_svg(bytes_of(document), 1.0F);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    const auto pixels = pixels_of(*image);
    const Pixel got = pixel_at(*image, pixels, 2, 2);
    // Half of 255 is 127.5, so alpha may round either way; red must still be 255 within the same
    // tolerance of 1.
    EXPECT_TRUE(near(got, Pixel{255, 0, 0, 128}, 1)) << text(got);
}

TEST(ImageSvgTest, DocumentLoadsNoOtherFile) {
    fixtures::TempDir dir;
    // Both target files really exist, so an empty picture means that the reference wasn't followed
    // and not that its target was absent.
    const auto red = dir.write("red.png", fixtures::png_rgba8(fixtures::solid(4, 4, kRed)));
    const auto inner = dir.write(
        "inner.svg", svg("width='4' height='4'", "<rect id='r' width='4' height='4' fill='red'/>"));
    // Lets the relative names below resolve if anything tried them. Declared after dir, so it is
    // destroyed first.
    fixtures::WorkingDirectory cwd(dir.path());
    const std::vector<std::string> references = {
        "<image width='4' height='4' xlink:href='file://" + red.string() + "'/>",
        "<image width='4' height='4' xlink:href='red.png'/>",
        "<image width='4' height='4' href='" + red.string() + "'/>",
        "<use xlink:href='file://" + inner.string() + "#r'/>",
        "<use href='inner.svg#r'/>",
    };
    for (const auto& reference : references) {
        SCOPED_TRACE(reference);
        auto image = rasterise_svg(bytes_of(svg("width='4' height='4'", reference)), 1.0F);
        // An unresolved reference isn't an error: the document still renders, with nothing drawn.
        ASSERT_TRUE(image.has_value()) << image.error().message;
        const auto pixels = pixels_of(*image);
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                EXPECT_EQ(pixel_at(*image, pixels, x, y)[3], 0) << x << "," << y;
            }
        }
    }
    // A data: URL inside the document is its own content and does show.
    const std::string inline_image = "<image width='4' height='4' xlink:href='data:image/png;base64," +
                                     fixtures::base64(fixtures::png_rgba8(fixtures::solid(4, 4, kRed))) +
                                     "'/>";
    // The counterpart to the loop: it shows that embedded images do get drawn, without which the
    // blank results above would prove little.
    auto image = rasterise_svg(bytes_of(svg("width='4' height='4'", inline_image)), 1.0F);
    ASSERT_TRUE(image.has_value());
    const auto pixels = pixels_of(*image);
    EXPECT_TRUE(near(pixel_at(*image, pixels, 1, 1), kRed, 2)) << text(pixel_at(*image, pixels, 1, 1));
}

TEST(ImageCompressionTest, FrameRoundTripsAndRefusesTheWrongSize) {
    std::vector<std::uint8_t> pixels(300 * 200 * 4);
    // The values repeat every 251 bytes, and neither a 4-byte pixel nor a 1,200-byte row is a
    // multiple of that, so data shifted by one of them doesn't compare equal.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
    const ImageData image = compress_svg(pixels, 300, 200);
    EXPECT_EQ(image.dimensions, (std::array<std::uint32_t, 2>{300, 200}));
    EXPECT_FALSE(image.scale);
    auto back = decompress_rgba(image);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, pixels);

    // The blob holds 300 × 200 × 4 = 240,000 bytes. One row less asks for 238,800 and one more for
    // 241,200, and both have to fail: too much data is as wrong as too little.
    for (const std::array<std::uint32_t, 2> wrong : {std::array<std::uint32_t, 2>{300, 199},
                                                     std::array<std::uint32_t, 2>{300, 201}}) {
        ImageData other = image;
        other.dimensions = wrong;
        EXPECT_FALSE(decompress_rgba(other).has_value()) << wrong[1];
    }
    ImageData damaged = image;
    damaged.lz4_blob.resize(damaged.lz4_blob.size() / 2);
    EXPECT_FALSE(decompress_rgba(damaged).has_value());
}

TEST(ImageBase64Test, StrictStandardAlphabetWithPadding) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;  // none: an error
    };
    // QQ== is 010000 010000: the first eight bits are the letter A and the four left over are 0.
    // QR== ends in 010001, so a leftover bit is set and it is refused. Empty text is valid and
    // gives no bytes, which the optional keeps apart from an error.
    const std::vector<Case> cases = {
        {"", std::string()},
        {"QQ==", std::string("A")},
        {"QUI=", std::string("AB")},
        {"QUJD", std::string("ABC")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"QQ", std::nullopt},          // padding required
        {"QUI", std::nullopt},
        {"QQ=", std::nullopt},
        {"QUJD\nQUJD", std::nullopt},  // a line break
        {"QUJD QUJD", std::nullopt},
        {"QU%3D", std::nullopt},       // a percent-escape
        {"-_==", std::nullopt},        // the URL-safe alphabet
        {"QR==", std::nullopt},        // trailing bits set
        {"QQ==QQ==", std::nullopt},
        {"Q===", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decode_base64(c.text);
        if (!c.decoded) {
            EXPECT_FALSE(got.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
        EXPECT_EQ(std::string(got->begin(), got->end()), *c.decoded) << c.text;
    }
    auto bad = decode_base64("QUJD\nQUJD");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Invalid symbol 10, offset 4.");
}

TEST(ImageUploadTest, ChecksTheSizeThenDecompressesUnderTheLock) {
    // One capture spans the whole test and its lines add up, so the check for an empty log has to
    // come before the calls that log.
    zorvan::testing::LogCapture log("folioview::quillet::image");
    auto slot_with = [](std::uint32_t width, std::uint32_t height) {
        auto slot = std::make_shared<ImageDataSlot>();
        ImageData data;
        std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 9);
        data.lz4_blob = compress_rgba(pixels.data(), pixels.size());
        data.dimensions = {width, height};
        slot->store(std::move(data));
        return slot;
    };
    // An empty slot gives nothing and logs nothing, unlike the refusals below.
    EXPECT_FALSE(pixels_for_upload(ImageDataSlot{}, 4096).has_value());
    EXPECT_TRUE(log.lines().empty());

    EXPECT_FALSE(pixels_for_upload(*slot_with(0, 5), 4096).has_value());
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Invalid buffer dimensions"));

    auto huge = std::make_shared<ImageDataSlot>();
    // The blob is empty, so this has to be refused on the size alone. The width is 2^30: at 4
    // bytes a pixel a row is 2^32 bytes, one more than 32 bits can express, which fits the maximum
    // of 1,073,741,823. UINT32_MAX as the device limit keeps that other check out of the way.
    huge->store(ImageData{{}, {1073741824u, 1u}, true});
    EXPECT_FALSE(pixels_for_upload(*huge, UINT32_MAX).has_value());
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "Image dimensions too large: (1073741824, 1) (max 1073741823)"));

    // Beyond what the device can hold: skipped with a warning, not an error of the frame.
    EXPECT_FALSE(pixels_for_upload(*slot_with(32, 8), 16).has_value());
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "Image dimensions (32, 8) exceed the device's texture limit 16; "
                             "image skipped"));

    // Those refusals hold for every picture of the size.
    EXPECT_TRUE(refuses_dimensions({32, 8}, 16));
    EXPECT_TRUE(refuses_dimensions({8, 17}, 16));
    EXPECT_TRUE(refuses_dimensions({0, 5}, 4096));
    EXPECT_TRUE(refuses_dimensions({1073741824u, 1u}, UINT32_MAX));
    EXPECT_FALSE(refuses_dimensions({16, 2}, 16));

    auto pixels = pixels_for_upload(*slot_with(16, 2), 16);
    ASSERT_TRUE(pixels.has_value());
    EXPECT_EQ(pixels->width, 16u);
    EXPECT_EQ(pixels->height, 2u);
    EXPECT_EQ(pixels->rgba, std::vector<std::uint8_t>(16 * 2 * 4, 9));
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Creating texture with dimensions: (16, 2)"));
    // Exactly one timing line in the whole test: the pictures refused above didn't get as far as
    // decompression.
    EXPECT_EQ(log.texts(spdlog::level::debug, "Decompressing image: Time ").size(), 1u);
}

}  // namespace
}  // namespace folioview::quillet::image
