#pragma once
// The GPU renderer: draws a positioned element list with Vulkan, without a window, either
// into its own offscreen target whose pixels it reads back (`redraw`) or straight into
// the shared surfaces of the guest's ring (`render_to_iosurface`).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iosurface_bridge/iosurface.h"
#include "quillet/element.hpp"
#include "quillet/positioner/positioner.hpp"
#include "quillet/renderer/glyph_atlas.hpp"
#include "quillet/renderer/image_upload.hpp"
#include "quillet/renderer/tessellator.hpp"
#include "quillet/renderer/vk_device.hpp"
#include "quillet/selection.hpp"
#include "quillet/text/text_layout.hpp"
#include "quillet/text/theme.hpp"
#include "zorvan/common/result.hpp"

namespace folioview::quillet {

struct RendererOptions {
    // Off: the device is made without host-memory import, as on a driver that lacks it.
    bool allow_host_memory_import = true;
    std::uint32_t atlas_initial_size = 256;
    // 0: 4096 or the device's largest texture when that is smaller (the atlases keep a CPU
    // copy, so their size is bounded well below what a device could hold).
    std::uint32_t atlas_max_size = 0;
    // Off: every glyph is a quad, as on a device without large points.
    bool glyph_points = true;
};

// One visible image of a frame: its bind group and its quad.
struct RenderItem {
    std::shared_ptr<ImageRenderCache> bind_group;
    gpu::Buffer vertices;
};

// One surface of the ring as a render target sharing the surface's memory.
class RingTexture {
  public:
    enum class Mode : std::uint8_t {
        Direct,  // a linear BGRA image on the surface's memory is the render target
        Copy,    // the frame is copied into a buffer on the surface's memory
    };
    RingTexture() = default;
    RingTexture(const RingTexture&) = delete;
    RingTexture& operator=(const RingTexture&) = delete;
    ~RingTexture();

    Mode mode() const { return mode_; }
    const std::string& label() const { return label_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t bytes_per_row() const { return bytes_per_row_; }

  private:
    friend class Renderer;
    gpu::DevicePtr device_;
    std::string label_;
    Mode mode_ = Mode::Copy;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;  // the imported surface memory
    VkImage image_ = VK_NULL_HANDLE;          // Direct
    VkImageView view_ = VK_NULL_HANDLE;
    gpu::Buffer buffer_;  // Copy
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t bytes_per_row_ = 0;
};

class Renderer {
  public:
    static zorvan::Result<std::unique_ptr<Renderer>, std::string> create(
        std::uint32_t width, std::uint32_t height, float hidpi_scale,
        const RendererOptions& options = {});
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    ~Renderer();

    // The frame's pixels: height rows of width × 4 bytes, B, G, R, A, no padding.
    zorvan::Result<std::vector<std::uint8_t>, std::string> redraw(
        const std::vector<PositionedElement>& elements, Selection& selection);

    // Fills the frame's shapes and returns the text to draw; recursive over rows and sections.
    zorvan::Result<std::vector<TextArea>, std::string> draw_element(
        const std::vector<PositionedElement>& elements, Selection& selection);
    // Appends the visible images of the list; recursive over rows and open sections.
    void prepare_image(const std::vector<PositionedElement>& elements,
                       std::vector<RenderItem>& list, std::uint32_t screen_width,
                       std::uint32_t screen_height);

    void fill_rect(const Rect& rect, const Rgba& color);
    void fill_rounded_rect(const Rect& rect, const Rgba& color, float radius);

    void resize(std::uint32_t width, std::uint32_t height);

    // Wraps every surface of the ring, in ring order; null references give absent entries.
    // Fails when the device cannot import host memory: the viewer then copies through
    // `redraw`.
    zorvan::Result<void, std::string> init_iosurface_ring(
        std::span<const ZorvanIOSurfaceRef> surfaces);
    RingTexture* iosurface_texture(std::size_t index);
    std::size_t ring_size() const { return ring_.size(); }
    // Draws one frame into the surface and returns once the GPU has finished it.
    zorvan::Result<void, std::string> render_to_iosurface(
        RingTexture& texture, const std::vector<PositionedElement>& elements, Selection& selection);

    void set_theme(const Theme& theme) { theme_ = theme; }
    const Theme& theme() const { return theme_; }
    float scroll_y = 0.0f;
    float zoom = 1.0f;
    float hidpi_scale() const { return hidpi_scale_; }
    float page_max_width() const { return page_max_width_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t max_texture_size() const { return device_->max_texture_size(); }
    float max_point_size() const { return device_->max_point_size(); }
    bool host_memory_import() const { return device_->host_memory_import(); }

    const TextSystem& text_system() const { return text_; }
    Positioner& positioner() { return *positioner_; }
    void set_positioner(Positioner positioner) { positioner_ = std::move(positioner); }

    const Geometry& geometry() const { return geometry_; }
    const GlyphAtlas& coverage_atlas() const { return coverage_atlas_; }
    const GlyphAtlas& color_atlas() const { return color_atlas_; }
    // The glyphs the last frame drew (as quads or points): most of a text-heavy frame's cost
    // on lavapipe.
    std::size_t glyph_quads() const { return glyph_vertices_.size() / 4 + glyph_points_.size(); }
    // Of those, the glyphs drawn as points.
    std::size_t glyph_points() const { return glyph_points_.size(); }

  private:
    struct IconFace;
    struct IconDraw {
        std::uint32_t glyph;
        float left;
        float top;
        float em;
        std::uint32_t color;  // 0xAARRGGBB
    };
    struct GlyphVertex {
        float position[2];
        float uv[2];         // coverage: texels; colour: normalised
        std::uint32_t rgba;  // straight colour, bytes R, G, B, A in memory order
    };
    // A coverage glyph as one point: a square whose centre lies in the view (so that no
    // driver clips it away) covering the bitmap's box, of which only the box is drawn.
    struct GlyphPoint {
        float centre[2];
        float size;
        std::uint32_t rgba;
        std::int32_t box[4];    // x0, y0, x1, y1
        std::int32_t atlas[2];  // the box's top-left texel
    };
    // Coverage glyphs in drawing order: stretches of points and of quads.
    struct GlyphRun {
        bool points;
        std::uint32_t first;
        std::uint32_t count;
    };
    enum class Target : std::uint8_t { Readback, RingDirect, RingCopy };

    Renderer(gpu::DevicePtr device, std::uint32_t width, std::uint32_t height, float hidpi_scale,
             const RendererOptions& options);
    zorvan::Result<void, std::string> init();
    zorvan::Result<void, std::string> create_pipelines();
    zorvan::Result<void, std::string> create_offscreen_target();

    enum class Flow : std::uint8_t { Continue, Stop };
    zorvan::Result<std::vector<TextArea>, std::string> draw_elements(
        const std::vector<PositionedElement>& elements, Selection& selection);
    zorvan::Result<Flow, std::string> draw_one(const PositionedElement& positioned,
                                               Selection& selection, std::vector<TextArea>& areas);
    zorvan::Result<void, std::string> draw_text_box(const TextBox& box, const Rect& bounds, float A,
                                                    Selection& selection,
                                                    std::vector<TextArea>& areas);
    void draw_decorations(const TextBox& box, const TextArea& area);
    void draw_checkbox(const TextBox& box, const Rect& bounds);
    std::array<float, 4> shape_color(std::uint32_t rgb) const;

    // Steps shared by both frame paths: geometry, images, glyphs, one submission.
    zorvan::Result<void, std::string> render_frame(const std::vector<PositionedElement>& elements,
                                                   Selection& selection, const char* pass_label,
                                                   Target target, RingTexture* ring);
    void prepare_glyphs(const std::vector<TextArea>& areas);
    const GlyphAtlas::Entry* place_glyph(const GlyphKey& key, bool color);
    zorvan::Result<void, std::string> upload_frame_data();
    // Copies the atlas's changed rows into its staging buffer; the region to copy, if any.
    std::optional<VkBufferImageCopy> stage_atlas(GlyphAtlas& atlas, gpu::Texture& texture,
                                                 gpu::Buffer& staging, const char* label);
    zorvan::Result<void, std::string> ensure_buffer(gpu::Buffer& buffer, VkDeviceSize size,
                                                    VkBufferUsageFlags usage, const char* label);
    zorvan::Result<void, std::string> submit_and_wait(VkCommandBuffer commands);

    gpu::DevicePtr device_;
    RendererOptions options_;

    VkPipelineLayout shape_layout_ = VK_NULL_HANDLE;
    VkPipeline shape_pipeline_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout image_set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout image_layout_ = VK_NULL_HANDLE;
    VkPipeline image_pipeline_ = VK_NULL_HANDLE;
    VkSampler image_sampler_ = VK_NULL_HANDLE;
    gpu::Buffer quad_indices_;
    VkDescriptorSetLayout glyph_set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout glyph_layout_ = VK_NULL_HANDLE;
    VkPipeline glyph_pipeline_ = VK_NULL_HANDLE;        // coverage glyphs
    VkPipeline color_glyph_pipeline_ = VK_NULL_HANDLE;  // colour bitmaps
    VkPipeline point_glyph_pipeline_ = VK_NULL_HANDLE;  // coverage glyphs as points
    VkSampler glyph_sampler_ = VK_NULL_HANDLE;
    VkDescriptorPool glyph_pool_ = VK_NULL_HANDLE;
    VkDescriptorSet glyph_set_ = VK_NULL_HANDLE;
    VkCommandPool command_pool_ = VK_NULL_HANDLE;
    VkCommandBuffer commands_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;

    float hidpi_scale_;
    float page_max_width_ = std::numeric_limits<float>::max();
    std::uint32_t width_;
    std::uint32_t height_;
    gpu::Texture offscreen_;
    gpu::Buffer readback_;

    Theme theme_;
    TextSystem text_;
    std::optional<Positioner> positioner_;
    std::unique_ptr<IconFace> icons_;

    Geometry geometry_;
    gpu::Buffer vertex_buffer_;
    gpu::Buffer index_buffer_;
    std::vector<RenderItem> render_list_;

    GlyphAtlas coverage_atlas_;
    GlyphAtlas color_atlas_;
    gpu::Texture coverage_texture_;
    gpu::Texture color_texture_;
    gpu::Buffer coverage_staging_;
    gpu::Buffer color_staging_;
    std::vector<IconDraw> icon_draws_;
    std::vector<GlyphVertex> glyph_vertices_;  // coverage quads, then colour quads
    std::vector<GlyphVertex> color_vertices_;
    std::uint32_t coverage_vertex_count_ = 0;
    std::vector<GlyphPoint> glyph_points_;
    std::vector<GlyphRun> glyph_runs_;
    gpu::Buffer glyph_buffer_;
    gpu::Buffer glyph_point_buffer_;
    gpu::Buffer glyph_indices_;  // 0, 1, 2, 2, 3, 0 for every quad; filled when it grows
    std::size_t glyph_index_quads_ = 0;

    std::vector<std::unique_ptr<RingTexture>> ring_;
};

}  // namespace folioview::quillet
