/*
 * Checks how the guest's ring of shared surfaces is laid out, announced, stepped through and
 * replaced, and how the bridge calls beneath it create and release one surface. Allocating a ring
 * yields descriptors whose ids another mapping can open, which is how the tests look at the memory
 * from the host's side. The epoch counts rings and the frame id counts advances within one ring,
 * so a new ring raises the first and resets the second. A request refused for its size leaves that
 * state alone, while a failure during creation does not.
 */
#include "gpu_surface/gpu_surface_allocator.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <set>

#include "iosurface_bridge/surface_lookup.hpp"

namespace zorvan::framework {
namespace {

// The pixel bytes are rounded up to a multiple of 64: 17 pixels take 68 bytes and get 128, 900
// take 3600 and get 3648. Width 0 gives 0, not a minimum row.
TEST(SurfaceStride, RoundsFourBytesAPixelUpTo64) {
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {
        {1, 64}, {16, 64}, {17, 128}, {100, 448}, {900, 3648}, {1800, 7232}, {0, 0},
        {0xFFFFFFFFu, 17179869184ull}};  // would wrap in 32 bits
    for (auto [width, stride] : cases) EXPECT_EQ(surface_stride(width), stride) << width;
}

// std::get throws if the handle holds another alternative, so a descriptor of the wrong kind fails
// the test.
std::uint32_t id_of(const ipc::SurfaceDescriptor& d) {
    return std::get<ipc::SurfaceHandle::IoSurface>(d.handle.value).surface_id;
}

TEST(GpuSurfaceAllocator, AllocatesAnnouncesAndReplacesRings) {
    GpuSurfaceAllocator allocator(ipc::Size{8192, 8192});
    EXPECT_EQ(allocator.epoch(), 0u);
    EXPECT_FALSE(allocator.current_surface());

    auto first = allocator.allocate_ring(1800, 1160, 3);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 3u);
    // A set, so a repeated id would leave fewer than three entries. Its ids are kept to show later
    // that the first ring is gone.
    std::set<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto& d = (*first)[i];
        EXPECT_EQ(d.index, i);
        EXPECT_EQ(d.width, 1800u);
        EXPECT_EQ(d.height, 1160u);
        EXPECT_EQ(d.stride, 7232u);
        ids.insert(id_of(d));
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(allocator.epoch(), 1u);
    EXPECT_EQ(allocator.frame_id(), 0u);
    EXPECT_EQ(allocator.current_index(), 0u);
    EXPECT_EQ(allocator.allocated_width(), 1800u);
    EXPECT_EQ(allocator.allocated_height(), 1160u);

    // The host can map what the guest writes.
    auto current = allocator.current_surface();
    ASSERT_TRUE(current);
    (*current)->base_address[7232 * 5 + 8] = 0xAB;
    // Opened by id alone, as another process would. The byte checked lies in row 5 at offset 8,
    // the third pixel, so a wrong stride would miss it.
    auto mapped = MappedSurface::open(id_of((*first)[0]), 1160, 7232);
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_EQ(mapped->data()[7232 * 5 + 8], 0xAB);

    auto announce = allocator.announcement(*first);
    EXPECT_EQ(announce.epoch, 1u);
    EXPECT_EQ(announce.kind, ipc::SurfaceKind::Kind1);
    EXPECT_EQ(announce.count, 3u);

    // Three advances over three slots take the index through 1 and 2 back to 0, while the frame id
    // does not wrap and reaches 3.
    ASSERT_TRUE(allocator.advance());
    ASSERT_TRUE(allocator.advance());
    EXPECT_EQ(allocator.current_index(), 2u);
    ASSERT_TRUE(allocator.advance());
    EXPECT_EQ(allocator.current_index(), 0u);
    EXPECT_EQ(allocator.frame_id(), 3u);

    auto second = allocator.allocate_ring(100, 10, 3);
    ASSERT_TRUE(second);
    EXPECT_EQ(allocator.epoch(), 2u);
    EXPECT_EQ(allocator.frame_id(), 0u);
    EXPECT_EQ(allocator.current_index(), 0u);
    EXPECT_EQ((*second)[0].stride, 448u);
    // The old surfaces are gone.
    for (auto id : ids) EXPECT_FALSE(MappedSurface::open(id, 1160, 7232)) << id;
}

TEST(GpuSurfaceAllocator, RingOfOneAndRingOfZero) {
    GpuSurfaceAllocator allocator;
    ASSERT_TRUE(allocator.allocate_ring(16, 16, 1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(allocator.advance());
    EXPECT_EQ(allocator.current_index(), 0u);
    EXPECT_EQ(allocator.frame_id(), 3u);

    // A ring of zero is a successful allocation that still replaces the old one. Only asking for
    // the current surface or advancing reports that there is nothing to use.
    auto empty = allocator.allocate_ring(16, 16, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(allocator.announcement(*empty).count, 0u);
    auto current = allocator.current_surface();
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error(), "No GPU surfaces allocated");
    auto advanced = allocator.advance();
    ASSERT_FALSE(advanced);
    EXPECT_EQ(advanced.error(), "No GPU surfaces allocated");
}

TEST(GpuSurfaceAllocator, RefusesOversizedRequestsWithoutChangingTheRing) {
    GpuSurfaceAllocator allocator(ipc::Size{4096, 4096});
    ASSERT_TRUE(allocator.allocate_ring(64, 64, 1));
    // Width and height each exceed the limit alone, by one, and then both at the 32-bit maximum.
    for (auto [w, h] : {std::pair{4097u, 10u}, std::pair{10u, 4097u},
                        std::pair{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        auto r = allocator.allocate_ring(w, h, 1);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("exceeds the maximum 4096x4096"), std::string::npos) << r.error();
    }
    EXPECT_EQ(allocator.epoch(), 1u);
    EXPECT_EQ(allocator.ring_len(), 1u);
    EXPECT_EQ(allocator.allocated_width(), 64u);
}

TEST(GpuSurfaceAllocator, ZeroSizedSurfaceFailsLikeACreationFailure) {
    GpuSurfaceAllocator allocator;
    ASSERT_TRUE(allocator.allocate_ring(32, 32, 2));
    // A zero width passes the size limit and fails only on creation, when the old ring has already
    // been given up. Afterwards the allocated dimensions say nothing about whether surfaces exist;
    // ring_len() does.
    auto r = allocator.allocate_ring(0, 10, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create IOSurface");
    // The epoch moved on, the old ring is gone, the old dimensions stay.
    EXPECT_EQ(allocator.epoch(), 2u);
    EXPECT_EQ(allocator.ring_len(), 0u);
    EXPECT_EQ(allocator.allocated_width(), 32u);
}

TEST(IoSurfaceBridge, CreateChecksArgumentsAndReleaseUnlinks) {
    EXPECT_EQ(zorvan_iosurface_create_bgra8(10, 10, 39), nullptr);  // stride below 4 * width
    EXPECT_EQ(zorvan_iosurface_create_bgra8(-1, 10, 64), nullptr);
    EXPECT_EQ(zorvan_iosurface_create_bgra8(10, 0, 64), nullptr);
    zorvan_iosurface_release(nullptr);

    ZorvanIOSurfaceRef s = zorvan_iosurface_create_bgra8(10, 3, 64);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zorvan_iosurface_get_width(s), 10u);
    EXPECT_EQ(zorvan_iosurface_get_height(s), 3u);
    EXPECT_EQ(zorvan_iosurface_get_bytes_per_row(s), 64u);
    // The size is height times stride, 3 * 64 = 192. Asking for four rows below needs 256, so that
    // mapping is refused.
    EXPECT_EQ(zorvan_iosurface_get_alloc_size(s), 192u);
    std::uint32_t id = zorvan_iosurface_get_id(s);
    EXPECT_TRUE(MappedSurface::open(id, 3, 64));
    auto too_big = MappedSurface::open(id, 4, 64);
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().find("expected 256"), std::string::npos);
    zorvan_iosurface_release(s);
    EXPECT_FALSE(MappedSurface::open(id, 3, 64));
}

}  // namespace
}  // namespace zorvan::framework
