#pragma once
// Turning a decoded picture into what the image pipeline draws: a texture with its
// corner parameters and bind group, rebuilt on every draw, and the quad it is drawn on.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "quillet/element.hpp"
#include "quillet/renderer/vk_device.hpp"

namespace folioview::quillet {

// The bind group of one image (texture, sampler, corner parameters), kept in the
// element's render cache until the next draw rebuilds it.
struct ImageRenderCache {
    ImageRenderCache() = default;
    ImageRenderCache(const ImageRenderCache&) = delete;
    ImageRenderCache& operator=(const ImageRenderCache&) = delete;
    ~ImageRenderCache();

    gpu::DevicePtr device;
    gpu::Texture texture;
    gpu::Buffer params;   // "Image Params Buffer": the 16 bytes of ImageParams
    gpu::Buffer staging;  // the decompressed pixels until the frame copies them
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet bind_group = VK_NULL_HANDLE;
    std::array<float, 4> image_params{0, 0, 0, 0};
    bool uploaded = false;
};

// x: the corner radius in texture units (at most 0.5), y: the aspect ratio.
std::array<float, 4> image_params(float radius, float width, float height);

// Nothing for an empty slot, a zero or oversized dimension, or a picture the device cannot
// hold; the frame then skips the image. The texture holds the pixels as plain unorm
// values, sampled without sRGB decoding.
std::shared_ptr<ImageRenderCache> upload_image_texture(Image& image, const gpu::DevicePtr& device,
                                                       VkSampler sampler,
                                                       VkDescriptorSetLayout layout,
                                                       float corner_radius, float width,
                                                       float height);

// 20 bytes: clip-space position (z always 0) and texture coordinates.
struct ImageVertex {
    std::array<float, 3> position;
    std::array<float, 2> tex_coords;
};
static_assert(sizeof(ImageVertex) == 20);

using Size2 = std::array<float, 2>;

// One corner (x and y each −1 or 1) of the unit quad placed at pos with size on a screen
// (pixels, y downwards); (0, 0, 0) for invalid input.
std::array<float, 3> image_vertex_position(float x, float y, Size2 pos, Size2 size, Size2 screen);
// The four vertices of the quad, in drawing order.
std::optional<std::array<ImageVertex, 4>> image_quad(Size2 pos, Size2 size, Size2 screen_size);
// The quad as a vertex buffer; nothing for an invalid size or screen size.
std::optional<gpu::Buffer> vertex_buf(const gpu::DevicePtr& device, Size2 pos, Size2 size,
                                      Size2 screen_size);

}  // namespace folioview::quillet
