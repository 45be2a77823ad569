#include "quillet/renderer/image_upload.hpp"

#include <lz4frame.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>

#include <fmt/format.h>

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

constexpr std::uint32_t kMaxDimension = 1073741823;  // 2^30 - 1

std::string pair_text(std::uint32_t a, std::uint32_t b) { return fmt::format("({}, {})", a, b); }
std::string pair_text(Size2 p) { return fmt::format("({}, {})", p[0], p[1]); }

// Elapsed time with two decimals and its unit, as in 3.41ms.
std::string elapsed_text(std::chrono::steady_clock::duration d) {
    double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{:.2f}µs", ns / 1e3);
    return fmt::format("{:.2f}ns", ns);
}

// Decompresses one LZ4 frame into exactly out.size() bytes.
bool decompress_frame(std::span<const std::uint8_t> in, std::span<std::byte> out) {
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) return false;
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
    bool finished = false;
    while (in_pos < in.size()) {
        std::size_t src = in.size() - in_pos;
        std::size_t dst = out.size() - out_pos;
        std::size_t hint = LZ4F_decompress(context, out.data() + out_pos, &dst, in.data() + in_pos,
                                           &src, nullptr);
        if (LZ4F_isError(hint)) break;
        in_pos += src;
        out_pos += dst;
        if (hint == 0) {
            finished = true;
            break;
        }
        if (src == 0 && dst == 0) break;  // no progress: the output is full
    }
    LZ4F_freeDecompressionContext(context);
    return finished && out_pos == out.size();
}

}  // namespace

ImageRenderCache::~ImageRenderCache() {
    if (device && pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device->handle(), pool, nullptr);
}

std::array<float, 4> image_params(float radius, float width, float height) {
    float x = width > 0.0f ? std::min(radius / width, 0.5f) : 0.0f;
    float y = height > 0.0f ? width / height : 1.0f;
    return {x, y, 0.0f, 0.0f};
}

std::shared_ptr<ImageRenderCache> upload_image_texture(Image& image, const gpu::DevicePtr& device,
                                                       VkSampler sampler, VkDescriptorSetLayout layout,
                                                       float corner_radius, float width, float height) {
    const auto& log = image_log();
    image.render_cache.reset();
    std::array<std::uint32_t, 2> dimensions{};
    {
        std::lock_guard lock(image.data->mutex);
        if (!image.data->data) return nullptr;
        dimensions = image.data->data->dimensions;
    }
    auto [w, h] = dimensions;
    if (w == 0 || h == 0) {
        log->warn("Invalid buffer dimensions");
        return nullptr;
    }
    if (w > kMaxDimension || h > kMaxDimension) {
        log->error("Image dimensions too large: {} (max {})", pair_text(w, h), kMaxDimension);
        return nullptr;
    }
    if (w > device->max_texture_size() || h > device->max_texture_size()) {
        log->warn("Image dimensions beyond the device's texture limit: {} (max {})", pair_text(w, h),
                  device->max_texture_size());
        return nullptr;
    }
    log->debug("Creating texture with dimensions: {}", pair_text(w, h));

    auto cache = std::make_shared<ImageRenderCache>();
    cache->device = device;
    VkDeviceSize bytes = static_cast<VkDeviceSize>(w) * h * 4;
    auto staging = gpu::Buffer::create(device, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, "Image Staging Buffer");
    if (!staging) {
        log->warn("Failed to create the image's staging buffer: {}", staging.error());
        return nullptr;
    }
    cache->staging = std::move(*staging);
    auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(image.data->mutex);
        if (!image.data->data) return nullptr;
        // Straight into the staging memory: no second copy of the pixels.
        if (!decompress_frame(image.data->data->lz4_blob,
                              std::span(cache->staging.data(), static_cast<std::size_t>(bytes)))) {
            log->warn("Failed to decompress image");
            return nullptr;
        }
    }
    log->debug("Decompressing image: Time {}", elapsed_text(std::chrono::steady_clock::now() - started));

    auto texture = gpu::Texture::create(device, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                        "Image Texture");
    if (!texture) {
        log->warn("Failed to create the image texture: {}", texture.error());
        return nullptr;
    }
    cache->texture = std::move(*texture);

    cache->image_params = image_params(corner_radius, width, height);
    auto params = gpu::Buffer::create(device, sizeof(cache->image_params),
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
    device->name(cache->bind_group, VK_OBJECT_TYPE_DESCRIPTOR_SET, "Image Bind Group");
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

    image.render_cache = cache;
    return cache;
}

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
