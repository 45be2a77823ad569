// The frame writer and the surface list of a guest that draws its own frames, on real
// shared surfaces and a real host channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "runtime/guest_capabilities.hpp"
#include "runtime/guest_runtime.hpp"
#include "support/guest_handshake.hpp"
#include "support/test_host.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace zorvan::framework {
namespace {

using ipc::testsupport::TestHost;
using testsupport::handshake;
using testsupport::HandshakeReplies;

// Each test starts with a fresh host and a guest runtime that has finished the handshake, then
// writes frames through write_frame_to_surface. A test checks two sides of each write: the bytes
// in the surface's memory, and the FramePresented messages drained from the host's channel.
// Surfaces are usually filled with 0x11 beforehand, so that bytes the writer left alone differ
// from those it copied or cleared.
class SurfaceOutput : public ::testing::Test {
  protected:
    // A window of 10 × 4 pixels: rows of 40 bytes padded to a 64-byte stride.
    void SetUp() override {
        // Set before the handshake starts the guest's thread, which needs the socket path to find
        // this host.
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        HandshakeReplies replies;
        auto made = handshake(
            host, testsupport::window_of_size(kWidth, kHeight),
            [] { return GuestRuntime::new_with_capabilities(capabilities::kFolioview); }, &replies);
        ASSERT_TRUE(std::holds_alternative<ipc::InitializeAck>(replies.ack));
        ASSERT_TRUE(std::holds_alternative<ipc::AnnounceGpuSurfaces>(replies.surfaces));
        // A fatal failure here makes gtest skip the test body, so the tests dereference the
        // runtime without checking it.
        ASSERT_TRUE(made) << made.error();
        runtime.emplace(std::move(*made));
    }
    // The environment belongs to the whole process, and the host's folder is removed with the
    // fixture; a later test must not inherit paths into it.
    void TearDown() override {
        unsetenv("ZORVAN_IPC_SERVER");
        unsetenv("ZORVAN_APP_DATA_DIR");
    }

    // Drains the channel without blocking, so a second call returns only what was sent since the
    // first. Messages of other kinds are dropped.
    std::vector<ipc::FramePresented> frames() {
        std::vector<ipc::FramePresented> out;
        while (auto m = host.try_receive()) {
            if (auto* f = std::get_if<ipc::FramePresented>(&*m)) out.push_back(*f);
        }
        return out;
    }
    GpuSurface& surface(std::size_t i) {
        return const_cast<GpuSurface&>((*runtime->gpu_allocator())->surfaces().at(i));
    }
    // Covers the row padding too: 64 bytes by 4 rows, 256 in all.
    void fill(std::size_t i, std::uint8_t value) {
        GpuSurface& s = surface(i);
        std::memset(s.base_address, value, static_cast<std::size_t>(s.bytes_per_row) * s.height);
    }
    // A frame whose every byte names its pixel: B = x, G = y, R = 0x80, A = 0xFF.
    static std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h) {
        // Rows are packed without padding, so 10 × 4 pixels give 160 bytes.
        std::vector<std::uint8_t> out;
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                out.insert(out.end(), {std::uint8_t(x), std::uint8_t(y), 0x80, 0xFF});
            }
        }
        return out;
    }
    // x may run past the width: x = 10 is byte 40 of a row, the first padding byte.
    const std::uint8_t* at(std::size_t i, std::uint32_t x, std::uint32_t y) {
        GpuSurface& s = surface(i);
        return s.base_address + y * s.bytes_per_row + x * 4;
    }

    static constexpr std::uint32_t kWidth = 10;
    static constexpr std::uint32_t kHeight = 4;
    // Declared before the runtime, so the runtime is destroyed first, while the host's socket and
    // folder still exist.
    TestHost host;
    std::optional<GuestRuntime> runtime;
};

TEST_F(SurfaceOutput, SurfacePointersListTheRingInOrder) {
    auto pointers = runtime->surface_pointers();
    ASSERT_TRUE(pointers);
    const auto& ring = (*runtime->gpu_allocator())->surfaces();
    ASSERT_EQ(pointers->size(), 3u);
    for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ((*pointers)[i], ring[i].surface);
    // `ring` refers into the allocator, so it must not be read after this.
    runtime->drop_gpu_allocator();
    EXPECT_FALSE(runtime->surface_pointers());
}

TEST_F(SurfaceOutput, RowsLandAtTheStrideAndTheRingAdvances) {
    ASSERT_EQ(surface(0).bytes_per_row, 64u);
    const ipc::Rect rect{0, 0, kWidth, kHeight};
    // Four frames on three surfaces: the last wraps to surface 0 while its frame id goes on to 3.
    for (std::size_t i = 0; i < 4; ++i) {
        fill(i % 3, 0x11);
        auto data = frame(kWidth, kHeight);
        ASSERT_TRUE(runtime->write_frame_to_surface(data, kWidth, kHeight, {rect}));
    }
    auto sent = frames();
    ASSERT_EQ(sent.size(), 4u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].surface_index, i % 3);
        EXPECT_EQ(sent[i].frame_id, i);
        EXPECT_EQ(sent[i].epoch, runtime->announced_epoch);
        EXPECT_EQ(sent[i].rects, std::vector<ipc::Rect>{rect});
        EXPECT_FALSE(sent[i].extra);
    }
    // A full-size frame is copied without clearing: the row padding keeps its bytes.
    EXPECT_EQ(at(0, 9, 3)[0], 9);
    // Pixel (9, 3) moves from byte 156 of the packed data to byte 3 * 64 + 36 = 228 of the
    // surface.
    EXPECT_EQ(at(0, 9, 3)[1], 3);
    EXPECT_EQ(at(0, 9, 3)[2], 0x80);
    EXPECT_EQ(at(0, 10, 0)[0], 0x11);
}

TEST_F(SurfaceOutput, SmallerLargerAndShortFrames) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        std::size_t trim;          // bytes taken off the data
        std::uint8_t right_edge;   // byte at (9, 0)
        // Blue is x, so at x = 0 a copied and a cleared byte both read 0; only 0x11 shows a row
        // left untouched.
        std::uint8_t bottom_edge;  // byte at (0, 3)
        std::uint8_t padding;      // byte at (10, 0), beyond the row
        const char* error_line;
    };
    const Case cases[] = {
        {"one pixel narrower clears first", 9, 4, 0, 0x00, 0x00, 0x00, nullptr},
        {"one row shorter clears first", 10, 3, 0, 9, 0x00, 0x00, nullptr},
        {"larger is clipped", 12, 6, 0, 9, 0, 0x11, nullptr},
        {"one byte short skips the last row", 10, 4, 1, 9, 0x11, 0x11,
         "Frame data too small at row 3: need 160 bytes but only 159 available"},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorvan::testing::LogCapture log("zorvan_app_framework::gpu_surface");
        fill(index, 0x11);
        auto data = frame(c.w, c.h);
        data.resize(data.size() - c.trim);
        ASSERT_TRUE(runtime->write_frame_to_surface(data, c.w, c.h, {}));
        EXPECT_EQ(at(index, 9, 0)[0], c.right_edge);
        EXPECT_EQ(at(index, 0, 3)[0], c.bottom_edge);
        EXPECT_EQ(at(index, 10, 0)[0], c.padding);
        if (c.error_line) {
            EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{c.error_line});
            EXPECT_EQ(at(index, 0, 3)[1], 0x11);  // the last row was not written
            // Green carries y, so row 2 reads 2 and is known to be copied, not cleared.
            EXPECT_EQ(at(index, 0, 2)[1], 2);
        } else {
            EXPECT_TRUE(log.texts(spdlog::level::err).empty());
        }
        ASSERT_EQ(frames().size(), 1u);  // presented all the same
        // Follows the writer's own ring position; the fourth case lands on surface 0 again, hence
        // the refill for each case.
        index = (index + 1) % 3;
    }
}

TEST_F(SurfaceOutput, HiddenWindowLeavesSurfaceAndRing) {
    runtime->visible = false;
    fill(0, 0x11);
    auto data = frame(kWidth, kHeight);
    ASSERT_TRUE(runtime->write_frame_to_surface(data, kWidth, kHeight, {}));
    EXPECT_EQ(at(0, 0, 0)[2], 0x11);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ((*runtime->gpu_allocator())->current_index(), 0u);
    // Hidden, even a missing ring is no error.
    runtime->drop_gpu_allocator();
    // Visibility is tested before the ring, so the same call fails only once the window is shown.
    EXPECT_TRUE(runtime->write_frame_to_surface(data, kWidth, kHeight, {}));
    runtime->visible = true;
    auto refused = runtime->write_frame_to_surface(data, kWidth, kHeight, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "GPU surfaces not enabled");
}

TEST_F(SurfaceOutput, FailedSendLeavesTheRing) {
    host.close_channels();
    auto data = frame(kWidth, kHeight);
    auto failed = runtime->write_frame_to_surface(data, kWidth, kHeight, {});
    ASSERT_FALSE(failed);
    // Only the prefix is compared, as the rest depends on the cause of the failed send.
    EXPECT_EQ(failed.error().rfind("Failed to send IPC message: ", 0), 0u) << failed.error();
    // Index and frame id move on only after a successful send, so the next attempt would reuse
    // surface 0 and id 0.
    EXPECT_EQ((*runtime->gpu_allocator())->current_index(), 0u);
    EXPECT_EQ((*runtime->gpu_allocator())->frame_id(), 0u);
}

}  // namespace
}  // namespace zorvan::framework
