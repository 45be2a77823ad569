#version 450
// A coverage glyph drawn as a point: only the pixels of its bitmap's box are kept, each
// reading exactly its own texel; the output is premultiplied.
layout(location = 0) flat in ivec4 v_box;
layout(location = 1) flat in ivec2 v_offset;
layout(location = 2) flat in vec4 v_color;
layout(location = 0) out vec4 out_color;

layout(set = 0, binding = 0) uniform texture2D coverage_atlas;
layout(set = 0, binding = 2) uniform sampler atlas_sampler;

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    if (any(lessThan(p, v_box.xy)) || any(greaterThanEqual(p, v_box.zw))) discard;
    float coverage = texelFetch(sampler2D(coverage_atlas, atlas_sampler), p + v_offset, 0).r;
    // Nothing to blend where the glyph has no ink.
    if (coverage == 0.0) discard;
    float alpha = v_color.a * coverage;
    out_color = vec4(v_color.rgb * alpha, alpha);
}
