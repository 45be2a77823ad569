#version 450
// Kind 0 samples the coverage atlas and tints it; kind 1 samples the colour atlas, whose
// bitmaps are premultiplied. The output is premultiplied.
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 2) flat in uint v_kind;
layout(location = 0) out vec4 out_color;

layout(set = 0, binding = 0) uniform texture2D coverage_atlas;
layout(set = 0, binding = 1) uniform texture2D color_atlas;
layout(set = 0, binding = 2) uniform sampler atlas_sampler;

void main() {
    if (v_kind == 0u) {
        vec2 size = vec2(textureSize(sampler2D(coverage_atlas, atlas_sampler), 0));
        float coverage = texture(sampler2D(coverage_atlas, atlas_sampler), v_uv / size).r;
        float alpha = v_color.a * coverage;
        out_color = vec4(v_color.rgb * alpha, alpha);
    } else {
        vec2 size = vec2(textureSize(sampler2D(color_atlas, atlas_sampler), 0));
        out_color = texture(sampler2D(color_atlas, atlas_sampler), v_uv / size) * v_color.a;
    }
}
