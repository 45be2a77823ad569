/*
 * Checks how Geometry turns filled shapes given in pixels into batches of vertices and 16-bit
 * indices. The tests pass the surface size to reset before they fill anything, since positions
 * come out in clip space relative to that size, and then read the batches back. They cover exact
 * corners, the cut corner radius and the split once a batch is full.
 */
#include "quillet/renderer/tessellator.hpp"

#include <gtest/gtest.h>

namespace folioview::quillet {
namespace {

TEST(Tessellator, RectangleCornersInClipSpace) {
    Geometry geometry;
    geometry.reset(200, 100);
    geometry.fill_rect(0, 0, 100, 50, {1, 0, 0, 1});
    ASSERT_EQ(geometry.batches().size(), 1u);
    const auto& batch = geometry.batches().front();
    ASSERT_EQ(batch.vertices.size(), 4u);
    ASSERT_EQ(batch.indices.size(), 6u);
    // Bottom-left, bottom-right, top-right, top-left.
    EXPECT_FLOAT_EQ(batch.vertices[0].position[0], -1.0f);
    // Pixel y grows downwards and clip y upwards: the lower edge at 50 of 100 gives 1 - 2 * 50 /
    // 100 = 0.
    EXPECT_FLOAT_EQ(batch.vertices[0].position[1], 0.0f);
    EXPECT_FLOAT_EQ(batch.vertices[2].position[0], 0.0f);
    EXPECT_FLOAT_EQ(batch.vertices[2].position[1], 1.0f);
    EXPECT_FLOAT_EQ(batch.vertices[3].color[0], 1.0f);
}

TEST(Tessellator, RoundedRectangleStaysInsideItsBoundsAndLimitsTheRadius) {
    Geometry geometry;
    geometry.reset(100, 100);
    // A radius beyond half the shorter side is cut to it: a 20-high box becomes a pill.
    geometry.fill_rounded_rect(10, 10, 80, 20, {0, 1, 0, 1}, 50);
    const auto& batch = geometry.batches().front();
    ASSERT_GT(batch.vertices.size(), 8u);
    float top = -2;
    float bottom = 2;
    for (const auto& v : batch.vertices) {
        EXPECT_GE(v.position[0], -0.8f - 1e-5f);
        EXPECT_LE(v.position[0], 0.8f + 1e-5f);
        top = std::max(top, v.position[1]);
        bottom = std::min(bottom, v.position[1]);
    }
    // Pixel y 10 of 100 gives 1 - 2 * 10 / 100 = 0.8, and y 30 gives 0.4.
    EXPECT_NEAR(top, 0.8f, 1e-4f);
    EXPECT_NEAR(bottom, 0.4f, 1e-4f);
    for (std::uint16_t index : batch.indices) EXPECT_LT(index, batch.vertices.size());
}

TEST(Tessellator, ShapesPastTheVertexLimitGoOnInANewBatch) {
    Geometry geometry;
    geometry.reset(400, 400);
    for (int i = 0; i < 5000; ++i) {
        geometry.fill_rounded_rect(static_cast<float>(i % 50) * 8, static_cast<float>(i / 50) * 5,
                                   6, 4, {0, 0, 1, 1}, 2);
    }
    ASSERT_GT(geometry.vertex_count(), Geometry::kMaxBatchVertices);
    ASSERT_GE(geometry.batches().size(), 2u);
    std::size_t shapes_vertices = 0;
    for (const auto& batch : geometry.batches()) {
        EXPECT_LE(batch.vertices.size(), Geometry::kMaxBatchVertices);
        // Indices count from the start of their own batch, so a shape that opens a new batch must
        // not refer to vertices of the one before.
        for (std::uint16_t index : batch.indices) ASSERT_LT(index, batch.vertices.size());
        shapes_vertices += batch.vertices.size();
    }
    EXPECT_EQ(shapes_vertices, geometry.vertex_count());
    geometry.reset(400, 400);
    // After reset one batch remains, but it holds nothing.
    EXPECT_EQ(geometry.batches().size(), 1u);
    EXPECT_TRUE(geometry.empty());
}

}  // namespace
}  // namespace folioview::quillet
