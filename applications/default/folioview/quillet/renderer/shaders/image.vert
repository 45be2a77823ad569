#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex_coords;
layout(location = 0) out vec2 v_tex_coords;

void main() {
    gl_Position = vec4(position.x, -position.y, position.z, 1.0);
    v_tex_coords = tex_coords;
}
