#pragma once
// Solid shapes of a frame: rectangles and rounded rectangles turned into triangles in
// clip space. Vertex ids are 16 bits, so the vertices go in batches of at most 65,535;
// a shape that no longer fits the current batch starts the next one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace folioview::quillet {

// 28 bytes: clip-space position (z always 0) and an RGBA colour.
struct ShapeVertex {
    std::array<float, 3> position;
    std::array<float, 4> color;
};
static_assert(sizeof(ShapeVertex) == 28);

struct ShapeBatch {
    std::vector<ShapeVertex> vertices;
    std::vector<std::uint16_t> indices;
};

class Geometry {
  public:
    static constexpr std::size_t kMaxBatchVertices = 65535;
    static constexpr float kTolerance = 0.1f;

    // width and height: the target size, for the conversion to clip space.
    void reset(float width, float height);

    // Axis-aligned rectangle in screen pixels (y downwards).
    void fill_rect(float x, float y, float w, float h, std::array<float, 4> color);
    // The radius is limited to half the shorter side; each corner is one cubic curve,
    // flattened within the tolerance.
    void fill_rounded_rect(float x, float y, float w, float h, std::array<float, 4> color,
                           float radius);

    const std::vector<ShapeBatch>& batches() const { return batches_; }
    std::size_t vertex_count() const;
    std::size_t index_count() const;
    bool empty() const { return index_count() == 0; }

  private:
    struct Point {
        float x;
        float y;
    };
    // A convex polygon, as a fan around its first point.
    void fill_convex(const std::vector<Point>& points, std::array<float, 4> color);
    void add_triangle(ShapeBatch& batch, std::uint16_t a, std::uint16_t b, std::uint16_t c);

    float width_ = 1.0f;
    float height_ = 1.0f;
    std::vector<ShapeBatch> batches_;
    std::vector<Point> scratch_;
};

}  // namespace folioview::quillet
