#pragma once
// A guest's connection to the host and everything the framework keeps for the life
// of the process: the channel, the start-up data, the storage folders, the surface ring.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "gpu_surface/gpu_surface_allocator.hpp"
#include "ipc/channel.hpp"
#include "ipc/messages.hpp"
#include "ipc/window_size.hpp"
#include "runtime/guest_capabilities.hpp"
#include "storage/app_storage.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::framework {

// What the message pump hands on each turn.
struct AppMessage {
    struct Host {
        ipc::HostToGuest message;
    };
    struct Hid {
        ipc::HidEvent event;
    };
    struct Resized {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t physical_width = 0;
        std::uint32_t physical_height = 0;
        float scale_factor = 1.0f;
        friend bool operator==(const Resized&, const Resized&) = default;
    };
    std::variant<Host, Hid, Resized> value;
};

// The window size after start-up: native_resolution, else initial_window_size, scaled
// by the host's factor and rounded up; otherwise the host's sizes. Returns the log line
// when a size was applied.
std::optional<std::string> apply_window_size(ipc::InitData& data,
                                             const ipc::GuestCapabilities& capabilities);

class GuestRuntime {
public:
    static Result<GuestRuntime, std::string> new_with_capabilities(
        const ipc::GuestCapabilities& capabilities);

    GuestRuntime(GuestRuntime&&) noexcept = default;
    GuestRuntime& operator=(GuestRuntime&&) noexcept = default;
    ~GuestRuntime();

    // Drains every pending host message without waiting and handles the framework's
    // own (close, visibility, resize, metrics); returns the rest in arrival order. The
    // error text ("IPC error: ..." or a failed send) ends the frame loop.
    Result<std::vector<AppMessage>, std::string> poll_messages();

    // Tells the host that the current surface holds a finished frame and moves the ring
    // on; returns the surface the next frame goes into (none when the ring could not
    // move on). A failed send leaves the ring where it was.
    Result<GpuSurface*, std::string> present();

    // For a guest that draws on its own: the surface reference of every ring surface, in
    // ring order; none while there is no ring.
    std::optional<std::vector<ZorvanIOSurfaceRef>> surface_pointers() const;
    // Copies one frame (height rows of width × 4 bytes, B, G, R, A, no padding) into the
    // current surface and presents it with the given dirty rectangles. While the window
    // is hidden it does nothing. A frame larger than the surface is clipped to it; a
    // smaller one clears the surface first; short data stops the copy at the first
    // incomplete row and the frame is still presented.
    Result<void, std::string> write_frame_to_surface(std::span<const std::uint8_t> data,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::vector<ipc::Rect> dirty_rects);

    Result<GpuSurfaceAllocator*, std::string> gpu_allocator();
    void enable_gpu_surfaces();
    Result<void, std::string> allocate_gpu_surfaces(std::uint32_t width, std::uint32_t height);

    // Surface size of the first ring: native_resolution, else the physical window size.
    ipc::Size surface_size() const;

    ipc::IpcChannel& ipc() { return ipc_; }
    const ipc::IpcChannel& ipc() const { return ipc_; }
    ipc::InitData& init_data() { return init_data_; }
    const ipc::InitData& init_data() const { return init_data_; }
    const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
    AppStorage& storage() { return storage_; }
    const ipc::GuestCapabilities& capabilities() const { return capabilities_; }
    bool has_gpu_allocator() const { return gpu_allocator_.has_value(); }
    void drop_gpu_allocator() { gpu_allocator_.reset(); }

    std::uint32_t announced_epoch = 0;
    bool quit_requested = false;
    bool visible = true;

private:
    Result<std::optional<AppMessage>, std::string> handle_resize(const ipc::Resize& resize);

    GuestRuntime(ipc::IpcChannel ipc, ipc::InitData init_data, std::filesystem::path app_data_dir,
                 AppStorage storage, ipc::GuestCapabilities capabilities);

    // Members are destroyed in reverse order: the channel goes first, then the
    // start-up data, then the surfaces, then the paths.
    ipc::GuestCapabilities capabilities_;
    AppStorage storage_;
    std::filesystem::path app_data_dir_;
    std::optional<GpuSurfaceAllocator> gpu_allocator_;
    ipc::InitData init_data_;
    ipc::IpcChannel ipc_;
};

}  // namespace zorvan::framework
