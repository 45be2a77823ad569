#version 450
// Glyph quads: position in pixels, atlas position in texels, straight colour, atlas kind.
layout(push_constant) uniform Screen {
    vec2 size;
} screen;

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
layout(location = 3) in uint kind;

layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_color;
layout(location = 2) flat out uint v_kind;

void main() {
    vec2 clip = position / screen.size * 2.0 - vec2(1.0, 1.0);
    gl_Position = vec4(clip, 0.0, 1.0);
    v_uv = uv;
    v_color = color;
    v_kind = kind;
}
