#version 450
// Glyph quads: position in pixels (y downwards), atlas coordinates, straight colour.
layout(push_constant) uniform Screen {
    vec2 size;
} screen;

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;

layout(location = 0) out vec2 v_uv;
// One colour a quad: flat, so the rasteriser sets up no interpolation for it.
layout(location = 1) flat out vec4 v_color;

void main() {
    gl_Position = vec4(position / screen.size * 2.0 - vec2(1.0, 1.0), 0.0, 1.0);
    v_uv = uv;
    v_color = color;
}
