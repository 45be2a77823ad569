#version 450
// Colour glyphs (emoji bitmaps, premultiplied) are filtered: uv is normalised.
layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in vec4 v_color;
layout(location = 0) out vec4 out_color;

layout(set = 0, binding = 1) uniform texture2D color_atlas;
layout(set = 0, binding = 2) uniform sampler atlas_sampler;

void main() {
    out_color = texture(sampler2D(color_atlas, atlas_sampler), v_uv) * v_color.a;
}
