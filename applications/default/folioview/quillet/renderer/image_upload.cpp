/*
 * Builds the GPU objects one picture needs for a draw and works out the quad it is drawn on.
 * upload_image_texture puts the decompressed pixels in a staging buffer and creates a still empty
 * texture beside it; the copy between them is left to the code that records the frame, so the
 * staging buffer must outlive that copy. image_quad turns a pixel rectangle into clip-space
 * corners through image_vertex_position, and vertex_buf stores them in a buffer. A failed GPU call
 * or an unusable size comes back as null or an empty optional, which lets the caller leave out one
 * image and keep the frame.
 */
#include "quillet/renderer/image_upload.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "quillet/image/mod/upload.hpp"
#include "zorvan/common/logging.hpp"

namespace folioview::quillet {
namespace {

const std::shared_ptr<spdlog::logger>& image_log() {
    static auto log = zorvan::log::get("folioview::quillet::image");
    return log;
}

const std::shared_ptr<spdlog::logger>& renderer_log() {
    static auto log = zorvan::log::get("folioview::quillet::renderer");
    return log;
}

std::string pair_text(Size2 p) {
    return fmt::format("({}, {})", p[0], p[1]);
}

}  // namespace

// Destroying the pool also frees the descriptor set allocated from it, so bind_group needs no call
// of its own. The two tests cover a cache given up before its pool was made.
ImageRenderCache::~ImageRenderCache() {
    if (device && pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device->handle(), pool, nullptr);
}

// A radius of 12 on a 300 by 150 picture gives 12 / 300 = 0.04 and 300 / 150 = 2. On a picture 20
// wide, 0.6 is cut to 0.5, half the width. A zero width or height takes the fallback instead of
// dividing by zero. The two trailing zeros fill the uniform up to 16 bytes.
std::array<float, 4> image_params(float radius, float width, float height) {
    float x = width > 0.0f ? std::min(radius / width, 0.5f) : 0.0f;
    float y = height > 0.0f ? width / height : 1.0f;
    return {x, y, 0.0f, 0.0f};
}

std::shared_ptr<ImageRenderCache> upload_image_texture(Image& image, const gpu::DevicePtr& device,
                                                       VkSampler sampler,
                                                       VkDescriptorSetLayout layout,
                                                       float corner_radius, float width,
                                                       float height) {
    const auto& log = image_log();
    // Dropped before anything can fail, so a failed upload leaves the element without a cache
    // rather than with the one of an earlier draw.
    image.render_cache.reset();
    // The size checks and the decompression (under the slot's lock) are the image module's.
    auto pixels = image::pixels_for_upload(*image.data, device->max_texture_size());
    if (!pixels) return nullptr;
    const std::uint32_t w = pixels->width;
    const std::uint32_t h = pixels->height;

    auto cache = std::make_shared<ImageRenderCache>();
    cache->device = device;
    auto staging = gpu::Buffer::create(device, pixels->rgba.size(),
                                       VK_BUFFER_USAGE_TRANSFER_SRC_BIT, "Image Staging Buffer");
    if (!staging) {
        log->warn("Failed to create the image's staging buffer: {}", staging.error());
        return nullptr;
    }
    cache->staging = std::move(*staging);
    cache->staging.write(std::as_bytes(std::span(pixels->rgba)));
    pixels.reset();  // uncompressed pixels live only for the call

    auto texture = gpu::Texture::create(
        device, w, h, VK_FORMAT_R8G8B8A8_UNORM,
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, "Image Texture");
    if (!texture) {
        log->warn("Failed to create the image texture: {}", texture.error());
        return nullptr;
    }
    cache->texture = std::move(*texture);

    cache->image_params = image_params(corner_radius, width, height);
    auto params =
        gpu::Buffer::create(device, sizeof(cache->image_params),
                            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                            "Image Params Buffer");
    if (!params) return nullptr;
    cache->params = std::move(*params);
    cache->params.write(std::as_bytes(std::span(cache->image_params)));

    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1},
                                    {VK_DESCRIPTOR_TYPE_SAMPLER, 1},
                                    {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 3;
    pool_info.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(device->handle(), &pool_info, nullptr, &cache->pool) != VK_SUCCESS) {
        // The handle is undefined after a failed call; null keeps the destructor from destroying
        // it.
        cache->pool = VK_NULL_HANDLE;
        return nullptr;
    }
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = cache->pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &layout;
    if (vkAllocateDescriptorSets(device->handle(), &allocate, &cache->bind_group) != VK_SUCCESS) {
        return nullptr;
    }
    // "Image Bind Group" is not set as a debug name: lavapipe never frees the names of
    // descriptor sets released with their pool.
    VkDescriptorImageInfo view_info{VK_NULL_HANDLE, cache->texture.view(),
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorImageInfo sampler_info{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    VkDescriptorBufferInfo buffer_info{cache->params.handle(), 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet writes[3]{};
    for (auto& write : writes) {
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = cache->bind_group;
        write.descriptorCount = 1;
    }
    // The binding numbers and types repeat those of the image set layout that the renderer creates
    // and passes in as layout. Both have to change together, and the pool sizes above with them.
    writes[0].dstBinding = 0;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    writes[0].pImageInfo = &view_info;
    writes[1].dstBinding = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    writes[1].pImageInfo = &sampler_info;
    writes[2].dstBinding = 2;
    writes[2].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    writes[2].pBufferInfo = &buffer_info;
    vkUpdateDescriptorSets(device->handle(), 3, writes, 0, nullptr);

    // Published only once everything exists. The element and the returned pointer share the
    // object, so the caller's copy keeps it alive through the frame.
    image.render_cache = cache;
    return cache;
}

// Scales the unit corner to the quad's share of the screen, then shifts it from the screen's top
// left corner. With size (200, 100), pos (100, 50) and screen (800, 500) the scales are 0.25 and
// 0.2 and the offsets 0.25 and 0.2. The corner (-1, 1) becomes x = -0.25 - 0.75 + 0.25 = -0.75 and
// y = 0.2 + 0.8 - 0.2 = 0.8, which is pixel (100, 50).
std::array<float, 3> image_vertex_position(float x, float y, Size2 pos, Size2 size, Size2 screen) {
    const auto& log = image_log();
    auto finite = [](Size2 p) { return std::isfinite(p[0]) && std::isfinite(p[1]); };
    if (!finite(pos) || !finite(size) || !finite(screen)) {
        log->error("Invalid point parameters: pos={}, size={}, screen={}", pair_text(pos),
                   pair_text(size), pair_text(screen));
        return {0, 0, 0};
    }
    float scale_x = size[0] / screen[0];
    float scale_y = size[1] / screen[1];
    // Finite input can still divide to infinity or NaN when a screen dimension is zero.
    if (!std::isfinite(scale_x) || !std::isfinite(scale_y)) {
        log->error("Invalid scale: scale_x={}, scale_y={}", scale_x, scale_y);
        return {0, 0, 0};
    }
    float offset_x = std::clamp(2.0f * pos[0] / screen[0], -1000.0f, 1000.0f);
    float offset_y = std::clamp(2.0f * pos[1] / screen[1], -1000.0f, 1000.0f);
    float new_x = x * scale_x - (1.0f - scale_x) + offset_x;
    float new_y = y * scale_y + (1.0f - scale_y) - offset_y;
    if (!std::isfinite(new_x) || !std::isfinite(new_y)) {
        log->error("Invalid result: new_x={}, new_y={}", new_x, new_y);
        return {0, 0, 0};
    }
    return {new_x, new_y, 0.0f};
}

std::optional<std::array<ImageVertex, 4>> image_quad(Size2 pos, Size2 size, Size2 screen_size) {
    const auto& log = image_log();
    log->debug("vertex_buf called with pos={}, size={}, screen_size={}", pair_text(pos),
               pair_text(size), pair_text(screen_size));
    // Stricter than the check in image_vertex_position: zero and negative values are refused too.
    // pos is not tested here; if it is not finite, all four corners come back as (0, 0, 0) and the
    // quad covers nothing.
    auto valid = [](Size2 p) {
        return std::isfinite(p[0]) && std::isfinite(p[1]) && p[0] > 0.0f && p[1] > 0.0f;
    };
    if (!valid(size)) {
        log->error("Invalid size in vertex_buf: {}", pair_text(size));
        return std::nullopt;
    }
    if (!valid(screen_size)) {
        log->error("Invalid screen_size in vertex_buf: {}", pair_text(screen_size));
        return std::nullopt;
    }
    auto corner = [&](float x, float y, float u, float v) {
        return ImageVertex{image_vertex_position(x, y, pos, size, screen_size), {u, v}};
    };
    // Top left, bottom left, bottom right, top right. The index pattern 0 1 2, 2 3 0 turns this
    // order into two triangles that share the diagonal from the first to the third corner.
    return std::array<ImageVertex, 4>{corner(-1, 1, 0, 0), corner(-1, -1, 0, 1),
                                      corner(1, -1, 1, 1), corner(1, 1, 1, 0)};
}

std::optional<gpu::Buffer> vertex_buf(const gpu::DevicePtr& device, Size2 pos, Size2 size,
                                      Size2 screen_size) {
    auto quad = image_quad(pos, size, screen_size);
    if (!quad) return std::nullopt;
    auto buffer = gpu::Buffer::create(device, sizeof(*quad), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                      "Vertex Buffer");
    if (!buffer) {
        renderer_log()->warn("Failed to create the image's vertex buffer: {}", buffer.error());
        return std::nullopt;
    }
    buffer->write(std::as_bytes(std::span(*quad)));
    return std::move(*buffer);
}

}  // namespace folioview::quillet
