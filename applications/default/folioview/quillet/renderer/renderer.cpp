/*
 * Draws a tree of positioned elements into an offscreen image or into imported surface memory.
 * Each frame runs through render_frame: draw_element gathers shapes, check box icons and text
 * areas, prepare_image builds textures and quads for pictures, prepare_glyphs fills two atlases
 * and the glyph geometry, and upload_frame_data moves it all into buffers before the commands are
 * recorded. Buffers, atlases, the command buffer and the fence are reused from frame to frame;
 * this works because submit_and_wait blocks until the GPU has finished. redraw reads the pixels
 * back, while render_to_iosurface needs a ring set up by init_iosurface_ring.
 */
#include "quillet/renderer/renderer.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "glyph_color_frag_spv.h"
#include "glyph_coverage_frag_spv.h"
#include "glyph_point_frag_spv.h"
#include "glyph_point_vert_spv.h"
#include "glyph_vert_spv.h"
#include "image_frag_spv.h"
#include "image_vert_spv.h"
#include "material_icons_codepoints.hpp"
#include "quillet/image/mod/upload.hpp"
#include "shape_frag_spv.h"
#include "shape_vert_spv.h"
#include "zorvan/common/logging.hpp"

// The Material Icons Round font, embedded at build time.
extern "C" const unsigned char quillet_material_icons_round[];
// Marks the byte after the font, so the font's size is the distance between the two symbols.
extern "C" const unsigned char quillet_material_icons_round_end[];

namespace folioview::quillet {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("folioview::quillet::renderer");
    return log;
}

// The pipelines, the offscreen image and the ring images share this format, because a pipeline may
// only draw into an attachment of the format it was created for. Row sizes in this file assume its
// 4 bytes per pixel. As it is not an sRGB format, srgb_format(kTargetFormat) is false.
constexpr VkFormat kTargetFormat = VK_FORMAT_B8G8R8A8_UNORM;
constexpr std::array<float, 4> kSelectionColor{0.3f, 0.5f, 0.8f, 0.4f};
constexpr std::uint32_t kImageBackdrop = 0x182F4F;
// Icons share the glyph atlases with text, and this face id is what sends a key to the icon font
// in place_glyph. No text face may use it, or its glyphs would be rasterised from the icon font.
constexpr std::uint32_t kIconFaceId = 0xFFFFFFFFu;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Alpha is the top byte of the packed value but the last element of the result: 0x80FF0000 becomes
// {1, 0, 0, 0.502}.
std::array<float, 4> unpack_argb(std::uint32_t argb) {
    return {static_cast<float>((argb >> 16) & 0xFF) / 255.0f,
            static_cast<float>((argb >> 8) & 0xFF) / 255.0f,
            static_cast<float>(argb & 0xFF) / 255.0f,
            static_cast<float>((argb >> 24) & 0xFF) / 255.0f};
}

// The clamp keeps a channel from spilling into its neighbour's byte, and adding 0.5 rounds instead
// of truncating: 0.5 gives 127.5 + 0.5 = 128, or 0x80.
std::uint32_t pack_argb(const Rgba& c) {
    auto byte = [](float v) {
        return static_cast<std::uint32_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
    };
    return byte(c.a) << 24 | byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
}

std::array<float, 4> to_array(const Rgba& c) {
    return {c.r, c.g, c.b, c.a};
}

bool srgb_format(VkFormat format) {
    return format == VK_FORMAT_R8G8B8A8_SRGB || format == VK_FORMAT_B8G8R8A8_SRGB;
}

// Works for alignments that are not powers of two as well. A row of 801 pixels is 3204 bytes, and
// (3204 + 255) / 256 = 13 units give 3328. The alignment must not be zero, which
// init_iosurface_ring checks before it calls this.
VkDeviceSize align_up(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The size is in bytes although the code is an array of 32-bit words. Null stands for failure, so
// that make_pipeline can create both modules first and then clean up whichever one succeeded.
VkShaderModule shader_module(VkDevice device, const std::uint32_t* code, std::size_t bytes) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = bytes;
    info.pCode = code;
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS) return VK_NULL_HANDLE;
    return module;
}

// What differs between the pipelines; the rest of the state is fixed in make_pipeline. The code
// pointers and the attribute span are borrowed and have to live until that call returns. topology
// comes last so that the triangle pipelines can leave it out.
struct PipelineDescription {
    const std::uint32_t* vertex_code;
    std::size_t vertex_bytes;
    const std::uint32_t* fragment_code;
    std::size_t fragment_bytes;
    std::span<const VkVertexInputAttributeDescription> attributes;
    std::uint32_t stride;
    VkPipelineColorBlendAttachmentState blend;
    VkPipelineLayout layout;
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
};

// Builds a pipeline for dynamic rendering: no render pass object, one colour attachment of the
// target format, no depth test and no multisampling. Without a depth test, what is drawn later
// covers what was drawn earlier. The caller owns the returned pipeline.
zorvan::Result<VkPipeline, std::string> make_pipeline(const gpu::Device& device,
                                                      const PipelineDescription& d,
                                                      const char* label) {
    VkDevice vk = device.handle();
    VkShaderModule vertex = shader_module(vk, d.vertex_code, d.vertex_bytes);
    VkShaderModule fragment = shader_module(vk, d.fragment_code, d.fragment_bytes);
    // One of the two may have succeeded, and nothing else would destroy it.
    if (vertex == VK_NULL_HANDLE || fragment == VK_NULL_HANDLE) {
        if (vertex != VK_NULL_HANDLE) vkDestroyShaderModule(vk, vertex, nullptr);
        if (fragment != VK_NULL_HANDLE) vkDestroyShaderModule(vk, fragment, nullptr);
        return zorvan::unexpected(fmt::format("Failed to create the shader modules of {}", label));
    }
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
    stages[1].pName = "main";

    VkVertexInputBindingDescription binding{0, d.stride, VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(d.attributes.size());
    input.pVertexAttributeDescriptions = d.attributes.data();
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = d.topology;
    VkPipelineViewportStateCreateInfo viewport{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // With culling off, the winding of a quad does not matter: image quads and glyph quads list
    // their corners in opposite directions.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendStateCreateInfo blend{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &d.blend;
    // Both stay out of the pipeline so that a resize does not have to rebuild it. In return
    // render_frame has to set them in each command buffer before it draws.
    VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    VkFormat format = kTargetFormat;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    // Takes the place of a render pass: the attachment format given here must be that of the view
    // render_frame draws into.
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = d.layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkResult result = vkCreateGraphicsPipelines(vk, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // The modules are needed only while the pipeline is created, so they go before the result is
    // looked at, on success and failure alike.
    vkDestroyShaderModule(vk, vertex, nullptr);
    vkDestroyShaderModule(vk, fragment, nullptr);
    if (result != VK_SUCCESS) {
        return zorvan::unexpected(
            fmt::format("Failed to create {}: {}", label, gpu::vk_result_text(result)));
    }
    device.name(pipeline, VK_OBJECT_TYPE_PIPELINE, label);
    return pipeline;
}

// Zero means that the option is not set and stands for 4096. The device has the last word: an
// option of 8192 on a device that allows 4096 gives 4096.
std::uint32_t atlas_limit(const RendererOptions& options, const gpu::Device& device) {
    std::uint32_t limit = options.atlas_max_size != 0 ? options.atlas_max_size : 4096u;
    return std::min(limit, device.max_texture_size());
}

constexpr VkColorComponentFlags kAllChannels = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                               VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;

}  // namespace

// ---- Material Icons Round, for the check boxes of task items ----

struct Renderer::IconFace {
    // Either pointer stays null when its step fails, and the methods below test for that. A font
    // that cannot be opened therefore costs the check boxes, not the renderer: init only logs a
    // warning.
    FT_Library library = nullptr;
    FT_Face face = nullptr;

    IconFace() {
        if (FT_Init_FreeType(&library) != 0) {
            library = nullptr;
            return;
        }
        auto size =
            static_cast<FT_Long>(quillet_material_icons_round_end - quillet_material_icons_round);
        if (FT_New_Memory_Face(library, quillet_material_icons_round, size, 0, &face) != 0)
            face = nullptr;
    }
    // The face belongs to the library and has to be released while the library still exists.
    ~IconFace() {
        if (face != nullptr) FT_Done_Face(face);
        if (library != nullptr) FT_Done_FreeType(library);
    }
    IconFace(const IconFace&) = delete;
    IconFace& operator=(const IconFace&) = delete;

    // Zero is FreeType's index for a missing glyph, so an unopened font and an unknown codepoint
    // look the same to draw_checkbox, which then draws no icon.
    std::uint32_t glyph(std::uint32_t codepoint) const {
        return face == nullptr ? 0 : FT_Get_Char_Index(face, codepoint);
    }

    // Renders at a whole pixel size of at least 1, so an em of 19.2 is drawn at 19. The atlas key
    // keeps the unrounded em, which means that two sizes rounding to the same pixels take two
    // places in the atlas.
    std::optional<GlyphBitmap> rasterize(std::uint32_t glyph_index, float em) const {
        if (face == nullptr || glyph_index == 0) return std::nullopt;
        auto pixels = static_cast<FT_UInt>(std::max(1.0f, std::round(em)));
        if (FT_Set_Pixel_Sizes(face, 0, pixels) != 0) return std::nullopt;
        if (FT_Load_Glyph(face, glyph_index, FT_LOAD_RENDER) != 0) return std::nullopt;
        const FT_Bitmap& bitmap = face->glyph->bitmap;
        // The copy below takes one byte per pixel, which holds for this mode but not for one-bit
        // or colour bitmaps.
        if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return std::nullopt;
        GlyphBitmap out;
        out.format = GlyphBitmap::Format::Coverage;
        out.width = bitmap.width;
        out.height = bitmap.rows;
        out.left = face->glyph->bitmap_left;
        out.top = face->glyph->bitmap_top;
        out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
        // Copied row by row because FreeType may pad its rows: pitch is the distance between rows
        // in bytes and can exceed the width. It is a signed value, hence the signed offset. The
        // result is packed without padding.
        for (std::uint32_t row = 0; row < out.height; ++row) {
            const unsigned char* src =
                bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
            std::memcpy(out.pixels.data() + static_cast<std::size_t>(row) * out.width, src,
                        out.width);
        }
        return out;
    }
};

// ---- Ring textures ----

RingTexture::~RingTexture() {
    buffer_ = gpu::Buffer();  // before the memory it is bound to
    if (!device_) return;
    VkDevice vk = device_->handle();
    // View, image, memory: each goes before the object it was made from. An entry in copy mode has
    // no image or view, so only its memory is freed here.
    if (view_ != VK_NULL_HANDLE) vkDestroyImageView(vk, view_, nullptr);
    if (image_ != VK_NULL_HANDLE) vkDestroyImage(vk, image_, nullptr);
    if (memory_ != VK_NULL_HANDLE) vkFreeMemory(vk, memory_, nullptr);
}

// ---- Creation ----

Renderer::Renderer(gpu::DevicePtr device, std::uint32_t width, std::uint32_t height,
                   float hidpi_scale, const RendererOptions& options)
    : device_(std::move(device)),
      options_(options),
      hidpi_scale_(hidpi_scale),
      width_(width),
      height_(height),
      theme_(Theme::dark_default()),
      coverage_atlas_(1, options.atlas_initial_size, atlas_limit(options, *device_)),
      color_atlas_(4, options.atlas_initial_size, atlas_limit(options, *device_)) {}

// Construction has two phases because the constructor cannot report an error: it stores the
// settings, and init makes the GPU objects. When init fails, the unique_ptr destroys the
// half-built renderer, whose destructor skips the handles that are still null.
zorvan::Result<std::unique_ptr<Renderer>, std::string> Renderer::create(
    std::uint32_t width, std::uint32_t height, float hidpi_scale, const RendererOptions& options) {
    const auto& log = logger();
    log->info("Creating headless renderer {}x{}", width, height);
    if (width == 0 || height == 0) {
        return zorvan::unexpected(fmt::format("Invalid renderer size {}x{}", width, height));
    }
    auto device = gpu::Device::create({options.allow_host_memory_import});
    if (!device) return zorvan::unexpected(std::move(device).error());
    log->info("Using GPU: {}", (*device)->adapter_info());
    std::unique_ptr<Renderer> renderer(new Renderer(*device, width, height, hidpi_scale, options));
    if (auto ok = renderer->init(); !ok) return zorvan::unexpected(std::move(ok).error());
    return renderer;
}

// One command buffer and one fence are enough for the renderer's whole life, since a frame is
// waited for before the next one is recorded. Handles of failed calls are set back to null on the
// way out, because the destructor destroys whatever is not null.
zorvan::Result<void, std::string> Renderer::init() {
    VkDevice vk = device_->handle();
    if (auto ok = create_pipelines(); !ok) return ok;
    if (auto ok = create_offscreen_target(); !ok) return ok;

    text_ = TextSystem::create();
    icons_ = std::make_unique<IconFace>();
    if (icons_->face == nullptr) logger()->warn("The check box icon font could not be opened");

    logger()->info("Metal device for IOSurface import: {} (host memory import: {})",
                   device_->device_name(), device_->host_memory_import() ? "yes" : "no");

    positioner_.emplace(static_cast<float>(width_), static_cast<float>(height_), hidpi_scale_,
                        page_max_width_);

    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Allows render_frame to reset the command buffer by itself; without this flag it could be
    // reset only together with the pool.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = device_->queue_family();
    if (vkCreateCommandPool(vk, &pool, nullptr, &command_pool_) != VK_SUCCESS) {
        command_pool_ = VK_NULL_HANDLE;
        return zorvan::unexpected(std::string("Failed to create the command pool"));
    }
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = command_pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(vk, &allocate, &commands_) != VK_SUCCESS) {
        return zorvan::unexpected(std::string("Failed to allocate the command buffer"));
    }
    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vkCreateFence(vk, &fence, nullptr, &fence_) != VK_SUCCESS) {
        fence_ = VK_NULL_HANDLE;
        return zorvan::unexpected(std::string("Failed to create the frame fence"));
    }
    return {};
}

// Creates the layouts, pipelines, samplers and the glyph descriptor set. Each object goes into its
// member as soon as it exists, so a failure can return at once and leave the cleanup to the
// destructor. A layout has to come before the pipelines that use it.
zorvan::Result<void, std::string> Renderer::create_pipelines() {
    VkDevice vk = device_->handle();

    // Main pipeline: no bind groups, opaque colours.
    VkPipelineLayoutCreateInfo empty{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    if (vkCreatePipelineLayout(vk, &empty, nullptr, &shape_layout_) != VK_SUCCESS) {
        shape_layout_ = VK_NULL_HANDLE;
        return zorvan::unexpected(std::string("Failed to create Render Pipeline Layout"));
    }
    device_->name(shape_layout_, VK_OBJECT_TYPE_PIPELINE_LAYOUT, "Render Pipeline Layout");
    // The offsets are written by hand: three floats of position take 12 bytes and the four floats
    // of colour follow. They must be kept in step with ShapeVertex.
    VkVertexInputAttributeDescription shape_attributes[] = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 12}};
    VkPipelineColorBlendAttachmentState opaque{};
    // Blending stays off through the zero initialisation, but the mask has to be set: a zero mask
    // would write no channel at all.
    opaque.colorWriteMask = kAllChannels;
    auto shape =
        make_pipeline(*device_,
                      {k_shape_vert, sizeof(k_shape_vert), k_shape_frag, sizeof(k_shape_frag),
                       shape_attributes, sizeof(ShapeVertex), opaque, shape_layout_},
                      "Markdown Render Pipeline");
    if (!shape) return zorvan::unexpected(std::move(shape).error());
    shape_pipeline_ = *shape;

    // Image pipeline: texture, sampler and corner parameters.
    VkDescriptorSetLayoutBinding image_bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo image_set{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    image_set.bindingCount = 3;
    image_set.pBindings = image_bindings;
    if (vkCreateDescriptorSetLayout(vk, &image_set, nullptr, &image_set_layout_) != VK_SUCCESS) {
        image_set_layout_ = VK_NULL_HANDLE;
        return zorvan::unexpected(std::string("Failed to create texture_bind_group_layout"));
    }
    device_->name(image_set_layout_, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT,
                  "texture_bind_group_layout");
    VkPipelineLayoutCreateInfo image_layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    image_layout.setLayoutCount = 1;
    image_layout.pSetLayouts = &image_set_layout_;
    if (vkCreatePipelineLayout(vk, &image_layout, nullptr, &image_layout_) != VK_SUCCESS) {
        image_layout_ = VK_NULL_HANDLE;
        return zorvan::unexpected(std::string("Failed to create the image pipeline layout"));
    }
    VkVertexInputAttributeDescription image_attributes[] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                            {1, 0, VK_FORMAT_R32G32_SFLOAT, 12}};
    VkPipelineColorBlendAttachmentState alpha{};
    alpha.blendEnable = VK_TRUE;
    alpha.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    alpha.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    alpha.colorBlendOp = VK_BLEND_OP_ADD;
    // Alpha composes "over" as well: writing the picture's own alpha would leave
    // transparent holes (its rounded corners) in an otherwise opaque frame.
    alpha.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    // Over an opaque frame the result stays opaque: a source alpha of 0.25 gives 0.25 + 1 * 0.75 =
    // 1.
    alpha.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    alpha.alphaBlendOp = VK_BLEND_OP_ADD;
    alpha.colorWriteMask = kAllChannels;
    auto image =
        make_pipeline(*device_,
                      {k_image_vert, sizeof(k_image_vert), k_image_frag, sizeof(k_image_frag),
                       image_attributes, sizeof(ImageVertex), alpha, image_layout_},
                      "Image Render Pipeline");
    if (!image) return zorvan::unexpected(std::move(image).error());
    image_pipeline_ = *image;

    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.minLod = 0.0f;
    // Higher than any mip chain needs, so the sampler itself sets no limit.
    sampler.maxLod = 32.0f;
    sampler.maxAnisotropy = 1.0f;
    if (vkCreateSampler(vk, &sampler, nullptr, &image_sampler_) != VK_SUCCESS) {
        image_sampler_ = VK_NULL_HANDLE;
        return zorvan::unexpected(std::string("Failed to create the image sampler"));
    }
    // The glyph atlases use the same filtering: glyph quads sit on whole pixels, so
    // coverage glyphs come out exact and colour bitmaps scale smoothly.
    if (vkCreateSampler(vk, &sampler, nullptr, &glyph_sampler_) != VK_SUCCESS) {
        glyph_sampler_ = VK_NULL_HANDLE;
        return zorvan::unexpected(std::string("Failed to create the glyph sampler"));
    }

    auto quad = gpu::Buffer::create(device_, 12, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, "Index Buffer");
    if (!quad) return zorvan::unexpected(std::move(quad).error());
    quad_indices_ = std::move(*quad);
    // Two triangles sharing the diagonal from corner 0 to corner 2, in the order in which
    // image_quad lists its corners. Six 16-bit indices make the 12 bytes allocated above. The
    // buffer is written once and serves every image.
    const std::uint16_t indices[6] = {0, 1, 2, 2, 3, 0};
    quad_indices_.write(std::as_bytes(std::span(indices)));

    // Glyph pipeline: the two atlases, premultiplied blending.
    VkDescriptorSetLayoutBinding glyph_bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo glyph_set{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    glyph_set.bindingCount = 3;
    glyph_set.pBindings = glyph_bindings;
    if (vkCreateDescriptorSetLayout(vk, &glyph_set, nullptr, &glyph_set_layout_) != VK_SUCCESS) {
        glyph_set_layout_ = VK_NULL_HANDLE;
        return zorvan::unexpected(std::string("Failed to create the glyph bind group layout"));
    }
    // Two floats, the target's width and height, with which glyph positions in pixels can be
    // turned into clip space. The glyph pipelines share this layout, so render_frame pushes the
    // values once for all of them.
    VkPushConstantRange screen{VK_SHADER_STAGE_VERTEX_BIT, 0, 8};
    VkPipelineLayoutCreateInfo glyph_layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    glyph_layout.setLayoutCount = 1;
    glyph_layout.pSetLayouts = &glyph_set_layout_;
    glyph_layout.pushConstantRangeCount = 1;
    glyph_layout.pPushConstantRanges = &screen;
    if (vkCreatePipelineLayout(vk, &glyph_layout, nullptr, &glyph_layout_) != VK_SUCCESS) {
        glyph_layout_ = VK_NULL_HANDLE;
        return zorvan::unexpected(std::string("Failed to create the glyph pipeline layout"));
    }
    VkVertexInputAttributeDescription glyph_attributes[] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(GlyphVertex, position)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(GlyphVertex, uv)},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(GlyphVertex, rgba)}};
    // The glyph shaders must return a colour already multiplied by its alpha, because the source
    // is added unscaled. Straight alpha would make the soft edges of glyphs too bright.
    VkPipelineColorBlendAttachmentState premultiplied{};
    premultiplied.blendEnable = VK_TRUE;
    premultiplied.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    premultiplied.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    premultiplied.colorBlendOp = VK_BLEND_OP_ADD;
    premultiplied.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    premultiplied.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    premultiplied.alphaBlendOp = VK_BLEND_OP_ADD;
    premultiplied.colorWriteMask = kAllChannels;
    // Two pipelines rather than a branch per fragment: most glyphs are coverage glyphs and
    // their shader is a single texel fetch.
    auto glyph = make_pipeline(
        *device_,
        {k_glyph_vert, sizeof(k_glyph_vert), k_glyph_coverage_frag, sizeof(k_glyph_coverage_frag),
         glyph_attributes, sizeof(GlyphVertex), premultiplied, glyph_layout_},
        "Glyph Render Pipeline");
    if (!glyph) return zorvan::unexpected(std::move(glyph).error());
    glyph_pipeline_ = *glyph;
    auto color_glyph = make_pipeline(
        *device_,
        {k_glyph_vert, sizeof(k_glyph_vert), k_glyph_color_frag, sizeof(k_glyph_color_frag),
         glyph_attributes, sizeof(GlyphVertex), premultiplied, glyph_layout_},
        "Colour Glyph Render Pipeline");
    if (!color_glyph) return zorvan::unexpected(std::move(color_glyph).error());
    color_glyph_pipeline_ = *color_glyph;
    // A device whose points cannot exceed one pixel is of no use here. When the pipeline is left
    // out its handle stays null, prepare_glyphs then works with a largest point size of 0, and the
    // coverage glyphs become quads.
    if (options_.glyph_points && device_->max_point_size() > 1.0f) {
        // On lavapipe a point is one primitive rasterised as a square, where a quad is two
        // triangles whose shared edge shades its 4 × 4 blocks twice.
        VkVertexInputAttributeDescription point_attributes[] = {
            {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(GlyphPoint, centre)},
            {1, 0, VK_FORMAT_R32_SFLOAT, offsetof(GlyphPoint, size)},
            {2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(GlyphPoint, rgba)},
            {3, 0, VK_FORMAT_R32G32B32A32_SINT, offsetof(GlyphPoint, box)},
            {4, 0, VK_FORMAT_R32G32_SINT, offsetof(GlyphPoint, atlas)}};
        auto point_glyph = make_pipeline(
            *device_,
            {k_glyph_point_vert, sizeof(k_glyph_point_vert), k_glyph_point_frag,
             sizeof(k_glyph_point_frag), point_attributes, sizeof(GlyphPoint), premultiplied,
             glyph_layout_, VK_PRIMITIVE_TOPOLOGY_POINT_LIST},
            "Point Glyph Render Pipeline");
        if (!point_glyph) return zorvan::unexpected(std::move(point_glyph).error());
        point_glyph_pipeline_ = *point_glyph;
    }

    // Room for one set with exactly the three bindings of the glyph layout. The set is allocated
    // once and stays without contents until upload_frame_data has created the atlas textures;
    // later it is rewritten in place instead of being allocated again.
    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2},
                                    {VK_DESCRIPTOR_TYPE_SAMPLER, 1}};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.maxSets = 1;
    pool.poolSizeCount = 2;
    pool.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(vk, &pool, nullptr, &glyph_pool_) != VK_SUCCESS) {
        glyph_pool_ = VK_NULL_HANDLE;
        return zorvan::unexpected(std::string("Failed to create the glyph descriptor pool"));
    }
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = glyph_pool_;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &glyph_set_layout_;
    if (vkAllocateDescriptorSets(vk, &allocate, &glyph_set_) != VK_SUCCESS) {
        return zorvan::unexpected(std::string("Failed to allocate the glyph bind group"));
    }
    return {};
}

// Sets up one of two ways to get pixels back, which the rest of the code tells apart by
// offscreen_.mapped(): a target the CPU reads directly, or a device image with a readback buffer.
// The old target is released by the assignment, so the GPU must be idle by then; resize waits for
// that first.
zorvan::Result<void, std::string> Renderer::create_offscreen_target() {
    const VkImageUsageFlags usage =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    // Read in place where the device can draw into mapped memory: no copy of every frame.
    if (auto mapped = gpu::Texture::create_mapped(device_, width_, height_, kTargetFormat, usage,
                                                  "Offscreen Render Target")) {
        offscreen_ = std::move(*mapped);
        readback_ = gpu::Buffer();
        return {};
    }
    auto target = gpu::Texture::create(device_, width_, height_, kTargetFormat, usage,
                                       "Offscreen Render Target");
    if (!target) return zorvan::unexpected(std::move(target).error());
    offscreen_ = std::move(*target);
    // Rows in the buffer are padded to 256 bytes: a width of 801 takes 3328 bytes a row instead of
    // 3204. render_frame and redraw work out the same pitch again, so the three places have to
    // agree.
    VkDeviceSize pitch = align_up(static_cast<VkDeviceSize>(width_) * 4, 256);
    auto readback = gpu::Buffer::create(device_, pitch * height_, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                        "Output Buffer");
    if (!readback) return zorvan::unexpected(std::move(readback).error());
    readback_ = std::move(*readback);
    return {};
}

// Objects must not be destroyed while the GPU still uses them, hence the wait before anything
// else. The null tests matter after a failed init. The command buffer goes with its pool, and the
// glyph set with glyph_pool_.
Renderer::~Renderer() {
    if (!device_) return;
    VkDevice vk = device_->handle();
    vkDeviceWaitIdle(vk);
    ring_.clear();
    render_list_.clear();
    if (fence_ != VK_NULL_HANDLE) vkDestroyFence(vk, fence_, nullptr);
    if (command_pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(vk, command_pool_, nullptr);
    if (glyph_pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(vk, glyph_pool_, nullptr);
    for (VkPipeline p :
         {shape_pipeline_, image_pipeline_, glyph_pipeline_, color_glyph_pipeline_,
          point_glyph_pipeline_}) {
        if (p != VK_NULL_HANDLE) vkDestroyPipeline(vk, p, nullptr);
    }
    for (VkPipelineLayout l : {shape_layout_, image_layout_, glyph_layout_}) {
        if (l != VK_NULL_HANDLE) vkDestroyPipelineLayout(vk, l, nullptr);
    }
    for (VkDescriptorSetLayout l : {image_set_layout_, glyph_set_layout_}) {
        if (l != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(vk, l, nullptr);
    }
    for (VkSampler s : {image_sampler_, glyph_sampler_}) {
        if (s != VK_NULL_HANDLE) vkDestroySampler(vk, s, nullptr);
    }
}

// ---- Shapes ----

std::array<float, 4> Renderer::shape_color(std::uint32_t rgb) const {
    return to_array(rgba_from_rgb24(rgb, srgb_format(kTargetFormat)));
}

void Renderer::fill_rect(const Rect& rect, const Rgba& color) {
    geometry_.fill_rect(rect.x, rect.y, rect.width, rect.height, to_array(color));
}

void Renderer::fill_rounded_rect(const Rect& rect, const Rgba& color, float radius) {
    geometry_.fill_rounded_rect(rect.x, rect.y, rect.width, rect.height, to_array(color), radius);
}

zorvan::Result<std::vector<TextArea>, std::string> Renderer::draw_element(
    const std::vector<PositionedElement>& elements, Selection& selection) {
    // Emptied once per frame, not for the children, so the whole selection is kept.
    if (selection.has_kind()) selection.text.clear();
    return draw_elements(elements, selection);
}

// Elements are expected from top to bottom: the first one below the view ends the list. That end
// applies to this list only. A row whose children stop early still reports Continue to its parent,
// which then tests the next element by itself.
zorvan::Result<std::vector<TextArea>, std::string> Renderer::draw_elements(
    const std::vector<PositionedElement>& elements, Selection& selection) {
    std::vector<TextArea> areas;
    for (const PositionedElement& positioned : elements) {
        auto flow = draw_one(positioned, selection, areas);
        if (!flow) return zorvan::unexpected(std::move(flow).error());
        if (*flow == Flow::Stop) break;
    }
    return areas;
}

// Draws one element: shapes go straight into geometry_, text is collected in areas for
// prepare_glyphs. Bounds are in page coordinates, and subtracting scroll_y gives the view. With
// scroll_y at 500, an element at 450 with height 40 ends at -10 and is skipped; with height 60 it
// ends at 10 and is drawn.
zorvan::Result<Renderer::Flow, std::string> Renderer::draw_one(const PositionedElement& positioned,
                                                               Selection& selection,
                                                               std::vector<TextArea>& areas) {
    const float screen = positioner_->screen_height();
    const float page_width = positioner_->screen_width();
    const float s = hidpi_scale_;
    const float z = zoom;
    // The margin on either side of a page narrower than the window. For a window of 1200 and a
    // page of at most 800 it is 200; an element at x = 240 then has 1200 - 240 - 40 - 200 = 720
    // pixels available.
    const float m = std::max(page_width - page_max_width_, 0.0f) * 0.5f;
    auto append = [&](std::vector<TextArea>&& more) {
        areas.insert(areas.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
    };
    // Positioning has to run before drawing. An element without bounds ends the whole frame with
    // an error, whereas prepare_image just passes over it.
    if (!positioned.bounds) return zorvan::unexpected(std::string("Element not positioned"));
    const Rect& b = *positioned.bounds;
    const float y = b.y - scroll_y;
    if (y + b.height <= 0.0f) return Flow::Continue;  // above the view
    if (y >= screen) return Flow::Stop;               // this and everything after lie below it
    const float available = std::max(page_width - b.x - 40.0f - m, 0.0f);

    if (const auto* box = std::get_if<TextBox>(&positioned.element)) {
        if (auto ok = draw_text_box(*box, b, available, selection, areas); !ok) {
            return zorvan::unexpected(std::move(ok).error());
        }
    } else if (std::holds_alternative<Image>(positioned.element)) {
        // Only the backdrop is drawn here, 6 scaled pixels wider than the picture on the left and
        // right. The picture comes from prepare_image and lands on top, because render_frame draws
        // images after shapes.
        Rgba backdrop = rgba_from_rgb24(kImageBackdrop, srgb_format(kTargetFormat));
        fill_rounded_rect({b.x - 6.0f * s * z, y, b.width + 12.0f * s * z, b.height}, backdrop,
                          8.0f * s * z);
    } else if (const auto* table = std::get_if<Table>(&positioned.element)) {
        auto layout = positioner_->layout_table(table->rows, text_, available, z);
        if (!layout) return zorvan::unexpected(std::move(layout).error());
        // The smaller count bounds both loops, so a layout with fewer rows or cells than the table
        // is not read past its end.
        for (std::size_t r = 0; r < std::min(table->rows.size(), layout->cells.size()); ++r) {
            const auto& row = table->rows[r];
            const auto& cells = layout->cells[r];
            for (std::size_t c = 0; c < std::min(row.size(), cells.size()); ++c) {
                const Rect& cell = cells[c];
                const TextBox& box_cell = row[c];
                TextArea area = box_cell.text_area(text_, b.x + cell.x, b.y + cell.y, cell.width,
                                                   cell.height, z, scroll_y);
                // text_area is given the scroll position, selection_rects is not: its rectangles
                // are in page coordinates and are moved into the view below. Those that end up
                // outside it add no geometry.
                if (auto rects = box_cell.selection_rects(
                        text_, selection, b.x + cell.x, b.y + cell.y, cell.width, cell.height, z)) {
                    for (const Rect& rect : *rects) {
                        float top = rect.y - scroll_y;
                        if (top < screen && top + rect.height > 0.0f) {
                            geometry_.fill_rect(rect.x, top, rect.width, rect.height,
                                                kSelectionColor);
                        }
                    }
                }
                draw_decorations(box_cell, area);
                areas.push_back(std::move(area));
            }
        }
    } else if (const auto* row = std::get_if<Row>(&positioned.element)) {
        // The children carry bounds of their own and are tested against the view one by one, even
        // though the row itself has already passed.
        auto children = draw_elements(row->elements, selection);
        if (!children) return zorvan::unexpected(std::move(children).error());
        append(std::move(*children));
    } else if (const auto* section = std::get_if<Section>(&positioned.element)) {
        // The summary is drawn whether or not the section is hidden, since it is what remains of a
        // closed one. A Stop from it is not passed on; the children are tested against the view
        // themselves.
        if (section->summary) {
            auto flow = draw_one(*section->summary, selection, areas);
            if (!flow) return flow;
        }
        if (!section->hidden()) {
            auto children = draw_elements(section->elements, selection);
            if (!children) return zorvan::unexpected(std::move(children).error());
            append(std::move(*children));
        }
    }
    return Flow::Continue;
}

// Adds the parts of a text block from back to front: background, selection, underlines, check box.
// Geometry is drawn in the order it is added, so this order decides what covers what. The glyphs
// themselves are drawn after all shapes, from the area appended at the end.
zorvan::Result<void, std::string> Renderer::draw_text_box(const TextBox& box, const Rect& b,
                                                          float A, Selection& selection,
                                                          std::vector<TextArea>& areas) {
    const float s = hidpi_scale_;
    const float z = zoom;
    const float y = b.y - scroll_y;
    const float screen = positioner_->screen_height();
    TextArea area = box.text_area(text_, b.x, b.y, A, kInfinity, z, scroll_y);

    // The block's background goes first, so the selection stays visible on it.
    if (box.is_code_block || box.quote_nesting) {
        Rgba color = box.background_color
                         ? *box.background_color
                         : rgba_from_rgb24(theme_.code_block_color, srgb_format(kTargetFormat));
        color.a = 1.0f;
        float width = 0.0f;
        float left = b.x;
        // A code block fills the available width, or more when its longest line is wider. A quote
        // is only as wide as its glyphs: with glyphs from x = 10 to 210 the width is 200 and left
        // is b.x + 10, and the 20 pixels of padding on each side make a band of 240 from b.x - 10.
        if (box.is_code_block) {
            width = std::max(A, box.size(text_, A, kInfinity, z)[0]);
        } else if (area.buffer) {
            float lo = kInfinity;
            float hi = -kInfinity;
            for (const LayoutLine& line : area.buffer->layout) {
                for (const LayoutGlyph& glyph : line.glyphs) {
                    lo = std::min(lo, glyph.x);
                    hi = std::max(hi, glyph.x + glyph.width);
                }
            }
            // Fails when there was no glyph, because lo is then still infinite. Width and left
            // keep their starting values, so no infinity reaches the geometry.
            if (lo <= hi) {
                width = hi - lo;
                left = b.x + lo;
            }
        }
        fill_rounded_rect({left - 20.0f, y - 5.0f * s * z, width + 40.0f, b.height + 12.0f * s * z},
                          color, 8.0f * s * z);
    }

    if (auto rects = box.selection_rects(text_, selection, b.x, b.y, A, kInfinity, z)) {
        for (const Rect& rect : *rects) {
            float top = rect.y - scroll_y;
            if (top < screen && top + rect.height > 0.0f) {
                geometry_.fill_rect(rect.x, top, rect.width, rect.height, kSelectionColor);
            }
        }
    }

    draw_decorations(box, area);
    if (box.checkbox) draw_checkbox(box, b);
    areas.push_back(std::move(area));
    return {};
}

// Draws underlines and strikethroughs as plain rectangles, one for each stretch of glyphs from the
// same run on a line. The test of the runs comes first because most text has no decoration and its
// glyphs need not be walked. Lines more than one line height outside the view are passed over.
void Renderer::draw_decorations(const TextBox& box, const TextArea& area) {
    if (!area.buffer) return;
    bool any = std::any_of(box.texts.begin(), box.texts.end(),
                           [](const TextRun& run) { return run.underline || run.strikethrough; });
    if (!any) return;
    const float screen = static_cast<float>(height_);
    const LaidOutText& buffer = *area.buffer;
    for (const LayoutLine& line : buffer.layout) {
        const float baseline = area.top + line.line_y;
        if (baseline + area.buffer->line_height < 0.0f ||
            baseline - area.buffer->line_height > screen)
            continue;
        std::size_t i = 0;
        while (i < line.glyphs.size()) {
            // One stretch of glyphs from the same run.
            std::size_t j = i;
            float lo = kInfinity;
            float hi = -kInfinity;
            // The metadata of a glyph is the index of its run in box.texts. Glyphs with metadata 0
            // 0 1 1 1 give two stretches, with i going from 0 to 2 to 5. A run that wraps appears
            // on several lines and gets a stroke on each.
            const std::uint64_t metadata = buffer.style(line.glyphs[i]).metadata;
            while (j < line.glyphs.size() && buffer.style(line.glyphs[j]).metadata == metadata) {
                lo = std::min(lo, line.glyphs[j].x);
                hi = std::max(hi, line.glyphs[j].x + line.glyphs[j].width);
                ++j;
            }
            const LayoutGlyph& first = line.glyphs[i];
            // Moves on before the tests below, since each of them continues the loop and would
            // otherwise repeat the same stretch for ever.
            i = j;
            // Metadata outside the list of runs belongs to no run that could ask for a decoration,
            // and using it as an index would read past the end.
            if (metadata >= box.texts.size()) continue;
            const TextRun& run = box.texts[metadata];
            if (!run.underline && !run.strikethrough) continue;
            DecorationMetrics metrics;
            {
                // The font system is shared, so it is locked just for this lookup. The face of the
                // first glyph decides for the whole stretch, which keeps the stroke straight when
                // a later glyph comes from another face.
                std::lock_guard fonts(text_.fonts->mutex);
                metrics = text_.fonts->value.decoration(first.face_id, buffer.font_size);
            }
            const auto color = unpack_argb(buffer.style(first).color);
            const float left = area.left + lo;
            const float width = hi - lo;
            // The face's offsets run upwards from the baseline to the middle of the stroke.
            auto stroke = [&](float offset, float thickness) {
                // At least one pixel thick and on whole pixels, so thin strokes neither vanish nor
                // blur. With the baseline at 100, an offset of -2 and a thickness of 1.4 the
                // height is 1 and the top is round(100 + 2 - 0.5) = 102.
                const float height = std::max(1.0f, std::round(thickness));
                geometry_.fill_rect(left, std::round(baseline - offset - height * 0.5f), width,
                                    height, color);
            };
            if (run.underline) stroke(metrics.underline_offset, metrics.underline_thickness);
            if (run.strikethrough) stroke(metrics.strikeout_offset, metrics.strikeout_thickness);
        }
    }
}

void Renderer::draw_checkbox(const TextBox& box, const Rect& b) {
    const float em = box.font_size * box.hidpi_scale * zoom * 1.2f;
    const float line = 1.5f * box.font_size * box.hidpi_scale * zoom;
    std::uint32_t codepoint =
        *box.checkbox ? material_icons::kCheckBox : material_icons::kCheckBoxOutlineBlank;
    std::uint32_t glyph = icons_->glyph(codepoint);
    if (glyph == 0) return;
    // The icon takes the colour of the first run, so it matches the text beside it; a task without
    // text falls back to the theme's text colour.
    std::uint32_t color = box.texts.empty() ? pack_argb(rgba_from_rgb24(theme_.text_color, false))
                                            : pack_argb(box.texts.front().color());
    // In the gutter: the icon's right edge a little left of the box, centred on the first line.
    float left = b.x - em - 4.0f * hidpi_scale_ * zoom;
    float top = b.y - scroll_y + (line - em) * 0.5f;
    icon_draws_.push_back({glyph, left, top, em, color});
}

// ---- Images ----

namespace {

// Every frame draws the image again: one still loading is logged once for each size it is
// skipped at, one whose load ended without a picture once, with the reason.
void note_skipped_image(Image& image, const Rect& b) {
    const auto& log = logger();
    auto& note = image.skip_note;
    // A failed load is final for the log: once it has been noted, later changes of size are not
    // reported any more.
    if (const auto failure = image.data->failed()) {
        if (note.failure) return;
        note.failure = true;
        log->warn("Skipping image with invalid size: ({}, {}); its load failed: {}", b.width,
                  b.height, *failure);
        return;
    }
    const std::array<float, 2> size{b.width, b.height};
    // Compared bit by bit, so that a size that is not a number is the same size next frame.
    if (note.size && std::memcmp(note.size->data(), size.data(), sizeof size) == 0) return;
    note.size = size;
    log->warn("Skipping image with invalid size: ({}, {})", b.width, b.height);
}

// The slot is shared with the code that fills it, so the dimensions are copied out under its lock
// instead of handing out a reference. Nothing means that there is no picture in the slot yet.
std::optional<std::array<std::uint32_t, 2>> picture_dimensions(const ImageDataSlot& slot) {
    const std::lock_guard lock(slot.mutex);
    if (!slot.data) return std::nullopt;
    return slot.data->dimensions;
}

}  // namespace

// Walks the tree a second time, apart from draw_one, and appends one item for each visible picture
// that can be drawn. The list order is the drawing order. Trouble with one image skips that image
// and never fails the frame. Rows and open sections are entered recursively, after the same test
// against the view.
void Renderer::prepare_image(const std::vector<PositionedElement>& elements,
                             std::vector<RenderItem>& list, std::uint32_t screen_width,
                             std::uint32_t screen_height) {
    const auto& log = logger();
    const float s = hidpi_scale_;
    const float z = zoom;
    const auto W = static_cast<float>(screen_width);
    const auto H = static_cast<float>(screen_height);
    for (const PositionedElement& positioned : elements) {
        if (!positioned.bounds) continue;
        const Rect& b = *positioned.bounds;
        const float y = std::clamp(b.y, -100000.0f, 100000.0f) - scroll_y;
        if (y >= H || y + b.height <= 0.0f) continue;
        if (const auto* row = std::get_if<Row>(&positioned.element)) {
            prepare_image(row->elements, list, screen_width, screen_height);
        } else if (const auto* section = std::get_if<Section>(&positioned.element)) {
            if (!section->hidden())
                prepare_image(section->elements, list, screen_width, screen_height);
        } else if (const auto* image_ptr = std::get_if<Image>(&positioned.element)) {
            // The render cache is the element's only mutable part besides its shared slot.
            auto& image = const_cast<Image&>(*image_ptr);
            if (!std::isfinite(b.width) || !std::isfinite(b.height) || !(b.width > 0.0f) ||
                !(b.height > 0.0f)) {
                note_skipped_image(image, b);
                continue;
            }
            auto& note = image.skip_note;
            // The size is valid again, so the note is cleared; should it become invalid later,
            // that is logged anew even if it is the same size as before.
            note.size.reset();
            // A picture the device cannot hold is refused again on every frame until the
            // slot holds another: it is logged the first time only.
            const auto dimensions = picture_dimensions(*image.data);
            if (dimensions && note.refused == dimensions) continue;
            log->debug("Attempting to create bind group for image at pos=({}, {}), size=({}, {})",
                       b.x, y, b.width, b.height);
            auto bind_group =
                upload_image_texture(image, device_, image_sampler_, image_set_layout_,
                                     12.0f * s * z, b.width, b.height);
            if (!bind_group) {
                // Only a refusal caused by the dimensions is remembered, as it would repeat on
                // each frame. Other failures, such as a buffer that could not be created, may
                // pass, so the upload is tried again next time.
                if (dimensions &&
                    image::refuses_dimensions(*dimensions, device_->max_texture_size())) {
                    note.refused = dimensions;
                }
                log->warn("Failed to create bind group for image");
                continue;
            }
            note.refused.reset();
            log->debug("Created bind group, creating vertex buffer");
            auto quad = vertex_buf(device_, {b.x, y}, {b.width, b.height}, {W, H});
            if (!quad) continue;
            // The item shares ownership of the cache, which keeps the texture alive until
            // render_list_ is cleared at the start of the next frame, even if the element drops
            // its own reference.
            list.push_back({std::move(bind_group), std::move(*quad)});
            log->debug("Added image to render queue (total: {})", list.size());
        }
    }
}

// ---- Glyphs ----

const GlyphAtlas::Entry* Renderer::place_glyph(const GlyphKey& key, bool color) {
    // The colour flag comes from the layout and is only a hint: the format of the rasterised
    // bitmap decides which atlas a glyph goes into. Both atlases are therefore searched, the
    // likelier one first. Without the second search, a glyph flagged as colour but rasterised as
    // coverage would be rasterised again on every frame.
    GlyphAtlas& preferred = color ? color_atlas_ : coverage_atlas_;
    GlyphAtlas& other = color ? coverage_atlas_ : color_atlas_;
    if (const auto* entry = preferred.find(key)) return entry;
    if (const auto* entry = other.find(key)) return entry;
    std::optional<GlyphBitmap> bitmap;
    if (key.face_id == kIconFaceId) {
        bitmap = icons_->rasterize(key.glyph_id, key.font_size);
    } else {
        // Uses the font system without locking it, so the caller must hold its mutex for text
        // glyphs, as prepare_glyphs does. The icon branch above does not touch the shared fonts.
        bitmap = text_.fonts->value.rasterize(key);
    }
    if (!bitmap) return nullptr;
    GlyphAtlas& atlas =
        bitmap->format == GlyphBitmap::Format::Bgra ? color_atlas_ : coverage_atlas_;
    return atlas.insert(key, *bitmap);
}

// Turns the text areas and queued icons into vertices in two passes, first placing glyphs and then
// building geometry. Coverage glyphs become points where possible and quads otherwise, colour
// glyphs always quads. begin_frame has to come before any placing, since the frame number tells
// the atlases which glyphs are still in use and must not be evicted.
void Renderer::prepare_glyphs(const std::vector<TextArea>& areas) {
    coverage_atlas_.begin_frame();
    color_atlas_.begin_frame();
    glyph_vertices_.clear();
    glyph_points_.clear();
    glyph_runs_.clear();
    const auto W = static_cast<float>(width_);
    const auto H = static_cast<float>(height_);
    auto visible = [&](const TextArea& area, const LayoutLine& line) {
        float baseline = area.top + line.line_y;
        // Two line heights of slack around the baseline keep lines whose glyphs reach into the
        // view: with a line height of 24, baselines from -48 to H + 48 count. Both passes use this
        // same test, so the second one looks up just the lines that the first one placed.
        float reach = area.buffer->line_height * 2.0f;
        return baseline + reach >= 0.0f && baseline - reach <= H;
    };
    // Every glyph is placed first: an eviction or growth may move glyphs placed earlier
    // in the frame, so the quads are built from the final places.
    {
        std::lock_guard fonts(text_.fonts->mutex);
        for (const TextArea& area : areas) {
            if (!area.buffer) continue;
            for (const LayoutLine& line : area.buffer->layout) {
                if (!visible(area, line)) continue;
                for (const LayoutGlyph& glyph : line.glyphs) {
                    place_glyph(area.buffer->glyph_key(glyph), glyph.color_glyph);
                }
            }
        }
    }
    // After the lock has been released: icons come from the renderer's own font face, not from the
    // shared font system.
    for (const IconDraw& icon : icon_draws_) place_glyph({kIconFaceId, icon.glyph, icon.em}, false);

    color_vertices_.clear();
    // Points and quads live in separate buffers, so the runs record how they alternate and
    // render_frame can draw them in text order. Point, point, quad, point gives three runs with
    // counts 2, 1 and 1. index counts points or quads, not vertices of a quad. Colour glyphs are
    // not part of the runs.
    auto extend_run = [&](bool points, std::size_t index) {
        if (glyph_runs_.empty() || glyph_runs_.back().points != points) {
            glyph_runs_.push_back({points, static_cast<std::uint32_t>(index), 0});
        }
        ++glyph_runs_.back().count;
    };
    const float max_point =
        point_glyph_pipeline_ != VK_NULL_HANDLE ? device_->max_point_size() : 0.0f;
    // x, y, x1, y1: the bitmap's box, on whole pixels.
    auto emit_point = [&](const GlyphAtlas::Entry& entry, float x, float y, float x1, float y1,
                          std::uint32_t rgba) {
        // A point is a square, so its side is the longer side of the glyph: 16 for a bitmap of 10
        // by 16. The exact box travels along in the point, as the square alone would cover too
        // much.
        float size = std::max(x1 - x, y1 - y);
        // A point whose centre leaves the view is clipped away whole: a glyph across an edge
        // gets a square large enough to keep its centre inside.
        auto reach = [&](float lo, float hi, float extent) {
            // The centre lies half a side from the edge of the box, so a side of twice the
            // overhang brings it back to the border. A glyph from -8 to 4 is 12 wide; the side
            // grows to 16 and the centre becomes -8 + 8 = 0.
            if (lo < 0.0f) size = std::max(size, -2.0f * lo);
            if (hi > extent) size = std::max(size, 2.0f * (hi - extent));
        };
        reach(x, x1, W);
        reach(y, y1, H);
        // Too large for the device's points. Returning false before anything is stored makes emit
        // draw the glyph as a quad.
        if (size > max_point) return false;
        auto centre = [&](float lo, float hi, float extent) {
            // The square normally starts at the near edge of the box. If that puts the centre past
            // the view, it is aligned to the far edge instead: a box from 795 to 807 in a view of
            // 800 has a side of 14, so 795 + 7 = 802 is too far and 807 - 7 = 800 is used. The box
            // stays covered either way.
            return lo + size * 0.5f <= extent ? lo + size * 0.5f : hi - size * 0.5f;
        };
        const float cx = centre(x, x1, W);
        const float cy = centre(y, y1, H);
        if (cx < 0.0f || cx > W || cy < 0.0f || cy > H) return false;
        extend_run(true, glyph_points_.size());
        glyph_points_.push_back({{cx, cy},
                                 size,
                                 rgba,
                                 {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                  static_cast<std::int32_t>(x1), static_cast<std::int32_t>(y1)},
                                 {static_cast<std::int32_t>(entry.x),
                                  static_cast<std::int32_t>(entry.y)}});
        return true;
    };
    auto emit = [&](const GlyphAtlas::Entry& entry, float x, float y, std::uint32_t argb,
                    std::uint32_t kind) {
        float x1 = x + static_cast<float>(entry.width);
        float y1 = y + static_cast<float>(entry.height);
        // Lines were let through with some slack, so single glyphs can still lie above or below
        // the view and are dropped here.
        if (y1 < 0.0f || y > H) return;
        // 0xAARRGGBB to the bytes R, G, B, A.
        const std::uint32_t rgba = ((argb >> 16) & 0xFFu) | (argb & 0xFF00u) |
                                   ((argb & 0xFFu) << 16) | (argb & 0xFF000000u);
        if (kind == 0 && emit_point(entry, x, y, x1, y1, rgba)) return;
        // Reached only when no point was made. The run index is the number of quads so far, taken
        // before the four new vertices are appended.
        if (kind == 0) extend_run(false, glyph_vertices_.size() / 4);
        auto u0 = static_cast<float>(entry.x);
        auto v0 = static_cast<float>(entry.y);
        float u1 = u0 + static_cast<float>(entry.width);
        float v1 = v0 + static_cast<float>(entry.height);
        auto& out = kind == 0 ? glyph_vertices_ : color_vertices_;
        // The two kinds use different texture coordinates: coverage glyphs keep whole texel
        // positions for their texel fetch, while colour glyphs need the range 0 to 1 for the
        // sampler. An x of 256 in an atlas of 1024 becomes 0.25.
        if (kind != 0) {
            // Every glyph is placed by now, so the atlas size is final for the frame.
            const auto size = static_cast<float>(color_atlas_.size());
            u0 /= size;
            v0 /= size;
            u1 /= size;
            v1 /= size;
        }
        // Clockwise from the top left, to match the index pattern in upload_frame_data. A
        // different order would turn the quad into two overlapping triangles.
        GlyphVertex a{{x, y}, {u0, v0}, rgba};
        GlyphVertex b{{x1, y}, {u1, v0}, rgba};
        GlyphVertex c{{x1, y1}, {u1, v1}, rgba};
        GlyphVertex d{{x, y1}, {u0, v1}, rgba};
        out.insert(out.end(), {a, b, c, d});
    };
    // Searches like place_glyph but inserts nothing, so no glyph can move while the quads are
    // being built. kind reports the atlas in which the glyph was found, 0 for coverage and 1 for
    // colour, whatever the hint said. A glyph without pixels or one the atlas left out gives null
    // and is passed over.
    auto lookup = [&](const GlyphKey& key, bool color,
                      std::uint32_t& kind) -> const GlyphAtlas::Entry* {
        GlyphAtlas& first = color ? color_atlas_ : coverage_atlas_;
        GlyphAtlas& second = color ? coverage_atlas_ : color_atlas_;
        if (const auto* entry = first.find(key)) {
            kind = color ? 1 : 0;
            return entry;
        }
        if (const auto* entry = second.find(key)) {
            kind = color ? 0 : 1;
            return entry;
        }
        return nullptr;
    };
    for (const TextArea& area : areas) {
        if (!area.buffer) continue;
        for (const LayoutLine& line : area.buffer->layout) {
            if (!visible(area, line)) continue;
            for (const LayoutGlyph& glyph : line.glyphs) {
                std::uint32_t kind = 0;
                const auto* entry = lookup(area.buffer->glyph_key(glyph), glyph.color_glyph, kind);
                if (entry == nullptr) continue;
                // Pen and baseline are rounded so that a texel falls on exactly one pixel: a pen
                // at 15.7 becomes 16. The bitmap offsets are whole numbers and keep it there. top
                // runs upwards while y runs downwards, hence the subtraction.
                float pen_x = std::round(area.left + glyph.x + glyph.x_offset());
                float baseline = std::round(area.top + line.line_y - glyph.y_offset());
                emit(*entry, pen_x + static_cast<float>(entry->left),
                     baseline - static_cast<float>(entry->top), area.buffer->style(glyph).color,
                     kind);
            }
        }
    }
    for (const IconDraw& icon : icon_draws_) {
        std::uint32_t kind = 0;
        const auto* entry = lookup({kIconFaceId, icon.glyph, icon.em}, false, kind);
        if (entry == nullptr) continue;
        // Icons are centred in their em square by the size of the bitmap, and its bearings are
        // ignored. For an em of 19.2 and a bitmap 15 wide the icon starts (19.2 - 15) / 2 = 2.1
        // pixels inside the square, before rounding.
        float x = std::round(icon.left + (icon.em - static_cast<float>(entry->width)) * 0.5f);
        float y = std::round(icon.top + (icon.em - static_cast<float>(entry->height)) * 0.5f);
        emit(*entry, x, y, icon.color, kind);
    }
    // Taken before the colour vertices are appended, so it marks where they begin. Both kinds then
    // share one vertex buffer and one index buffer, and render_frame draws the part after this
    // mark with the colour pipeline.
    coverage_vertex_count_ = static_cast<std::uint32_t>(glyph_vertices_.size());
    glyph_vertices_.insert(glyph_vertices_.end(), color_vertices_.begin(), color_vertices_.end());
    if (coverage_atlas_.dropped() + color_atlas_.dropped() > 0) {
        logger()->debug("Glyph atlas full: {} glyphs left out so far",
                        coverage_atlas_.dropped() + color_atlas_.dropped());
    }
}

// ---- Frame ----

zorvan::Result<void, std::string> Renderer::ensure_buffer(gpu::Buffer& buffer, VkDeviceSize size,
                                                          VkBufferUsageFlags usage,
                                                          const char* label) {
    // Buffers only grow, and the minimum of 4096 bytes makes a buffer even for a size of 0. A
    // request of 10000 bytes gets 15000. The old contents are not carried over, so the caller
    // writes everything after this call. Replacing the buffer is allowed because the previous
    // frame has been waited for.
    if (buffer && buffer.size() >= size) return {};
    // Grow by half again, so a document that grows a little does not reallocate every frame.
    auto made =
        gpu::Buffer::create(device_, std::max<VkDeviceSize>(size + size / 2, 4096), usage, label);
    if (!made) return zorvan::unexpected(std::move(made).error());
    buffer = std::move(*made);
    return {};
}

// Moves the frame's geometry into buffers and brings the atlas textures to the size of their
// atlases. It has to run after prepare_glyphs, when vertex counts and atlas sizes are final, and
// before recording, which takes the handles of whatever was created here. The pixels of the
// atlases are not copied here but by stage_atlas.
zorvan::Result<void, std::string> Renderer::upload_frame_data() {
    std::size_t vertex_bytes = geometry_.vertex_count() * sizeof(ShapeVertex);
    std::size_t index_bytes = geometry_.index_count() * sizeof(std::uint16_t);
    if (auto ok = ensure_buffer(vertex_buffer_, vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                "Vertex Buffer");
        !ok) {
        return ok;
    }
    if (auto ok = ensure_buffer(index_buffer_, index_bytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                                "Index Buffer");
        !ok) {
        return ok;
    }
    // Batches are laid end to end, and the indices of each count from its own first vertex, as 16
    // bits cannot reach further. render_frame walks the batches in the same order and adds the
    // start back: after a first batch of 60000 vertices the second is drawn with a vertex offset
    // of 60000.
    VkDeviceSize vertex_offset = 0;
    VkDeviceSize index_offset = 0;
    for (const ShapeBatch& batch : geometry_.batches()) {
        vertex_buffer_.write(std::as_bytes(std::span(batch.vertices)), vertex_offset);
        index_buffer_.write(std::as_bytes(std::span(batch.indices)), index_offset);
        vertex_offset += batch.vertices.size() * sizeof(ShapeVertex);
        index_offset += batch.indices.size() * sizeof(std::uint16_t);
    }
    std::size_t glyph_bytes = glyph_vertices_.size() * sizeof(GlyphVertex);
    if (auto ok = ensure_buffer(glyph_buffer_, glyph_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                "Glyph Vertex Buffer");
        !ok) {
        return ok;
    }
    glyph_buffer_.write(std::as_bytes(std::span(glyph_vertices_)));
    if (!glyph_points_.empty()) {
        if (auto ok = ensure_buffer(glyph_point_buffer_, glyph_points_.size() * sizeof(GlyphPoint),
                                    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, "Glyph Point Buffer");
            !ok) {
            return ok;
        }
        glyph_point_buffer_.write(std::as_bytes(std::span(glyph_points_)));
    }
    // Four vertices a quad and one shared index pattern: a third fewer vertices to shade.
    const std::size_t quads = glyph_vertices_.size() / 4;
    // The index pattern depends on the number of the quad and not on the text, so the buffer is
    // filled when it grows and then reused unchanged. 2000 quads make room for 3000. The indices
    // have 32 bits because 16 would end after 16384 quads.
    if (quads > glyph_index_quads_) {
        const std::size_t capacity = std::max<std::size_t>(quads + quads / 2, 1024);
        auto made = gpu::Buffer::create(device_, capacity * 6 * sizeof(std::uint32_t),
                                        VK_BUFFER_USAGE_INDEX_BUFFER_BIT, "Glyph Index Buffer");
        if (!made) return zorvan::unexpected(std::move(made).error());
        glyph_indices_ = std::move(*made);
        auto* indices = reinterpret_cast<std::uint32_t*>(glyph_indices_.data());
        for (std::size_t q = 0; q < capacity; ++q) {
            const auto base = static_cast<std::uint32_t>(q * 4);
            // The second quad, for example, gets 4 5 6, 6 7 4.
            const std::uint32_t pattern[6] = {base, base + 1, base + 2, base + 2, base + 3, base};
            std::memcpy(indices + q * 6, pattern, sizeof(pattern));
        }
        glyph_index_quads_ = capacity;
    }

    // Atlas textures follow the atlases' sizes; the bind group is rewritten when one changes.
    bool rebind = glyph_set_ != VK_NULL_HANDLE && (!coverage_texture_ || !color_texture_);
    for (auto [atlas, texture, format, label] :
         {std::tuple{&coverage_atlas_, &coverage_texture_, VK_FORMAT_R8_UNORM,
                     "Glyph Coverage Atlas"},
          std::tuple{&color_atlas_, &color_texture_, VK_FORMAT_B8G8R8A8_UNORM,
                     "Glyph Colour Atlas"}}) {
        // Atlases are square, so comparing the width is enough. A replacement texture starts
        // without contents; stage_atlas notices that by its undefined layout and copies the whole
        // atlas into it.
        if (*texture && texture->width() == atlas->size()) continue;
        auto made = gpu::Texture::create(
            device_, atlas->size(), atlas->size(), format,
            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, label);
        if (!made) return zorvan::unexpected(std::move(made).error());
        *texture = std::move(*made);
        rebind = true;
    }
    // The set refers to views of textures that may just have been replaced. It can be rewritten
    // here because the last frame has finished and this one has not bound it yet. All three
    // bindings are written even when only one texture changed.
    if (rebind) {
        VkDescriptorImageInfo coverage{VK_NULL_HANDLE, coverage_texture_.view(),
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkDescriptorImageInfo color{VK_NULL_HANDLE, color_texture_.view(),
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkDescriptorImageInfo sampler{glyph_sampler_, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
        VkWriteDescriptorSet writes[3]{};
        for (std::uint32_t i = 0; i < 3; ++i) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = glyph_set_;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            // Bindings 0 and 1 are the atlases and 2 the sampler, as in the glyph set layout of
            // create_pipelines.
            writes[i].descriptorType =
                i < 2 ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLER;
        }
        writes[0].pImageInfo = &coverage;
        writes[1].pImageInfo = &color;
        writes[2].pImageInfo = &sampler;
        vkUpdateDescriptorSets(device_->handle(), 3, writes, 0, nullptr);
    }
    return {};
}

// Writes the changed rows to the staging buffer and returns the region to copy, or nothing when
// the texture is up to date; the copy itself is recorded by render_frame. Rows are taken at full
// width. In a coverage atlas of 1024, the changed rows 40 to 72 are 32 rows or 32768 bytes, and go
// to y = 40.
std::optional<VkBufferImageCopy> Renderer::stage_atlas(GlyphAtlas& atlas, gpu::Texture& texture,
                                                       gpu::Buffer& staging, const char* label) {
    // A texture that has not been written needs all rows, not just those changed since the last
    // upload: after a replacement the other rows would stay undefined.
    bool fresh = texture.layout == VK_IMAGE_LAYOUT_UNDEFINED;
    std::uint32_t first = fresh ? 0 : atlas.dirty_begin();
    std::uint32_t end = fresh ? atlas.size() : atlas.dirty_end();
    if (end <= first) return std::nullopt;
    const std::size_t row_bytes = static_cast<std::size_t>(atlas.size()) * atlas.bytes_per_pixel();
    const std::size_t bytes = row_bytes * (end - first);
    if (!staging || staging.size() < bytes) {
        // Sized for the whole atlas rather than for these rows, so it is not created again until
        // the atlas grows.
        auto made = gpu::Buffer::create(device_, row_bytes * atlas.size(),
                                        VK_BUFFER_USAGE_TRANSFER_SRC_BIT, label);
        if (!made) {
            logger()->warn("Failed to create the glyph staging buffer: {}", made.error());
            return std::nullopt;
        }
        staging = std::move(*made);
    }
    staging.write(std::as_bytes(std::span(atlas.pixels().data() + row_bytes * first, bytes)));
    // Only once the rows are in the staging buffer. When its creation fails above, the range stays
    // marked and is uploaded in a later frame.
    atlas.clear_dirty();
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {0, static_cast<std::int32_t>(first), 0};
    region.imageExtent = {atlas.size(), end - first, 1};
    return region;
}

// Runs one frame from the element tree to finished pixels. target chooses where they end up: in
// the offscreen image for reading back, directly in the surface's memory, or in the surface by way
// of a copy. ring may be null only for Target::Readback. The call returns after the GPU has
// finished, so the caller can read the result at once.
zorvan::Result<void, std::string> Renderer::render_frame(
    const std::vector<PositionedElement>& elements, Selection& selection, const char* pass_label,
    Target target, RingTexture* ring) {
    const auto& log = logger();
    // Shapes and icons are appended while drawing, so what the last frame left has to go first.
    geometry_.reset(static_cast<float>(width_), static_cast<float>(height_));
    icon_draws_.clear();
    auto areas = draw_element(elements, selection);
    if (!areas) return zorvan::unexpected(std::move(areas).error());

    render_list_.clear();
    prepare_image(elements, render_list_, width_, height_);
    log->debug("Collected {} image bind groups for rendering", render_list_.size());

    {
        // Lock order: the text cache, then the font system (inside prepare_glyphs).
        std::lock_guard cache(text_.cache->mutex);
        prepare_glyphs(*areas);
        text_.cache->value.trim();
    }
    if (auto ok = upload_frame_data(); !ok) return ok;

    VkCommandBuffer cmd = commands_;
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);

    // Only a ring entry in direct mode is drawn into itself; the two other targets share the
    // offscreen image.
    VkImage image = target == Target::RingDirect ? ring->image_ : offscreen_.image();
    VkImageView view = target == Target::RingDirect ? ring->view_ : offscreen_.view();

    // Uploads first, with their layout changes and the target's gathered into two barriers.
    struct Upload {
        VkBuffer source;
        gpu::Texture* texture;
        VkBufferImageCopy region;
    };
    std::vector<Upload> uploads;
    if (auto region = stage_atlas(coverage_atlas_, coverage_texture_, coverage_staging_,
                                  "Glyph Coverage Staging")) {
        uploads.push_back({coverage_staging_.handle(), &coverage_texture_, *region});
    }
    if (auto region =
            stage_atlas(color_atlas_, color_texture_, color_staging_, "Glyph Colour Staging")) {
        uploads.push_back({color_staging_.handle(), &color_texture_, *region});
    }
    for (RenderItem& item : render_list_) {
        ImageRenderCache& picture = *item.bind_group;
        if (picture.uploaded) continue;
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {picture.texture.width(), picture.texture.height(), 1};
        uploads.push_back({picture.staging.handle(), &picture.texture, region});
        picture.uploaded = true;
    }
    std::vector<VkImageMemoryBarrier2> before;
    std::vector<VkImageMemoryBarrier2> after;
    for (const Upload& upload : uploads) {
        // The barrier starts from the layout the texture really has. For an atlas in use that is
        // the shader layout, which keeps the rows not being uploaded; starting from undefined
        // would allow the driver to discard them. The layout noted in the texture is already the
        // one it will have after the copy, as the commands run in this order.
        before.push_back(gpu::layout_barrier(upload.texture->image(), upload.texture->layout,
                                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL));
        after.push_back(gpu::layout_barrier(upload.texture->image(),
                                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
        upload.texture->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }
    // The whole target is cleared, so its earlier contents need not be kept.
    before.push_back(gpu::layout_barrier(image, VK_IMAGE_LAYOUT_UNDEFINED,
                                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
    gpu::transition(cmd, before);
    for (const Upload& upload : uploads) {
        vkCmdCopyBufferToImage(cmd, upload.source, upload.texture->image(),
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &upload.region);
    }
    gpu::transition(cmd, after);

    auto clear = shape_color(theme_.background_color);
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // The frame starts opaque, whatever the theme's colour carries as alpha.
    attachment.clearValue.color = {{clear[0], clear[1], clear[2], 1.0f}};
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {width_, height_}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    device_->begin_label(cmd, pass_label);
    vkCmdBeginRendering(cmd, &rendering);
    VkViewport viewport{0, 0, static_cast<float>(width_), static_cast<float>(height_), 0, 1};
    VkRect2D scissor{{0, 0}, {width_, height_}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);

    // Shapes, then images, then glyphs. There is no depth test, so this order puts pictures on
    // their backdrops and text over everything else.
    if (!geometry_.empty()) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, shape_pipeline_);
        VkDeviceSize zero = 0;
        VkBuffer vertices = vertex_buffer_.handle();
        vkCmdBindVertexBuffers(cmd, 0, 1, &vertices, &zero);
        vkCmdBindIndexBuffer(cmd, index_buffer_.handle(), 0, VK_INDEX_TYPE_UINT16);
        std::uint32_t first_index = 0;
        std::int32_t first_vertex = 0;
        for (const ShapeBatch& batch : geometry_.batches()) {
            if (!batch.indices.empty()) {
                vkCmdDrawIndexed(cmd, static_cast<std::uint32_t>(batch.indices.size()), 1,
                                 first_index, first_vertex, 0);
            }
            // Advanced for an empty batch too, and in the order in which upload_frame_data wrote
            // the batches, or the later ones would be drawn with foreign vertices.
            first_index += static_cast<std::uint32_t>(batch.indices.size());
            first_vertex += static_cast<std::int32_t>(batch.vertices.size());
        }
    }

    // The shapes used an index buffer of their own, so the quad's is bound here. Pipeline and
    // indices are the same for all pictures; only the descriptor set and the vertices change
    // inside the loop.
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, image_pipeline_);
    vkCmdBindIndexBuffer(cmd, quad_indices_.handle(), 0, VK_INDEX_TYPE_UINT16);
    log->debug("Drawing {} images in render pass", render_list_.size());
    for (std::size_t i = 0; i < render_list_.size(); ++i) {
        const RenderItem& item = render_list_[i];
        VkDescriptorSet set = item.bind_group->bind_group;
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, image_layout_, 0, 1, &set, 0,
                                nullptr);
        VkDeviceSize zero = 0;
        VkBuffer quad = item.vertices.handle();
        vkCmdBindVertexBuffers(cmd, 0, 1, &quad, &zero);
        vkCmdDrawIndexed(cmd, 6, 1, 0, 0, 0);
        log->debug("Drew image {} of {}", i + 1, render_list_.size());
    }

    if (!glyph_vertices_.empty() || !glyph_points_.empty()) {
        // Bound once, like the push constants below: the glyph pipelines share one layout, so both
        // stay valid when the pipeline is switched between runs.
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, glyph_layout_, 0, 1,
                                &glyph_set_, 0, nullptr);
        float screen[2] = {static_cast<float>(width_), static_cast<float>(height_)};
        vkCmdPushConstants(cmd, glyph_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(screen),
                           screen);
        VkDeviceSize zero = 0;
        VkBuffer quads = glyph_buffer_.handle();
        VkBuffer points = glyph_point_buffer_.handle();
        // A page with nothing but point glyphs may not have created the index buffer yet, so there
        // would be no handle to bind.
        if (!glyph_vertices_.empty()) {
            vkCmdBindIndexBuffer(cmd, glyph_indices_.handle(), 0, VK_INDEX_TYPE_UINT32);
        }
        // Coverage glyphs in their order, so overlapping ones blend as they always did.
        for (const GlyphRun& run : glyph_runs_) {
            if (run.points) {
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, point_glyph_pipeline_);
                vkCmdBindVertexBuffers(cmd, 0, 1, &points, &zero);
                vkCmdDraw(cmd, run.count, 1, run.first, 0);
            } else {
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, glyph_pipeline_);
                vkCmdBindVertexBuffers(cmd, 0, 1, &quads, &zero);
                // The run counts quads, and each has six indices: a run of 2 quads from quad 3
                // draws 12 indices from index 18.
                vkCmdDrawIndexed(cmd, run.count * 6, 1, run.first * 6, 0, 0);
            }
        }
        // The colour quads lie behind the coverage quads in the same buffers, so the draw starts
        // at the first index after them. Colour glyphs therefore cover coverage glyphs wherever
        // the two overlap.
        const auto coverage_quads = coverage_vertex_count_ / 4;
        const auto all_quads = static_cast<std::uint32_t>(glyph_vertices_.size() / 4);
        if (all_quads > coverage_quads) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, color_glyph_pipeline_);
            vkCmdBindVertexBuffers(cmd, 0, 1, &quads, &zero);
            vkCmdDrawIndexed(cmd, (all_quads - coverage_quads) * 6, 1, coverage_quads * 6, 0, 0);
        }
    }
    vkCmdEndRendering(cmd);
    device_->end_label(cmd);

    // The CPU (or the host compositing the surface) reads the frame after the fence. One
    // barrier call for all of it: lavapipe waits for its rasteriser at every barrier.
    VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    host.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    host.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkImageMemoryBarrier2 layout{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    layout.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    layout.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    layout.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    layout.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    layout.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    layout.image = image;
    layout.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    // The pixels are already where they will be read, so no copy follows. The CPU may access the
    // memory of an image only in the general layout, and the barrier makes the GPU's writes
    // visible to it.
    if (target == Target::RingDirect ||
        (target == Target::Readback && offscreen_.mapped() != nullptr)) {
        layout.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        layout.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        layout.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &host;
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &layout;
        vkCmdPipelineBarrier2(cmd, &dependency);
    } else {
        // The image cannot be read in place and is copied to a buffer. That takes two barriers:
        // the first lets the copy see the finished drawing, the one after the copy lets the CPU
        // see the buffer.
        layout.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        layout.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        layout.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &layout;
        vkCmdPipelineBarrier2(cmd, &dependency);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width_, height_, 1};
        VkBuffer destination = VK_NULL_HANDLE;
        if (target == Target::Readback) {
            // The row length is given in pixels, not bytes: a width of 801 has rows of 3328 bytes,
            // or 832 pixels. For a surface the stride divides evenly, because init_iosurface_ring
            // accepts only multiples of 4.
            region.bufferRowLength =
                static_cast<std::uint32_t>(align_up(std::uint64_t{width_} * 4, 256) / 4);
            destination = readback_.handle();
        } else {
            region.bufferRowLength = ring->bytes_per_row_ / 4;
            destination = ring->buffer_.handle();
        }
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination, 1,
                               &region);
        VkDependencyInfo to_host{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        to_host.memoryBarrierCount = 1;
        to_host.pMemoryBarriers = &host;
        vkCmdPipelineBarrier2(cmd, &to_host);
    }
    vkEndCommandBuffer(cmd);

    // Blocks until the copies from the staging buffers have run, which is why those can be
    // released right afterwards.
    auto submitted = submit_and_wait(cmd);
    // The pixels are on the GPU now; only the bind group stays in the element's cache.
    for (RenderItem& item : render_list_) item.bind_group->staging = gpu::Buffer();
    return submitted;
}

// Submits the frame and waits without a time limit. That wait is what allows the rest of the
// renderer to overwrite buffers, reset the command buffer and replace textures at the start of the
// next frame.
zorvan::Result<void, std::string> Renderer::submit_and_wait(VkCommandBuffer commands) {
    VkDevice vk = device_->handle();
    // The fence is still signalled from the last frame, and a signalled fence must not be
    // submitted.
    vkResetFences(vk, 1, &fence_);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    if (VkResult r = vkQueueSubmit(device_->queue(), 1, &submit, fence_); r != VK_SUCCESS) {
        return zorvan::unexpected(
            fmt::format("Failed to submit the frame: {}", gpu::vk_result_text(r)));
    }
    if (VkResult r = vkWaitForFences(vk, 1, &fence_, VK_TRUE, UINT64_MAX); r != VK_SUCCESS) {
        return zorvan::unexpected(
            fmt::format("Failed to wait for the frame: {}", gpu::vk_result_text(r)));
    }
    return {};
}

// Returns the frame as rows of width * 4 bytes without padding, in the byte order B, G, R, A of
// the target format. The result is a copy, so it stays valid when the next frame overwrites the
// memory it came from.
zorvan::Result<std::vector<std::uint8_t>, std::string> Renderer::redraw(
    const std::vector<PositionedElement>& elements, Selection& selection) {
    if (auto ok = render_frame(elements, selection, "Main Render Pass", Target::Readback, nullptr);
        !ok) {
        return zorvan::unexpected(std::move(ok).error());
    }
    const std::size_t row = static_cast<std::size_t>(width_) * 4;
    const bool in_place = offscreen_.mapped() != nullptr;
    // The driver chooses the pitch of a mapped image, while that of the readback buffer is the one
    // from create_offscreen_target.
    const std::size_t pitch = in_place ? static_cast<std::size_t>(offscreen_.row_pitch())
                                       : static_cast<std::size_t>(align_up(row, 256));
    const auto* mapped = reinterpret_cast<const std::uint8_t*>(in_place ? offscreen_.mapped()
                                                                        : readback_.data());
    std::vector<std::uint8_t> pixels;
    // Without padding a single copy does. With the readback buffer that is the case for a width of
    // 64, whose 256 bytes need none; at 801 the loop takes 3204 bytes out of every 3328.
    if (pitch == row) {
        pixels.assign(mapped, mapped + row * height_);
    } else {
        pixels.resize(row * height_);
        for (std::uint32_t y = 0; y < height_; ++y) {
            std::memcpy(pixels.data() + y * row, mapped + y * pitch, row);
        }
    }
    return pixels;
}

// A zero dimension keeps the old size, as no image can be created for it. The wait comes first
// because the old target is released. Elements keep the bounds they had and need to be positioned
// again. Ring entries keep their size too, so render_to_iosurface refuses them until the ring is
// set up for surfaces of the new size.
void Renderer::resize(std::uint32_t width, std::uint32_t height) {
    logger()->info("Resizing renderer to {}x{}", width, height);
    if (width == 0 || height == 0) return;
    vkDeviceWaitIdle(device_->handle());
    width_ = width;
    height_ = height;
    if (auto ok = create_offscreen_target(); !ok) {
        logger()->error("Failed to resize the offscreen target: {}", ok.error());
    }
    positioner_.emplace(static_cast<float>(width_), static_cast<float>(height_), hidpi_scale_,
                        page_max_width_);
}

// ---- The surface ring ----

zorvan::Result<void, std::string> Renderer::init_iosurface_ring(
    std::span<const ZorvanIOSurfaceRef> surfaces) {
    // Imports the memory of each surface, so that frames reach it without passing through the CPU.
    // An entry is drawn into directly when the driver's image layout matches the surface, and
    // otherwise receives a copy through a buffer on the same memory. The old ring goes first, once
    // the GPU is idle.
    const auto& log = logger();
    log->info("Initializing IOSurface ring with {} surfaces", surfaces.size());
    vkDeviceWaitIdle(device_->handle());
    ring_.clear();
    if (!device_->host_memory_import()) {
        return zorvan::unexpected(std::string(
            "The GPU cannot import host memory (VK_EXT_external_memory_host); frames are copied"));
    }
    VkDevice vk = device_->handle();
    const VkDeviceSize alignment = device_->host_pointer_alignment();
    const auto page = static_cast<VkDeviceSize>(::sysconf(_SC_PAGESIZE));
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        ZorvanIOSurfaceRef surface = surfaces[i];
        if (surface == nullptr) {
            log->warn("IOSurface {} is null, skipping", i);
            // The empty place keeps the ring's indices equal to the caller's; iosurface_texture
            // treats it like a missing entry.
            ring_.push_back(nullptr);
            continue;
        }
        // The reason goes to the log and the caller gets a general message. Each use returns from
        // the whole function, so one unusable surface ends the setup, unlike a null one.
        auto fail = [&](const std::string& why) {
            log->warn("IOSurface {}: {}", i, why);
            return zorvan::unexpected(
                fmt::format("Failed to create Metal texture from IOSurface {}", i));
        };
        auto* base = static_cast<std::uint8_t*>(zorvan_iosurface_get_base_address(surface));
        const std::uint32_t w = zorvan_iosurface_get_width(surface);
        const std::uint32_t h = zorvan_iosurface_get_height(surface);
        const std::uint32_t stride = zorvan_iosurface_get_bytes_per_row(surface);
        const VkDeviceSize allocated = zorvan_iosurface_get_alloc_size(surface);
        // Drawing into a smaller surface would write past its memory.
        if (w != width_ || h != height_) {
            return fail(
                fmt::format("size {}x{} differs from the renderer's {}x{}", w, h, width_, height_));
        }
        // The stride must be a multiple of 4 because copies state it in pixels, it must hold a
        // full row, and the allocation must hold all rows. For a width of 800 that means at least
        // 3200 bytes a row.
        if (stride % 4 != 0 || stride < w * 4 || allocated < VkDeviceSize{stride} * h) {
            return fail(fmt::format("unusable row stride {}", stride));
        }
        // The import covers whole alignment units; the mapping covers whole pages, so the
        // rounded size stays inside it only while the unit is no larger than a page.
        if (alignment == 0 || alignment > page ||
            reinterpret_cast<std::uintptr_t>(base) % alignment != 0) {
            return fail("memory is not aligned for import");
        }
        // Vulkan accepts only whole units: with a unit of 4096, an allocation of 1000000 bytes is
        // imported as 245 * 4096 = 1003520.
        const VkDeviceSize import_size = align_up(allocated, alignment);
        std::uint32_t type_bits = 0;
        // type_bits receives a mask of the memory types as which this pointer can be imported.
        // With no bit set there is nothing to allocate from.
        if (device_->host_pointer_memory_types(base, type_bits) != VK_SUCCESS || type_bits == 0) {
            return fail("the driver refuses the memory");
        }
        // From here on the entry owns what it has been given, and an early return releases it
        // through the destructor. The local image below is not covered until it is stored in the
        // entry, so the failure paths before that destroy it by hand.
        auto entry = std::make_unique<RingTexture>();
        entry->device_ = device_;
        entry->label_ = fmt::format("iosurface-texture-{}", i);
        entry->width_ = w;
        entry->height_ = h;
        entry->bytes_per_row_ = stride;

        // A linear image whose rows match the surface's renders straight into it.
        VkExternalMemoryImageCreateInfo external{
            VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
        external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.pNext = &external;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = kTargetFormat;
        info.extent = {w, h, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_LINEAR;
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VkImage image = VK_NULL_HANDLE;
        std::uint32_t type = UINT32_MAX;
        if (vkCreateImage(vk, &info, nullptr, &image) == VK_SUCCESS) {
            VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
            VkSubresourceLayout layout{};
            vkGetImageSubresourceLayout(vk, image, &subresource, &layout);
            VkMemoryRequirements requirements{};
            vkGetImageMemoryRequirements(vk, image, &requirements);
            // The type has to suit both the pointer and the image, hence the intersection of the
            // two masks.
            type = device_->memory_type(type_bits & requirements.memoryTypeBits, 0);
            // The surface's memory layout is given, so the driver's image has to match it: pixels
            // from the first byte, the same row stride, and no more memory than is imported. A
            // stride of 3328 against a row pitch of 3200, for example, would shear the picture. If
            // anything differs, the image is given up and the entry falls back to copying.
            bool fits = layout.offset == 0 && layout.rowPitch == stride &&
                        requirements.size <= import_size &&
                        import_size % requirements.alignment == 0 && type != UINT32_MAX;
            if (!fits) {
                vkDestroyImage(vk, image, nullptr);
                image = VK_NULL_HANDLE;
            }
        }
        // Without an image only the pointer limits the choice. When the image was kept, its type
        // was already found valid above.
        if (image == VK_NULL_HANDLE) type = device_->memory_type(type_bits, 0);
        if (type == UINT32_MAX) return fail("no memory type for the import");

        VkImportMemoryHostPointerInfoEXT import{
            VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
        import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
        import.pHostPointer = base;
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        allocate.pNext = &import;
        allocate.allocationSize = import_size;
        allocate.memoryTypeIndex = type;
        if (VkResult r = vkAllocateMemory(vk, &allocate, nullptr, &entry->memory_);
            r != VK_SUCCESS) {
            // Set back to null so that the entry's destructor does not free memory it never got.
            entry->memory_ = VK_NULL_HANDLE;
            if (image != VK_NULL_HANDLE) vkDestroyImage(vk, image, nullptr);
            return fail(fmt::format("import failed: {}", gpu::vk_result_text(r)));
        }
        // A failed bind is not an error either: it leads to the copy branch, which destroys the
        // image and uses the imported memory for a buffer instead.
        if (image != VK_NULL_HANDLE &&
            vkBindImageMemory(vk, image, entry->memory_, 0) == VK_SUCCESS) {
            entry->image_ = image;
            device_->name(image, VK_OBJECT_TYPE_IMAGE, entry->label_.c_str());
            VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            view.image = image;
            view.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view.format = kTargetFormat;
            view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            if (vkCreateImageView(vk, &view, nullptr, &entry->view_) != VK_SUCCESS) {
                entry->view_ = VK_NULL_HANDLE;
                return fail("no view of the image");
            }
            entry->mode_ = RingTexture::Mode::Direct;
        } else {
            if (image != VK_NULL_HANDLE) vkDestroyImage(vk, image, nullptr);
            // The buffer lies on the imported memory itself, so copying the offscreen image into
            // it is what fills the surface. It spans the rows only, not the rounded import size.
            auto buffer =
                gpu::Buffer::on_memory(device_, entry->memory_, VkDeviceSize{stride} * h,
                                       VK_BUFFER_USAGE_TRANSFER_DST_BIT, entry->label_.c_str());
            if (!buffer) return fail(buffer.error());
            entry->buffer_ = std::move(*buffer);
            entry->mode_ = RingTexture::Mode::Copy;
        }
        log->info("Created GPU texture for IOSurface {} ({})", i,
                  entry->mode_ == RingTexture::Mode::Direct ? "rendered in place" : "copied in");
        ring_.push_back(std::move(entry));
    }
    log->info("IOSurface ring initialized with {} textures", ring_.size());
    return {};
}

// Null covers an index past the end as well as the place of a null surface, so the caller can fall
// back to another way of drawing. The pointer belongs to the ring and is valid until the ring is
// set up again.
RingTexture* Renderer::iosurface_texture(std::size_t index) {
    if (index < ring_.size() && ring_[index]) return ring_[index].get();
    logger()->debug("No IOSurface texture at index {}, falling back", index);
    return nullptr;
}

// Draws a frame into a surface of the ring; the entry's mode decides whether directly or through
// the offscreen image.
zorvan::Result<void, std::string> Renderer::render_to_iosurface(
    RingTexture& texture, const std::vector<PositionedElement>& elements, Selection& selection) {
    // Sizes can differ after a resize. render_frame draws and copies with the renderer's size, so
    // a smaller surface would be written past its rows.
    if (texture.width_ != width_ || texture.height_ != height_) {
        return zorvan::unexpected(fmt::format("IOSurface texture {} is {}x{}, the renderer {}x{}",
                                              texture.label_, texture.width_, texture.height_,
                                              width_, height_));
    }
    Target target =
        texture.mode_ == RingTexture::Mode::Direct ? Target::RingDirect : Target::RingCopy;
    return render_frame(elements, selection, "IOSurface Render Pass", target, &texture);
}

}  // namespace folioview::quillet
