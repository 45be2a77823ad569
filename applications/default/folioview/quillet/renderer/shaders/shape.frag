#version 450
layout(location = 0) flat in vec4 v_color;
layout(location = 0) out vec4 out_color;

void main() {
    // The vertex alpha is never used: every solid shape is opaque.
    out_color = vec4(v_color.rgb, 1.0);
}
