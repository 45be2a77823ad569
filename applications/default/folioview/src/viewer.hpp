#pragma once
// folioview, the markdown and conversation viewer: start-up, the frame loop that owns the
// viewer's state on the main thread, reload and conversation switching, input and frame
// output into the host's surface ring.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "document_watch.hpp"
#include "ipc/messages.hpp"
#include "quillet/element.hpp"
#include "quillet/renderer/renderer.hpp"
#include "runtime/guest_runtime.hpp"
#include "settings.hpp"
#include "viewer_input.hpp"
#include "zorvan/common/result.hpp"
#include "zorvan/net/channel.hpp"

#include <utility>  // Asio 1.74 uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace folioview {

// The largest document the viewer reads; a larger one is refused like an unreadable one.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;

struct ViewerOptions {
    Environment env = process_environment();
    std::vector<std::string> args;  // the command line after the program name
    // Off: frames always go through the CPU copy, as on a GPU without host-memory import.
    bool allow_zero_copy = true;
    ViewerInput::Clock clock = [] { return std::chrono::steady_clock::now(); };
    std::chrono::milliseconds pace{16};
};

class Viewer {
  public:
    // Start-up up to the first turn. The event bus client and its subscriptions start in
    // the background on `workers`; nothing here waits for them.
    static zorvan::Result<std::unique_ptr<Viewer>, std::string> start(
        boost::asio::io_context& workers, ViewerOptions options);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // One turn of the loop without its pause: false once the host asked to quit.
    zorvan::Result<bool, std::string> turn();
    // Turns, each followed by a fresh wait of the pace on the executor it runs on, until
    // the host closes the window or an error.
    boost::asio::awaitable<zorvan::Result<void, std::string>> run_frame_loop();

    // Used inside a turn; public for tests and benchmarks.
    void handle_reload_signal();
    void handle_switch_request(const std::filesystem::path& path);
    zorvan::Result<void, std::string> handle_resize(
        const zorvan::framework::AppMessage::Resized& r);
    // Draws the frame and hands it to the host; an error only from the CPU copy's writer.
    zorvan::Result<void, std::string> frame_step();

    zorvan::framework::GuestRuntime& runtime() { return runtime_; }
    quillet::Renderer& renderer() { return *renderer_; }
    bool zero_copy() const { return zero_copy_; }
    InputView& view() { return view_; }
    ViewerInput& input() { return input_; }
    const std::vector<quillet::PositionedElement>& elements() const { return elements_; }
    const std::string& document_path() const { return document_path_; }
    const WatchPath& watch_path() const { return *watch_path_; }
    zorvan::net::Sender<ReloadSignal> reload_sender() const { return reload_sender_; }
    zorvan::net::Sender<std::filesystem::path> switch_sender() const { return switch_sender_; }
    zorvan::framework::ipc::Rect frame_rect() const { return frame_rect_; }

    struct Engines;

  private:
    Viewer(zorvan::framework::GuestRuntime runtime, const ViewerOptions& options);
    class Frames;

    std::vector<quillet::PositionedElement> parse(const std::string& text);
    zorvan::Result<void, std::string> layout();
    std::string read_document(const std::string& path);
    void take_channels();

    zorvan::framework::GuestRuntime runtime_;
    std::unique_ptr<quillet::Renderer> renderer_;
    bool zero_copy_ = false;
    std::unique_ptr<Engines> engines_;  // image loading and the markdown engines
    std::unique_ptr<Frames> frames_;
    std::vector<quillet::PositionedElement> elements_;
    zorvan::net::Receiver<quillet::ImageLoaded> image_loaded_;
    zorvan::net::Receiver<ReloadSignal> reload_signals_;
    zorvan::net::Sender<ReloadSignal> reload_sender_;
    std::shared_ptr<WatchPath> watch_path_;
    std::unique_ptr<DebouncedWatcher> watcher_;
    zorvan::net::Receiver<std::filesystem::path> switch_requests_;
    zorvan::net::Sender<std::filesystem::path> switch_sender_;
    zorvan::framework::ipc::Rect frame_rect_;
    InputView view_;
    ViewerInput input_;
    std::string document_path_;
    std::chrono::milliseconds pace_;
};

// The main body: start-up, the frame loop and shutdown on the calling thread's own
// executor, the service clients on `workers`. The error text ends the process.
zorvan::Result<void, std::string> run_viewer(boost::asio::io_context& workers,
                                             ViewerOptions options);

// The viewer's fixed log filter.
inline constexpr const char* kLogFilter =
    "folioview=info,event_bus_client=info,vulkan=warn,vulkan::loader=warn,vulkan::driver=warn";

}  // namespace folioview
