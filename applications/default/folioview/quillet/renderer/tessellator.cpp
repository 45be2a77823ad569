#include "quillet/renderer/tessellator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace folioview::quillet {
namespace {

// Control-point distance of a cubic that approximates a quarter circle.
constexpr float kKappa = 0.5522847498f;

}  // namespace

void Geometry::reset(float width, float height) {
    width_ = width > 0.0f ? width : 1.0f;
    height_ = height > 0.0f ? height : 1.0f;
    // Keep the first batch's storage: the next frame needs about as much again.
    if (batches_.empty()) batches_.emplace_back();
    batches_.resize(1);
    batches_.front().vertices.clear();
    batches_.front().indices.clear();
}

std::size_t Geometry::vertex_count() const {
    std::size_t n = 0;
    for (const auto& batch : batches_) n += batch.vertices.size();
    return n;
}

std::size_t Geometry::index_count() const {
    std::size_t n = 0;
    for (const auto& batch : batches_) n += batch.indices.size();
    return n;
}

void Geometry::fill_rect(float x, float y, float w, float h, std::array<float, 4> color) {
    scratch_.clear();
    // Bottom-left, bottom-right, top-right, top-left.
    scratch_.push_back({x, y + h});
    scratch_.push_back({x + w, y + h});
    scratch_.push_back({x + w, y});
    scratch_.push_back({x, y});
    fill_convex(scratch_, color);
}

void Geometry::fill_rounded_rect(float x, float y, float w, float h, std::array<float, 4> color,
                                 float radius) {
    float r = std::min(radius, std::min(w, h) * 0.5f);
    if (!(r > 0.0f)) {
        fill_rect(x, y, w, h, color);
        return;
    }
    // Segments per corner from the cubic's second differences against the tolerance.
    float deviation = 0.75f * r * (1.0f - kKappa) * 2.0f;
    int segments = static_cast<int>(std::ceil(std::sqrt(deviation / kTolerance)));
    segments = std::clamp(segments, 1, 64);
    // Four corner fans around the corners' centres, an inner rectangle and four edge
    // bands: every triangle stays small, so a rasteriser that bins by tile touches few
    // tiles per triangle (a fan over the whole outline would give long slivers).
    const float k = r * kKappa;
    const float right = x + w;
    const float bottom = y + h;
    const std::size_t per_corner = static_cast<std::size_t>(segments) + 1;
    const std::size_t count = 4 + 4 * per_corner;
    if (batches_.empty()) batches_.emplace_back();
    if (batches_.back().vertices.size() + count > kMaxBatchVertices) batches_.emplace_back();
    ShapeBatch& batch = batches_.back();
    const auto begin = static_cast<std::uint16_t>(batch.vertices.size());
    auto push = [&](Point p) {
        batch.vertices.push_back(
            {{p.x / width_ * 2.0f - 1.0f, 1.0f - p.y / height_ * 2.0f, 0.0f}, color});
    };
    // Corners clockwise on screen: top-right, bottom-right, bottom-left, top-left.
    const Point centres[4] = {
        {right - r, y + r}, {right - r, bottom - r}, {x + r, bottom - r}, {x + r, y + r}};
    const Point curves[4][4] = {
        {{right - r, y}, {right - r + k, y}, {right, y + r - k}, {right, y + r}},
        {{right, bottom - r},
         {right, bottom - r + k},
         {right - r + k, bottom},
         {right - r, bottom}},
        {{x + r, bottom}, {x + r - k, bottom}, {x, bottom - r + k}, {x, bottom - r}},
        {{x, y + r}, {x, y + r - k}, {x + r - k, y}, {x + r, y}}};
    for (const Point& c : centres) push(c);
    for (const auto& curve : curves) {
        for (int i = 0; i <= segments; ++i) {
            float t = static_cast<float>(i) / static_cast<float>(segments);
            float u = 1.0f - t;
            float b0 = u * u * u;
            float b1 = 3.0f * u * u * t;
            float b2 = 3.0f * u * t * t;
            float b3 = t * t * t;
            push({b0 * curve[0].x + b1 * curve[1].x + b2 * curve[2].x + b3 * curve[3].x,
                  b0 * curve[0].y + b1 * curve[1].y + b2 * curve[2].y + b3 * curve[3].y});
        }
    }
    auto centre = [&](std::size_t c) { return static_cast<std::uint16_t>(begin + c); };
    auto arc = [&](std::size_t c, std::size_t i) {
        return static_cast<std::uint16_t>(begin + 4 + c * per_corner + i);
    };
    for (std::size_t c = 0; c < 4; ++c) {
        for (std::size_t i = 0; i + 1 < per_corner; ++i)
            add_triangle(batch, centre(c), arc(c, i), arc(c, i + 1));
        // The band from this corner's arc end to the next corner's arc start.
        const std::size_t next = (c + 1) % 4;
        add_triangle(batch, centre(c), arc(c, per_corner - 1), arc(next, 0));
        add_triangle(batch, centre(c), arc(next, 0), centre(next));
    }
    add_triangle(batch, centre(0), centre(1), centre(2));
    add_triangle(batch, centre(2), centre(3), centre(0));
}

void Geometry::fill_convex(const std::vector<Point>& points, std::array<float, 4> color) {
    if (points.size() < 3) return;
    if (batches_.empty()) batches_.emplace_back();
    if (batches_.back().vertices.size() + points.size() > kMaxBatchVertices)
        batches_.emplace_back();
    ShapeBatch& batch = batches_.back();
    auto begin = static_cast<std::uint16_t>(batch.vertices.size());
    for (const Point& p : points) {
        batch.vertices.push_back(
            {{p.x / width_ * 2.0f - 1.0f, 1.0f - p.y / height_ * 2.0f, 0.0f}, color});
    }
    for (std::size_t i = 1; i + 1 < points.size(); ++i) {
        add_triangle(batch, begin, static_cast<std::uint16_t>(begin + i),
                     static_cast<std::uint16_t>(begin + i + 1));
    }
}

void Geometry::add_triangle(ShapeBatch& batch, std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    if (a == b || b == c || a == c) std::printf("bad triangle %u %u %u\n", a, b, c);
    batch.indices.push_back(a);
    batch.indices.push_back(b);
    batch.indices.push_back(c);
}

}  // namespace folioview::quillet
