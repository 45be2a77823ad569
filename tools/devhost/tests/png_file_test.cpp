/*
 * Writes small images to a temporary directory and reads them back to check pixels, alpha
 * conversion, file replacement and errors. In memory the pixels are premultiplied BGRA, while the
 * file and what is read back hold straight alpha, so an exact round trip holds just for opaque
 * images.
 */
#include "devhost/png_file.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace devhost {
namespace {

using testing::TempDir;

Image sample() {
    Image image;
    image.width = 3;
    image.height = 2;
    // Rows follow each other without padding: 3 * 2 * 4 = 24 bytes. Each alpha is 0xFF, so the
    // alpha conversion changes nothing.
    image.bgra = {
        0x10, 0x20, 0x30, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF,
        0x00, 0xFF, 0x00, 0xFF, 0x01, 0x02, 0x03, 0xFF, 0xFE, 0xFD, 0xFC, 0xFF,
    };
    return image;
}

TEST(devhostPngFile, RoundTripsOpaquePixelsExactly) {
    TempDir dir;
    std::string path = dir / "frame.png";
    ASSERT_TRUE(write_png_file(path, sample()));
    auto back = read_png_file(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 3u);
    EXPECT_EQ(back->height, 2u);
    EXPECT_EQ(back->bgra, sample().bgra);
    // Pixel (2, 0) starts at byte 8, the last of the first row.
    EXPECT_EQ(back->pixel(2, 0), (std::array<std::uint8_t, 4>{0xFF, 0x00, 0x00, 0xFF}));
}

TEST(devhostPngFile, WritesStraightAlphaFromPremultipliedPixels) {
    TempDir dir;
    Image image;
    image.width = 2;
    image.height = 1;
    // Half-transparent (128): premultiplied 0x40 is straight 0x80. Fully transparent stays.
    image.bgra = {0x40, 0x20, 0x10, 0x80, 0x00, 0x00, 0x00, 0x00};
    std::string path = dir / "alpha.png";
    ASSERT_TRUE(write_png_file(path, image));
    auto back = read_png_file(path);
    ASSERT_TRUE(back) << back.error();
    auto p = back->pixel(0, 0);
    // 0x40 * 255 / 128 is 127.5, so rounding may give 0x7F or 0x80; the tolerance of 1 accepts
    // both.
    EXPECT_NEAR(p[0], 0x80, 1);
    EXPECT_NEAR(p[1], 0x40, 1);
    EXPECT_NEAR(p[2], 0x20, 1);
    EXPECT_EQ(p[3], 0x80);
    EXPECT_EQ(back->pixel(1, 0)[3], 0);
}

TEST(devhostPngFile, ReplacesASymlinkInsteadOfWritingThroughIt) {
    TempDir dir;
    std::string victim = dir / "victim.txt";
    testing::write_text(victim, "keep");
    std::string link = dir / "out.png";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_TRUE(write_png_file(link, sample()));
    // The old target keeps its text and the path is no link any more, so the directory entry
    // itself was replaced.
    EXPECT_EQ(testing::read_text(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(read_png_file(link));
}

TEST(devhostPngFile, ReportsErrorsClearly) {
    TempDir dir;
    auto missing_dir = write_png_file(dir / "no/such/dir.png", sample());
    ASSERT_FALSE(missing_dir);
    EXPECT_NE(missing_dir.error().find("cannot write"), std::string::npos);
    EXPECT_FALSE(write_png_file(dir / "empty.png", Image{}));
    Image wrong = sample();
    // 23 bytes no longer match 3x2 pixels.
    wrong.bgra.pop_back();
    EXPECT_FALSE(write_png_file(dir / "wrong.png", wrong));
    auto not_png = dir / "text.png";
    testing::write_text(not_png, "not a png");
    EXPECT_FALSE(read_png_file(not_png));
    // Nothing half-written is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".devhost-png-"), std::string::npos);
    }
}

}  // namespace
}  // namespace devhost
