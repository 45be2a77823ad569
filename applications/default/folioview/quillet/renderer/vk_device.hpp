#pragma once
// The Vulkan device the renderer draws with, and small owners of its buffers and images.
// Every owner keeps the device alive, so a bind group cached in an element may outlive
// the renderer that built it.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "zorvan/common/result.hpp"

namespace folioview::quillet::gpu {

class Device {
  public:
    struct Options {
        // Tests turn host-memory import off to take the CPU copy path.
        bool allow_host_memory_import = true;
    };

    static zorvan::Result<std::shared_ptr<Device>, std::string> create(const Options& options);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    VkDevice handle() const { return device_; }
    VkPhysicalDevice physical() const { return physical_; }
    VkQueue queue() const { return queue_; }
    std::uint32_t queue_family() const { return queue_family_; }
    const VkPhysicalDeviceProperties& properties() const { return properties_; }
    std::uint32_t max_texture_size() const { return properties_.limits.maxImageDimension2D; }
    // The largest point a shader may write; 1 when the device lacks large points.
    float max_point_size() const { return max_point_size_; }

    // The adapter's description for the start-up log line.
    const std::string& adapter_info() const { return adapter_info_; }
    const std::string& device_name() const { return device_name_; }

    bool host_memory_import() const { return host_memory_import_; }
    VkDeviceSize host_pointer_alignment() const { return host_pointer_alignment_; }
    VkResult host_pointer_memory_types(const void* pointer, std::uint32_t& type_bits) const;

    // A memory type among type_bits with all of flags; UINT32_MAX when there is none.
    std::uint32_t memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags flags) const;

    // Gives a Vulkan object the label it has in logs and debuggers, when the driver
    // offers debug names.
    void set_name(VkObjectType type, std::uint64_t handle, const char* label) const;
    // Labels a stretch of commands (a render pass) when debug labels are offered.
    void begin_label(VkCommandBuffer commands, const char* label) const;
    void end_label(VkCommandBuffer commands) const;
    template <typename T>
    void name(T handle, VkObjectType type, const char* label) const {
        set_name(type, reinterpret_cast<std::uint64_t>(handle), label);
    }

  private:
    Device() = default;

    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    std::uint32_t queue_family_ = 0;
    VkPhysicalDeviceProperties properties_{};
    float max_point_size_ = 1.0f;
    VkPhysicalDeviceMemoryProperties memory_{};
    std::string adapter_info_;
    std::string device_name_;
    bool host_memory_import_ = false;
    VkDeviceSize host_pointer_alignment_ = 0;
    PFN_vkGetMemoryHostPointerPropertiesEXT get_host_pointer_properties_ = nullptr;
    PFN_vkSetDebugUtilsObjectNameEXT set_object_name_ = nullptr;
    PFN_vkCmdBeginDebugUtilsLabelEXT begin_label_ = nullptr;
    PFN_vkCmdEndDebugUtilsLabelEXT end_label_ = nullptr;
};

using DevicePtr = std::shared_ptr<Device>;

// A buffer in host-visible, coherent memory, mapped for its whole life.
class Buffer {
  public:
    static zorvan::Result<Buffer, std::string> create(const DevicePtr& device, VkDeviceSize size,
                                                      VkBufferUsageFlags usage, const char* label);
    // A buffer over memory someone else owns (an imported surface); not mapped.
    static zorvan::Result<Buffer, std::string> on_memory(const DevicePtr& device,
                                                         VkDeviceMemory memory, VkDeviceSize size,
                                                         VkBufferUsageFlags usage,
                                                         const char* label);
    Buffer() = default;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    VkBuffer handle() const { return buffer_; }
    VkDeviceSize size() const { return size_; }
    std::byte* data() const { return static_cast<std::byte*>(mapped_); }
    void write(std::span<const std::byte> bytes, VkDeviceSize offset = 0);
    explicit operator bool() const { return buffer_ != VK_NULL_HANDLE; }

  private:
    void release();

    DevicePtr device_;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;  // owned when not null
    void* mapped_ = nullptr;
    VkDeviceSize size_ = 0;
};

// A two-dimensional, single-mip, optimally tiled image in device memory with one view.
class Texture {
  public:
    static zorvan::Result<Texture, std::string> create(const DevicePtr& device, std::uint32_t width,
                                                       std::uint32_t height, VkFormat format,
                                                       VkImageUsageFlags usage, const char* label);
    // A linear image in host-visible memory, mapped for its whole life, so that the CPU reads
    // what was drawn into it without a copy; fails where the device cannot do that.
    static zorvan::Result<Texture, std::string> create_mapped(const DevicePtr& device,
                                                              std::uint32_t width,
                                                              std::uint32_t height, VkFormat format,
                                                              VkImageUsageFlags usage,
                                                              const char* label);
    Texture() = default;
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    ~Texture();

    VkImage image() const { return image_; }
    VkImageView view() const { return view_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    VkFormat format() const { return format_; }
    explicit operator bool() const { return image_ != VK_NULL_HANDLE; }
    // A mapped image's pixels and row pitch; null for an optimally tiled one.
    const std::byte* mapped() const { return static_cast<const std::byte*>(mapped_); }
    VkDeviceSize row_pitch() const { return row_pitch_; }

    // The layout the last recorded barrier left the image in.
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;

  private:
    static zorvan::Result<Texture, std::string> make(const DevicePtr& device, std::uint32_t width,
                                                     std::uint32_t height, VkFormat format,
                                                     VkImageUsageFlags usage, const char* label,
                                                     bool mapped);
    void release();

    DevicePtr device_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    void* mapped_ = nullptr;
    VkDeviceSize row_pitch_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    VkFormat format_ = VK_FORMAT_UNDEFINED;
};

// A full-image layout change with broad stage and access masks.
VkImageMemoryBarrier2 layout_barrier(VkImage image, VkImageLayout from, VkImageLayout to);
// Records several layout changes as one barrier (lavapipe waits for its rasteriser at each).
void transition(VkCommandBuffer commands, std::span<const VkImageMemoryBarrier2> barriers);
void transition(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to);

std::string vk_result_text(VkResult result);

}  // namespace folioview::quillet::gpu
