#version 450
// Solid shapes: clip-space positions with y pointing up, opaque colours.
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color;
// One colour a shape: flat, so the rasteriser sets up no interpolation for it.
layout(location = 0) flat out vec4 v_color;

void main() {
    // Vulkan's clip space points y down.
    gl_Position = vec4(position.x, -position.y, position.z, 1.0);
    v_color = color;
}
