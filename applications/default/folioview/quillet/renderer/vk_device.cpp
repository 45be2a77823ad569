/*
 * Brings up a headless Vulkan 1.3 device and wraps its buffers and images in move-only owners that
 * free their handles when destroyed. Device::create must succeed first, since the buffer and
 * texture factories take their handles, memory types and debug names from it. Each factory fills a
 * local object step by step and returns an error text at a failed check, leaving the destructor to
 * free whatever was already made. Buffers and textures keep a reference to the device until they
 * are released, so it outlives their handles. Image layouts are changed by separate barrier
 * helpers that only record commands and keep no state.
 */
#include "quillet/renderer/vk_device.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace folioview::quillet::gpu {
namespace {

// Used for both the support check and the enable list, so the two cannot drift apart.
constexpr const char* kHostMemoryExtension = VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME;

// Used only for the adapter description; a type without its own case reads "Other".
const char* device_type_name(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            return "IntegratedGpu";
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
            return "DiscreteGpu";
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
            return "VirtualGpu";
        case VK_PHYSICAL_DEVICE_TYPE_CPU:
            return "Cpu";
        default:
            return "Other";
    }
}

// Compares whole names, so a longer extension name that merely starts with this one does not
// match.
bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
    for (const auto& extension : list) {
        if (std::strcmp(extension.extensionName, name) == 0) return true;
    }
    return false;
}

// Joins the failed step and the result, for example "Failed to create a buffer:
// VK_ERROR_OUT_OF_DEVICE_MEMORY".
std::string error_text(const char* what, VkResult result) {
    return fmt::format("{}: {}", what, vk_result_text(result));
}

}  // namespace

// Results without a case still keep their number: VK_NOT_READY, whose value is 1, comes out as
// "VkResult 1".
std::string vk_result_text(VkResult result) {
    switch (result) {
        case VK_SUCCESS:
            return "VK_SUCCESS";
        case VK_ERROR_OUT_OF_HOST_MEMORY:
            return "VK_ERROR_OUT_OF_HOST_MEMORY";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
            return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
        case VK_ERROR_INITIALIZATION_FAILED:
            return "VK_ERROR_INITIALIZATION_FAILED";
        case VK_ERROR_DEVICE_LOST:
            return "VK_ERROR_DEVICE_LOST";
        case VK_ERROR_MEMORY_MAP_FAILED:
            return "VK_ERROR_MEMORY_MAP_FAILED";
        case VK_ERROR_EXTENSION_NOT_PRESENT:
            return "VK_ERROR_EXTENSION_NOT_PRESENT";
        case VK_ERROR_FEATURE_NOT_PRESENT:
            return "VK_ERROR_FEATURE_NOT_PRESENT";
        case VK_ERROR_INCOMPATIBLE_DRIVER:
            return "VK_ERROR_INCOMPATIBLE_DRIVER";
        case VK_ERROR_FORMAT_NOT_SUPPORTED:
            return "VK_ERROR_FORMAT_NOT_SUPPORTED";
        case VK_ERROR_INVALID_EXTERNAL_HANDLE:
            return "VK_ERROR_INVALID_EXTERNAL_HANDLE";
        case VK_TIMEOUT:
            return "VK_TIMEOUT";
        default:
            return fmt::format("VkResult {}", static_cast<int>(result));
    }
}

// Order matters here: instance, physical device, its limits and extensions, logical device, then
// the entry points that need the finished handles. An early return drops the last reference to
// self, and the destructor then destroys only the handles that are not null.
zorvan::Result<std::shared_ptr<Device>, std::string> Device::create(const Options& options) {
    std::shared_ptr<Device> self(new Device());

    // The first call only asks for the count, the second fills a vector of that size. The device
    // list, queue families and device extensions below are read the same way.
    std::uint32_t instance_extension_count = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &instance_extension_count, nullptr);
    std::vector<VkExtensionProperties> instance_extensions(instance_extension_count);
    vkEnumerateInstanceExtensionProperties(nullptr, &instance_extension_count,
                                           instance_extensions.data());
    // Debug utils is optional: without it the list stays empty, the label functions stay unloaded,
    // and naming and labelling turn into no-ops.
    std::vector<const char*> enabled_instance;
    if (has_extension(instance_extensions, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
        enabled_instance.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "folioview";
    app.pEngineName = "quillet";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    instance_info.enabledExtensionCount = static_cast<std::uint32_t>(enabled_instance.size());
    instance_info.ppEnabledExtensionNames = enabled_instance.data();
    if (vkCreateInstance(&instance_info, nullptr, &self->instance_) != VK_SUCCESS) {
        // A failed create call leaves its output handle unspecified, so it is set to null before
        // the destructor tests it. The other create calls below do the same.
        self->instance_ = VK_NULL_HANDLE;
        return zorvan::unexpected(std::string("Failed to find GPU adapter"));
    }

    std::uint32_t count = 0;
    // With no devices the count is 0, the loop below does not run, and physical_ stays null, which
    // is reported as a missing adapter.
    vkEnumeratePhysicalDevices(self->instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> physicals(count);
    vkEnumeratePhysicalDevices(self->instance_, &count, physicals.data());
    // The first Vulkan 1.3 device with a graphics queue; no surface is needed.
    for (VkPhysicalDevice candidate : physicals) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(candidate, &properties);
        // Versions are packed with major and minor above the patch, so a plain comparison works:
        // 1.2.198 is skipped and 1.3.0 is accepted. The rest of the code relies on 1.3 core
        // features such as synchronization2.
        if (properties.apiVersion < VK_API_VERSION_1_3) continue;
        std::uint32_t family_count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, nullptr);
        std::vector<VkQueueFamilyProperties> families(family_count);
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, families.data());
        for (std::uint32_t i = 0; i < family_count; ++i) {
            if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
                // Device, queue family and properties are stored together, so they describe the
                // same candidate.
                self->physical_ = candidate;
                self->queue_family_ = i;
                self->properties_ = properties;
                break;
            }
        }
        // The break above leaves only the queue family loop; this one stops the search, so that a
        // later device does not replace the first match.
        if (self->physical_ != VK_NULL_HANDLE) break;
    }
    if (self->physical_ == VK_NULL_HANDLE) {
        return zorvan::unexpected(std::string("Failed to find GPU adapter"));
    }
    // Kept for the device's lifetime because memory_type searches this table for each buffer and
    // texture allocation.
    vkGetPhysicalDeviceMemoryProperties(self->physical_, &self->memory_);

    // One query fills both structures through the pNext chain: properties2 points to driver, which
    // points to host. The driver part is core since Vulkan 1.2; the host part has meaning only
    // when the host memory extension is present, so its alignment is read only after that check.
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
    driver.pNext = &host;
    VkPhysicalDeviceProperties2 properties2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    properties2.pNext = &driver;
    vkGetPhysicalDeviceProperties2(self->physical_, &properties2);
    self->device_name_ = self->properties_.deviceName;
    self->adapter_info_ = fmt::format(
        "AdapterInfo {{ name: \"{}\", vendor: {}, device: {}, device_type: {}, driver: \"{}\", "
        "driver_info: \"{}\" }}",
        self->properties_.deviceName, self->properties_.vendorID, self->properties_.deviceID,
        device_type_name(self->properties_.deviceType), driver.driverName, driver.driverInfo);

    std::uint32_t extension_count = 0;
    vkEnumerateDeviceExtensionProperties(self->physical_, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> extensions(extension_count);
    vkEnumerateDeviceExtensionProperties(self->physical_, nullptr, &extension_count,
                                         extensions.data());
    std::vector<const char*> enabled;
    // Import needs both the caller's permission and driver support. The flag set here is
    // provisional and is cleared again below if the entry point cannot be loaded.
    if (options.allow_host_memory_import && has_extension(extensions, kHostMemoryExtension)) {
        enabled.push_back(kHostMemoryExtension);
        self->host_memory_import_ = true;
        self->host_pointer_alignment_ = host.minImportedHostPointerAlignment;
    }

    // Read through a pointer by vkCreateDevice, so it has to stay alive until that call.
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = self->queue_family_;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // Both features are mandatory in Vulkan 1.3, so they are requested without a support query.
    // The transition functions need synchronization2 for vkCmdPipelineBarrier2.
    VkPhysicalDeviceVulkan13Features features13{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    features13.dynamicRendering = VK_TRUE;
    features13.synchronization2 = VK_TRUE;
    // Large points let a glyph be one vertex instead of a quad.
    VkPhysicalDeviceFeatures supported{};
    vkGetPhysicalDeviceFeatures(self->physical_, &supported);
    // The features travel in the pNext chain, which requires pEnabledFeatures to stay null. Apart
    // from largePoints the core features remain off.
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &features13;
    // Copies the supported value instead of asking for VK_TRUE, because requesting an unsupported
    // feature makes device creation fail with VK_ERROR_FEATURE_NOT_PRESENT.
    features.features.largePoints = supported.largePoints;
    if (supported.largePoints == VK_TRUE) {
        // Element 1 of the range is the upper limit. It is taken over only when the feature is on,
        // since without largePoints a point may only have size 1.
        self->max_point_size_ = std::max(1.0f, self->properties_.limits.pointSizeRange[1]);
    }
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.pNext = &features;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = static_cast<std::uint32_t>(enabled.size());
    device_info.ppEnabledExtensionNames = enabled.data();
    if (VkResult result = vkCreateDevice(self->physical_, &device_info, nullptr, &self->device_);
        result != VK_SUCCESS) {
        self->device_ = VK_NULL_HANDLE;
        return zorvan::unexpected(error_text("Failed to create the device", result));
    }
    // Index 0 is the single queue requested above. The queue belongs to the device and has no
    // destroy call of its own.
    vkGetDeviceQueue(self->device_, self->queue_family_, 0, &self->queue_);
    if (self->host_memory_import_) {
        // An extension function is not guaranteed to be exported by the loader, so it is looked up
        // on the device, which must already exist with the extension enabled.
        self->get_host_pointer_properties_ =
            reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
                vkGetDeviceProcAddr(self->device_, "vkGetMemoryHostPointerPropertiesEXT"));
        // Turning the flag off here lets host_pointer_memory_types return early instead of calling
        // a null pointer.
        if (self->get_host_pointer_properties_ == nullptr) self->host_memory_import_ = false;
    }
    // The instance list can hold only debug utils, so a non-empty list means that extension is
    // enabled.
    if (!enabled_instance.empty()) {
        self->set_object_name_ = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
            vkGetInstanceProcAddr(self->instance_, "vkSetDebugUtilsObjectNameEXT"));
        self->begin_label_ = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
            vkGetInstanceProcAddr(self->instance_, "vkCmdBeginDebugUtilsLabelEXT"));
        self->end_label_ = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
            vkGetInstanceProcAddr(self->instance_, "vkCmdEndDebugUtilsLabelEXT"));
        // Begin and end are kept as a pair: with only one of them, label regions in a command
        // buffer would be left unbalanced.
        if (self->begin_label_ == nullptr || self->end_label_ == nullptr) {
            self->begin_label_ = nullptr;
            self->end_label_ = nullptr;
        }
    }
    // Comes after the lookups above, because naming needs both the device and the loaded naming
    // function.
    self->name(self->device_, VK_OBJECT_TYPE_DEVICE, "Headless Renderer Device");
    return self;
}

Device::~Device() {
    if (device_ != VK_NULL_HANDLE) {
        // Vulkan requires submitted work to have finished before the device is destroyed. The
        // device then goes before the instance it was created from.
        vkDeviceWaitIdle(device_);
        vkDestroyDevice(device_, nullptr);
    }
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
}

// Reports which memory types can import the given host pointer, as a bit mask that memory_type
// accepts. When import is off, type_bits is left untouched, so callers must check the result
// before they use it.
VkResult Device::host_pointer_memory_types(const void* pointer, std::uint32_t& type_bits) const {
    if (!host_memory_import_) return VK_ERROR_EXTENSION_NOT_PRESENT;
    VkMemoryHostPointerPropertiesEXT properties{
        VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    VkResult result = get_host_pointer_properties_(
        device_, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, pointer, &properties);
    type_bits = properties.memoryTypeBits;
    return result;
}

// Returns the first type that is allowed by type_bits and has at least the requested flags. With
// type_bits 0b0110, type 0 is skipped and type 1 is tested first, then type 2. Flags of 0 accept
// the first allowed type; UINT32_MAX means nothing matched. Vulkan has at most 32 memory types, so
// the shift stays in range.
std::uint32_t Device::memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags flags) const {
    for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) != 0 &&
            (memory_.memoryTypes[i].propertyFlags & flags) == flags) {
            return i;
        }
    }
    return UINT32_MAX;
}

// Takes the handle as a 64-bit integer so that one function serves different object types. A null
// handle is skipped because Vulkan does not accept it here.
void Device::set_name(VkObjectType type, std::uint64_t handle, const char* label) const {
    if (set_object_name_ == nullptr || handle == 0) return;
    VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = label;
    set_object_name_(device_, &info);
}

// Opens a named region in the command buffer; each call needs a matching end_label.
void Device::begin_label(VkCommandBuffer commands, const char* label) const {
    if (begin_label_ == nullptr) return;
    VkDebugUtilsLabelEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
    info.pLabelName = label;
    begin_label_(commands, &info);
}

void Device::end_label(VkCommandBuffer commands) const {
    if (end_label_ != nullptr) end_label_(commands);
}

// ---- Buffer ----

zorvan::Result<Buffer, std::string> Buffer::create(const DevicePtr& device, VkDeviceSize size,
                                                   VkBufferUsageFlags usage, const char* label) {
    // From here on the local owns what is created, so the error returns below need no cleanup of
    // their own.
    Buffer out;
    out.device_ = device;
    out.size_ = size;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan forbids buffers of size 0, so an empty request gets 4 bytes, while size_ keeps the
    // requested 0.
    info.size = size == 0 ? 4 : size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkDevice vk = device->handle();
    if (VkResult r = vkCreateBuffer(vk, &info, nullptr, &out.buffer_); r != VK_SUCCESS) {
        out.buffer_ = VK_NULL_HANDLE;
        return zorvan::unexpected(error_text("Failed to create a buffer", r));
    }
    device->name(out.buffer_, VK_OBJECT_TYPE_BUFFER, label);
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(vk, out.buffer_, &requirements);
    // Host-visible memory can be mapped, and coherent memory makes CPU writes visible without
    // explicit flushes, which is why write is a plain memcpy.
    std::uint32_t type =
        device->memory_type(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (type == UINT32_MAX)
        return zorvan::unexpected(std::string("No host-visible memory for a buffer"));
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The required size can exceed the requested one because of alignment, so the allocation uses
    // the driver's figure.
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    if (VkResult r = vkAllocateMemory(vk, &allocate, nullptr, &out.memory_); r != VK_SUCCESS) {
        out.memory_ = VK_NULL_HANDLE;
        return zorvan::unexpected(error_text("Failed to allocate buffer memory", r));
    }
    vkBindBufferMemory(vk, out.buffer_, out.memory_, 0);
    // The buffer stays mapped until release, so write needs no map call each time.
    if (VkResult r = vkMapMemory(vk, out.memory_, 0, VK_WHOLE_SIZE, 0, &out.mapped_);
        r != VK_SUCCESS) {
        out.mapped_ = nullptr;
        return zorvan::unexpected(error_text("Failed to map buffer memory", r));
    }
    return out;
}

// Places a buffer on memory the caller already holds. memory_ stays null, so release destroys the
// buffer but does not free the memory; the caller must keep that memory alive as long as the
// buffer. mapped_ stays null too, so write does nothing on such a buffer. The size is passed on
// unchanged and must not be 0.
zorvan::Result<Buffer, std::string> Buffer::on_memory(const DevicePtr& device,
                                                      VkDeviceMemory memory, VkDeviceSize size,
                                                      VkBufferUsageFlags usage, const char* label) {
    Buffer out;
    out.device_ = device;
    out.size_ = size;
    // A buffer bound to imported host memory must declare that handle type when it is created.
    VkExternalMemoryBufferCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.pNext = &external;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult r = vkCreateBuffer(device->handle(), &info, nullptr, &out.buffer_);
        r != VK_SUCCESS) {
        out.buffer_ = VK_NULL_HANDLE;
        return zorvan::unexpected(error_text("Failed to create a buffer", r));
    }
    device->name(out.buffer_, VK_OBJECT_TYPE_BUFFER, label);
    if (VkResult r = vkBindBufferMemory(device->handle(), out.buffer_, memory, 0);
        r != VK_SUCCESS) {
        return zorvan::unexpected(error_text("Failed to bind buffer memory", r));
    }
    return out;
}

// Empties the source, so its destructor finds no device and the handles are freed once.
Buffer::Buffer(Buffer&& other) noexcept
    : device_(std::move(other.device_)),
      buffer_(std::exchange(other.buffer_, VK_NULL_HANDLE)),
      memory_(std::exchange(other.memory_, VK_NULL_HANDLE)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    // Without this check a self-assignment would release the buffer's own handles and then take
    // over nulls.
    if (this != &other) {
        release();
        device_ = std::move(other.device_);
        buffer_ = std::exchange(other.buffer_, VK_NULL_HANDLE);
        memory_ = std::exchange(other.memory_, VK_NULL_HANDLE);
        mapped_ = std::exchange(other.mapped_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Buffer::~Buffer() {
    release();
}

void Buffer::release() {
    // No device means the object was moved from or already released, so a second call does
    // nothing.
    if (!device_) return;
    VkDevice vk = device_->handle();
    // The buffer goes before the memory it is bound to. On imported memory the second step is
    // skipped because memory_ is null.
    if (buffer_ != VK_NULL_HANDLE) vkDestroyBuffer(vk, buffer_, nullptr);
    if (memory_ != VK_NULL_HANDLE) {
        if (mapped_ != nullptr) vkUnmapMemory(vk, memory_);
        vkFreeMemory(vk, memory_, nullptr);
    }
    buffer_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    mapped_ = nullptr;
    // Comes last: this may be the final reference, and dropping it destroys the device that the
    // calls above still use.
    device_.reset();
}

// Copies into the mapped memory at a byte offset. The caller must keep offset plus length within
// the buffer, and must not overwrite bytes that the GPU is still reading.
void Buffer::write(std::span<const std::byte> bytes, VkDeviceSize offset) {
    if (mapped_ == nullptr || bytes.empty()) return;
    std::memcpy(static_cast<std::byte*>(mapped_) + offset, bytes.data(), bytes.size());
}

// ---- Texture ----

zorvan::Result<Texture, std::string> Texture::create(const DevicePtr& device, std::uint32_t width,
                                                     std::uint32_t height, VkFormat format,
                                                     VkImageUsageFlags usage, const char* label) {
    return make(device, width, height, format, usage, label, false);
}

// Makes a texture whose pixels the CPU can address directly, which needs linear tiling. Drivers
// need not support rendering to linear images, so the format is checked before anything is
// created.
zorvan::Result<Texture, std::string> Texture::create_mapped(const DevicePtr& device,
                                                            std::uint32_t width,
                                                            std::uint32_t height, VkFormat format,
                                                            VkImageUsageFlags usage,
                                                            const char* label) {
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(device->physical(), format, &properties);
    // The blend bit is asked for rather than the plain attachment bit, so a format that can be
    // rendered to but not blended is refused as well.
    if ((properties.linearTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT) == 0) {
        return zorvan::unexpected(std::string("No linear render target of this format"));
    }
    return make(device, width, height, format, usage, label, true);
}

zorvan::Result<Texture, std::string> Texture::make(const DevicePtr& device, std::uint32_t width,
                                                   std::uint32_t height, VkFormat format,
                                                   VkImageUsageFlags usage, const char* label,
                                                   bool mapped) {
    Texture out;
    out.device_ = device;
    out.width_ = width;
    out.height_ = height;
    out.format_ = format;
    VkDevice vk = device->handle();
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    // Optimal tiling has a driver-private pixel order; only linear tiling gives rows that the CPU
    // can locate.
    info.tiling = mapped ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The image starts without defined contents, so its first transition has to come from the
    // undefined layout.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (VkResult r = vkCreateImage(vk, &info, nullptr, &out.image_); r != VK_SUCCESS) {
        out.image_ = VK_NULL_HANDLE;
        return zorvan::unexpected(error_text("Failed to create a texture", r));
    }
    device->name(out.image_, VK_OBJECT_TYPE_IMAGE, label);
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(vk, out.image_, &requirements);
    const VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    std::uint32_t type = device->memory_type(
        requirements.memoryTypeBits,
        mapped ? host : VkMemoryPropertyFlags{VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT});
    // An ordinary texture prefers device-local memory but accepts any allowed type. A mapped one
    // has no such fallback, since it could not be mapped outside host-visible memory.
    if (type == UINT32_MAX && !mapped) type = device->memory_type(requirements.memoryTypeBits, 0);
    if (type == UINT32_MAX) {
        return zorvan::unexpected(std::string("No memory type for a texture"));
    }
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    if (VkResult r = vkAllocateMemory(vk, &allocate, nullptr, &out.memory_); r != VK_SUCCESS) {
        out.memory_ = VK_NULL_HANDLE;
        return zorvan::unexpected(error_text("Failed to allocate texture memory", r));
    }
    vkBindImageMemory(vk, out.image_, out.memory_, 0);
    if (mapped) {
        // Colour aspect, mip level 0, array layer 0: the only subresource of this image.
        VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout{};
        vkGetImageSubresourceLayout(vk, out.image_, &subresource, &layout);
        void* base = nullptr;
        if (VkResult r = vkMapMemory(vk, out.memory_, 0, VK_WHOLE_SIZE, 0, &base); r != VK_SUCCESS) {
            return zorvan::unexpected(error_text("Failed to map a texture", r));
        }
        // The pixels need not begin at the start of the allocation, so the offset is added once
        // here. Row y then begins at mapped_ + y * row_pitch_. The driver may pad rows: 100 pixels
        // of 4 bytes fill 400 bytes, but with a pitch of 512 row 2 starts at byte 1024.
        out.mapped_ = static_cast<std::byte*>(base) + layout.offset;
        out.row_pitch_ = layout.rowPitch;
    }
    // Created after the bind, because Vulkan requires the image to have memory before a view is
    // made.
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = out.image_;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (VkResult r = vkCreateImageView(vk, &view, nullptr, &out.view_); r != VK_SUCCESS) {
        out.view_ = VK_NULL_HANDLE;
        return zorvan::unexpected(error_text("Failed to create a texture view", r));
    }
    return out;
}

// The layout moves along with the image it describes, and the source returns to undefined. Width,
// height and format are copied, so a moved-from texture still reports its old size.
Texture::Texture(Texture&& other) noexcept
    : layout(std::exchange(other.layout, VK_IMAGE_LAYOUT_UNDEFINED)),
      device_(std::move(other.device_)),
      image_(std::exchange(other.image_, VK_NULL_HANDLE)),
      memory_(std::exchange(other.memory_, VK_NULL_HANDLE)),
      view_(std::exchange(other.view_, VK_NULL_HANDLE)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      row_pitch_(std::exchange(other.row_pitch_, 0)),
      width_(other.width_),
      height_(other.height_),
      format_(other.format_) {}

Texture& Texture::operator=(Texture&& other) noexcept {
    if (this != &other) {
        // Frees the current image before its handles are overwritten; otherwise they would leak.
        release();
        layout = std::exchange(other.layout, VK_IMAGE_LAYOUT_UNDEFINED);
        device_ = std::move(other.device_);
        image_ = std::exchange(other.image_, VK_NULL_HANDLE);
        memory_ = std::exchange(other.memory_, VK_NULL_HANDLE);
        view_ = std::exchange(other.view_, VK_NULL_HANDLE);
        mapped_ = std::exchange(other.mapped_, nullptr);
        row_pitch_ = std::exchange(other.row_pitch_, 0);
        width_ = other.width_;
        height_ = other.height_;
        format_ = other.format_;
    }
    return *this;
}

Texture::~Texture() {
    release();
}

void Texture::release() {
    if (!device_) return;
    VkDevice vk = device_->handle();
    // The view refers to the image and the image to the memory, so they are destroyed in that
    // order.
    if (view_ != VK_NULL_HANDLE) vkDestroyImageView(vk, view_, nullptr);
    if (image_ != VK_NULL_HANDLE) vkDestroyImage(vk, image_, nullptr);
    // Freeing memory also unmaps it, so a mapped texture needs no separate unmap call.
    if (memory_ != VK_NULL_HANDLE) vkFreeMemory(vk, memory_, nullptr);
    view_ = VK_NULL_HANDLE;
    image_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    mapped_ = nullptr;
    row_pitch_ = 0;
    device_.reset();
}

// Builds a barrier that waits for all earlier commands and makes their writes visible to all later
// ones. This is broader than a given use may need, but callers do not have to name stages. Passing
// the undefined layout as from allows the driver to discard the old pixels.
VkImageMemoryBarrier2 layout_barrier(VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // Both families ignored means a pure layout change without handing the image to another queue
    // family.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return barrier;
}

// Records several layout changes as one dependency, so the GPU synchronises once for the whole
// group.
void transition(VkCommandBuffer commands, std::span<const VkImageMemoryBarrier2> barriers) {
    if (barriers.empty()) return;
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = static_cast<std::uint32_t>(barriers.size());
    dependency.pImageMemoryBarriers = barriers.data();
    vkCmdPipelineBarrier2(commands, &dependency);
}

// Works on the bare image handle, so a Texture's layout member is not updated here; the caller has
// to record the new layout itself.
void transition(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 barrier = layout_barrier(image, from, to);
    // A span over a local is enough, because the barrier is read while the command is being
    // recorded.
    transition(commands, std::span(&barrier, 1));
}

}  // namespace folioview::quillet::gpu
