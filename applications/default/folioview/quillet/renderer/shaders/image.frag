#version 450
// A picture with rounded corners. The texture holds the file's sRGB bytes as plain unorm
// values, so they reach the (non-sRGB) target unchanged.
layout(location = 0) in vec2 v_tex_coords;
layout(location = 0) out vec4 out_color;

layout(set = 0, binding = 0) uniform texture2D image_texture;
layout(set = 0, binding = 1) uniform sampler image_sampler;
layout(set = 0, binding = 2) uniform ImageParams {
    vec4 corner_radius;  // x: radius in texture units, y: width / height
} params;

void main() {
    vec4 color = texture(sampler2D(image_texture, image_sampler), v_tex_coords);
    float r = params.corner_radius.x;
    float a = params.corner_radius.y;
    if (r <= 0.0) {
        out_color = color;
        return;
    }
    vec2 p = v_tex_coords - vec2(0.5, 0.5);
    p = vec2(p.x, p.y / a);
    vec2 b = vec2(0.5, 0.5 / a);
    vec2 q = abs(p) - b + vec2(r, r);
    float d = min(max(q.x, q.y), 0.0) + length(max(q, vec2(0.0))) - r;
    float e = fwidth(d) * 1.5;
    out_color = vec4(color.rgb, color.a * (1.0 - smoothstep(-e, e, d)));
}
