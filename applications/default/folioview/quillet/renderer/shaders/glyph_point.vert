#version 450
// Coverage glyphs as points: one vertex a glyph, a square at least as large as its bitmap.
layout(push_constant) uniform Screen {
    vec2 size;
} screen;

layout(location = 0) in vec2 centre;  // pixels, y downwards
layout(location = 1) in float point_size;
layout(location = 2) in vec4 color;
layout(location = 3) in ivec4 box;    // the bitmap's pixels: x0, y0, x1, y1
layout(location = 4) in ivec2 atlas;  // the bitmap's top-left texel

layout(location = 0) flat out ivec4 v_box;
layout(location = 1) flat out ivec2 v_offset;
layout(location = 2) flat out vec4 v_color;

void main() {
    gl_Position = vec4(centre / screen.size * 2.0 - vec2(1.0, 1.0), 0.0, 1.0);
    gl_PointSize = point_size;
    v_box = box;
    v_offset = atlas - box.xy;
    v_color = color;
}
