#pragma once
// The stand-in host: listens on the server socket, starts the guest, runs the handshake,
// maps the announced surfaces and exchanges messages with the guest. Every wait takes a
// time-out and also ends when the guest goes away.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devhost/guest_process.hpp"
#include "devhost/guest_record.hpp"
#include "devhost/host_options.hpp"
#include "devhost/image.hpp"
#include "ipc/messages.hpp"
#include "zorvan/common/result.hpp"

namespace devhost {

using zorvan::Result;
using zorvan::unexpected;

namespace ipc = zorvan::framework::ipc;
using Millis = std::chrono::milliseconds;

// The pixels of the presented frame, straight from the mapped surface (valid until the
// next call into the host).
struct SurfaceView {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t epoch = 0;
    std::uint64_t frame_id = 0;
};

struct RefusedPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    std::string reason;
};

class Host {
  public:
    // Creates the server socket (its directory private to the user; a stale socket file
    // is replaced). The guest is not started yet.
    static Result<Host, std::string> create(HostOptions options);

    Host(Host&&) noexcept;
    Host& operator=(Host&&) noexcept;
    // Stops a guest that is still running and removes the socket file.
    ~Host();

    // The whole start-up: launch, accept, Initialize, InitializeAck, first surfaces.
    Result<void, std::string> start();

    // The steps of start(), for tests that need a host to misbehave in between.
    Result<void, std::string> launch();
    Result<void, std::string> accept_guest(Millis timeout);
    Result<void, std::string> send_initialize();
    Result<ipc::InitializeAck, std::string> wait_initialize_ack(Millis timeout);
    Result<ipc::AnnounceGpuSurfaces, std::string> wait_surfaces(Millis timeout);

    // Sending. Each waits (up to the default time-out) while the guest's queue is full.
    Result<void, std::string> send(const ipc::HostToGuest& message);
    Result<void, std::string> send_input(const ipc::HidEvent& event);
    // New logical size; the scale stays when not given.
    Result<void, std::string> resize(std::uint32_t width, std::uint32_t height,
                                     std::optional<float> scale = std::nullopt);
    Result<void, std::string> set_visibility(bool visible, bool minimized);
    Result<void, std::string> close_window();
    Result<void, std::string> shutdown(std::string text, std::uint32_t code);
    // Sends RequestMetrics and waits for the MetricsReport echoing both values.
    Result<ipc::MetricsReport, std::string> request_metrics(std::uint64_t echo_1,
                                                            std::uint64_t echo_2,
                                                            std::optional<Millis> timeout = {});
    // Sends RequestMetrics as a mark and returns at once with the mark's number (1, 2,
    // ...). The guest answers it once it has handled everything sent before it; the
    // answer is not added to metrics_reports().
    Result<std::uint64_t, std::string> send_mark();
    // Closes both channel ends: to the guest the host is gone.
    void close_channels();

    // Handles every message already received; never waits.
    Result<void, std::string> poll();
    // Handles messages for up to `duration` (also when the guest has gone).
    void pump_for(Millis duration);
    // Waits until `fd` is readable, handling messages meanwhile; false on time-out.
    bool wait_fd_readable(int fd, std::optional<Millis> timeout);
    // The next frame presented after the call.
    Result<ipc::FramePresented, std::string> wait_frame(std::optional<Millis> timeout = {});
    // A frame rendered after the guest handled every message sent before the call (a
    // metrics round trip marks the point).
    Result<ipc::FramePresented, std::string> wait_fresh_frame(std::optional<Millis> timeout = {});
    // Waits for the guest to end, handling its messages meanwhile.
    Result<ExitStatus, std::string> wait_exit(std::optional<Millis> timeout = {});
    // SIGTERM, then SIGKILL; returns how it ended.
    ExitStatus kill_guest(Millis grace = Millis(2000));

    // The presented frame's pixels.
    Result<SurfaceView, std::string> presented_surface() const;
    Result<Image, std::string> snapshot() const;

    // Called after each FramePresented has been handled.
    void set_frame_callback(std::function<void(const ipc::FramePresented&)> callback);

    const HostOptions& options() const;
    // The guest's app id: the options', else its program's file name.
    std::string app_id() const;
    // The window's title: the options', else the guest's app id.
    std::string window_title() const;
    const std::string& socket_path() const;
    const ipc::GuestId& guest_id() const;
    const ipc::Initialize& initialize_message() const;  // as sent (after send_initialize)
    const std::optional<ipc::InitializeAck>& initialize_ack() const;
    const std::optional<ipc::AnnounceGpuSurfaces>& surfaces() const;
    const std::optional<ipc::FramePresented>& last_frame() const;
    std::uint64_t frames_presented() const;
    const std::vector<ipc::MetricsReport>& metrics_reports() const;
    // The newest mark the guest has answered; 0 before any.
    std::uint64_t marks_answered() const;
    const GuestRecord& record() const;
    // Protocol violations of the guest, in order.
    const std::vector<std::string>& faults() const;
    const std::vector<RefusedPeer>& refused_peers() const;
    bool connected() const;  // the guest-to-host channel is open
    pid_t guest_pid() const;
    bool guest_running() const;
    const std::optional<ExitStatus>& exit_status() const;
    // The window as last told to the guest.
    std::uint32_t width() const;
    std::uint32_t height() const;
    float scale() const;

    struct Impl;

  private:
    explicit Host(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// SIGINT and SIGTERM make every wait of every Host end with "interrupted".
void install_interrupt_handlers();
bool interrupt_requested();
void clear_interrupt();

}  // namespace devhost
