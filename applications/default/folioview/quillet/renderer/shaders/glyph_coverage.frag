#version 450
// Coverage glyphs sit on whole pixels at their bitmap's size, so each pixel reads exactly
// one texel (uv in texels); the output is premultiplied.
layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in vec4 v_color;
layout(location = 0) out vec4 out_color;

layout(set = 0, binding = 0) uniform texture2D coverage_atlas;
layout(set = 0, binding = 2) uniform sampler atlas_sampler;

void main() {
    float coverage = texelFetch(sampler2D(coverage_atlas, atlas_sampler), ivec2(v_uv), 0).r;
    // Nothing to blend where the glyph has no ink.
    if (coverage == 0.0) discard;
    float alpha = v_color.a * coverage;
    out_color = vec4(v_color.rgb * alpha, alpha);
}
