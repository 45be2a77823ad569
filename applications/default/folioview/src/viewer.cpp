/*
 * Loads one markdown document, lays it out and draws it turn after turn into surfaces shared with
 * the host. start() builds the renderer, parser engines, watcher and channels in dependency order,
 * and run_frame_loop() then repeats turn(). In a turn the framework calls Frames, which first
 * takes finished images, switch requests and reload signals from the channels, then handles input
 * and resizes, then draws. Watcher and event bus code reach the viewer through channels and the
 * shared watch path, so elements_ and view_ change inside a turn. New elements must pass through
 * layout() before scrolling, because it sets the document height.
 */
#include "viewer.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "conversation_events.hpp"
#include "ipc/window_size.hpp"
#include "quillet/image/mod/loader.hpp"
#include "quillet/interpreter/ast/ast.hpp"
#include "quillet/markdown/markdown_parser.hpp"
#include "quillet/markdown/standard_services.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_capabilities.hpp"
#include "storage/pasteboard.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/file_io.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"
#include "zorvan/net/asio.hpp"

namespace folioview {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace fw = zorvan::framework;
namespace ipc = zorvan::framework::ipc;
namespace img = quillet::image;
using zorvan::Result;
using zorvan::unexpected;

namespace {

// The static local makes the lookup happen once, on the first call; later calls return the same
// logger.
const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("folioview");
    return log;
}

std::string errno_text() {
    return std::strerror(errno);
}

// The whole document as UTF-8 text; the error says why not. Only a regular file (links
// followed) within the bound is read: a pipe would block start-up and a device such as
// /dev/zero never ends.
Result<std::string, std::string> read_text(const std::string& path) {
    using Kind = zorvan::BoundedReadError::Kind;
    // The bound also covers a file that grows between start-up and a reload, since both go through
    // here.
    auto text = zorvan::read_file_bounded(path, kMaxDocumentBytes);
    if (!text) {
        const auto& e = text.error();
        switch (e.kind) {
            case Kind::directory:
                return unexpected(std::string("is a directory, not a document"));
            case Kind::not_regular:
                return unexpected(std::string("not a regular file (a pipe, device or socket)"));
            // The constant is 16 << 20 bytes, so shifting right by 20 gives 16 in the message, and
            // the text follows if the bound changes.
            case Kind::too_large:
                return unexpected(fmt::format("larger than the {} MiB a document may hold",
                                              kMaxDocumentBytes >> 20));
            // These kinds leave the switch and are described by the error number stored with the
            // failure, not by the current errno.
            case Kind::open:
            case Kind::stat:
            case Kind::read:
                break;
        }
        return unexpected(std::string(std::strerror(e.error)));
    }
    // One invalid sequence refuses the whole document; nothing is replaced or cut, so the parser
    // gets only complete UTF-8.
    if (!zorvan::valid_utf8(*text))
        return unexpected(std::string("stream did not contain valid UTF-8"));
    // The move avoids copying a text that may be 16 MiB long.
    return std::move(*text);
}

// O_CREAT with O_TRUNC (the fallback document) or O_EXCL (a missing start file); never
// through a symbolic link.
Result<void, std::string> create_empty(const fs::path& path, bool truncate) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_EXCL);
    // Mode 0666 is the upper limit; the process umask takes bits away from it.
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        // Without truncation an existing file is the wanted result: something created it after the
        // caller's stat(), and its contents stay as they are.
        if (!truncate && errno == EEXIST) return {};
        return unexpected(fmt::format("{}: {}", path_text(path), errno_text()));
    }
    ::close(fd);
    return {};
}

// The GPU drivers the loader opened stay mapped until the process ends: the renderer lives
// as long as the program, and a driver unloaded with the last instance would strand the
// caches it keeps in its globals.
void keep_gpu_drivers_loaded() {
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            // The main program is listed with an empty name, and a null name is treated the same
            // way, so neither matches below.
            std::string_view name = info->dlpi_name ? info->dlpi_name : "";
            auto slash = name.rfind('/');
            std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
            // The underscore separates drivers from the loader: libvulkan_radeon.so matches,
            // libvulkan.so.1 does not. RTLD_NOLOAD keeps dlopen from mapping anything new, and
            // RTLD_NODELETE marks the mapped library as permanent, so the returned handle is not
            // needed.
            if (base.starts_with("libvulkan_")) {
                (void)::dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }
            // Zero continues the walk; another value would stop at this library and leave later
            // drivers unpinned.
            return 0;
        },
        nullptr);
}

// None leaves the switch and shares the final return with a value outside the enumeration, so
// neither forces a scheme.
img::ColorSchemePreference preference_of(quillet::interpreter::SchemePreference p) {
    switch (p) {
        case quillet::interpreter::SchemePreference::Dark:
            return img::ColorSchemePreference::Dark;
        case quillet::interpreter::SchemePreference::Light:
            return img::ColorSchemePreference::Light;
        case quillet::interpreter::SchemePreference::None:
            break;
    }
    return img::ColorSchemePreference::None;
}

}  // namespace

// What parse() needs besides the renderer. The loader exists from construction, while start()
// fills in callbacks and filters, so parse() must not run before that.
struct Viewer::Engines {
    std::shared_ptr<img::ImageLoader> loader = std::make_shared<img::ImageLoader>();
    std::shared_ptr<img::ImageCallbackSource> callbacks;
    quillet::markdown::StandardServices services;
    std::vector<std::unique_ptr<quillet::interpreter::TextFilter>> filters;
};

// The viewer's share of the framework's turn: the channels and the input after the
// pump, then its own frame output (the framework presents nothing for it).
class Viewer::Frames final : public fw::FrameRenderer {
  public:
    // The reference stays valid because the viewer owns this object through frames_ and can be
    // neither copied nor moved.
    explicit Frames(Viewer& viewer) : viewer_(viewer) {}
    Result<void, std::string> take(fw::GuestRuntime&,
                                   const std::vector<fw::AppMessage>& messages) override {
        // Channels come first, so the scrolling and clicks of this turn apply to the document that
        // is about to be drawn, not to one a switch then replaces.
        viewer_.take_channels();
        // The pump has reallocated the ring for every resize of the turn before any of
        // them gets here, so the ring has the last one's size: only that one is handled,
        // an earlier one would build the surface textures at a size the ring no longer
        // has. Input in between still maps with the scale it was sent at.
        const fw::AppMessage* last_resize = nullptr;
        // The first pass only finds the last resize; the second handles messages in their order of
        // arrival, so a click keeps its place between two resizes.
        for (const auto& message : messages) {
            if (std::holds_alternative<fw::AppMessage::Resized>(message.value)) {
                last_resize = &message;
            }
        }
        for (const auto& message : messages) {
            if (auto* hid = std::get_if<fw::AppMessage::Hid>(&message.value)) {
                viewer_.input_.handle(hid->event, viewer_.view_);
            } else if (auto* resized = std::get_if<fw::AppMessage::Resized>(&message.value)) {
                // With two resizes in one turn, the first only sets the scale for the input that
                // follows it, and the second does the full work.
                if (&message != last_resize) {
                    viewer_.view_.scale_factor = resized->scale_factor;
                } else if (auto ok = viewer_.handle_resize(*resized); !ok) {
                    // Only a failed layout gets here, since handle_resize() just logs a ring
                    // failure. The remaining messages of the turn are then not handled.
                    return ok;
                }
            }
        }
        return {};
    }
    Result<bool, std::string> render(fw::GuestRuntime&) override {
        if (auto ok = viewer_.frame_step(); !ok) return unexpected(std::move(ok).error());
        // False because frame_step() has done its own output and leaves nothing for the framework
        // to present.
        return false;
    }
    void presented(fw::GpuSurface*) override {}

  private:
    Viewer& viewer_;
};

// The channel ends made here are placeholders whose other halves are dropped at once. start()
// replaces them with connected ones before the first turn. Capturing this in the input callback is
// possible because the viewer never moves.
Viewer::Viewer(fw::GuestRuntime runtime, const ViewerOptions& options)
    : runtime_(std::move(runtime)),
      image_loaded_(zorvan::net::make_channel<quillet::ImageLoaded>(1).second),
      reload_signals_(zorvan::net::make_channel<ReloadSignal>(1).second),
      reload_sender_(zorvan::net::make_channel<ReloadSignal>(1).first),
      switch_requests_(zorvan::net::make_channel<fs::path>(1).second),
      switch_sender_(zorvan::net::make_channel<fs::path>(1).first),
      input_(
          options.clock,
          [this] {
              // The text is built from elements_ at the time of the call, so after a reload or
              // switch Select All gives the current document.
              std::string text;
              for (const auto& element : elements_) {
                  quillet::markdown::append_element_text(element, text);
              }
              return text;
          },
          [](const std::string& text) {
              // A missing pasteboard and a failed write both give false, and ViewerInput then logs
              // no copy.
              auto board = fw::Pasteboard::general();
              return board && board->write_text(text).has_value();
          }),
      pace_(options.pace) {}

// Defined here because Engines and Frames are only declared in the header, and unique_ptr needs
// the complete types to delete them. Members go in reverse order of declaration: the watcher
// before the watch path, the renderer before the runtime.
Viewer::~Viewer() = default;

Result<std::unique_ptr<Viewer>, std::string> Viewer::start(asio::io_context& workers,
                                                           ViewerOptions options) {
    const auto& log = logger();
    log->info("Starting Zorvan Markdown Viewer (Quillet-based)...");

    // The document.
    std::string start_path;
    // An empty first argument counts as no file; further arguments are not looked at.
    if (!options.args.empty() && !options.args[0].empty()) {
        start_path = options.args[0];
        log->info("Loading markdown file: {}", start_path);
        struct stat st {};
        // Only ENOENT leads to creation. Other failures, such as a denied folder, are left for
        // read_text() to report.
        if (::stat(start_path.c_str(), &st) != 0 && errno == ENOENT) {
            log->info("File not found, creating empty: {}", start_path);
            // Only a missing file is created, and never over one that appeared meanwhile.
            if (auto made = create_empty(start_path, false); !made) return unexpected(made.error());
        }
    } else {
        log->info("No markdown file specified - starting with empty view");
        // The fallback is truncated at each start, so text left there by an earlier run does not
        // show up.
        fs::path fallback = fallback_document(options.env);
        if (auto made = create_empty(fallback, true); !made) return unexpected(made.error());
        start_path = path_text(fallback);
    }

    // The host.
    auto connected = fw::GuestRuntime::new_with_capabilities(fw::capabilities::kFolioview);
    if (!connected) return unexpected(std::move(connected).error());
    // Kept by value because the runtime is moved into the viewer just below, while these values
    // are needed until the first scroll position is set.
    const ipc::InitData init = connected->init_data();
    log->info("Connected to host, guest_id={}, window={}x{}", ipc::debug_text(init.guest_id),
              init.physical_width, init.physical_height);
    log->info("Using zero-copy GPU surface rendering (IOSurface on macOS)");
    // The constructor is private, so make_unique cannot call it.
    std::unique_ptr<Viewer> viewer(new Viewer(std::move(*connected), options));
    Viewer& v = *viewer;

    // The renderer and the output mode.
    const quillet::Theme theme = init.color_scheme == ipc::ColorScheme::Light
                                     ? quillet::Theme::light_default()
                                     : quillet::Theme::dark_default();
    quillet::RendererOptions renderer_options;
    // This is the only use of allow_zero_copy; the output mode is still decided by whether the
    // ring can be set up below.
    renderer_options.allow_host_memory_import = options.allow_zero_copy;
    auto renderer = quillet::Renderer::create(init.physical_width, init.physical_height,
                                              init.scale_factor, renderer_options);
    if (!renderer) return unexpected(std::move(renderer).error());
    // Must follow Renderer::create(), because it can only pin drivers that are already mapped.
    keep_gpu_drivers_loaded();
    v.renderer_ = std::move(*renderer);
    v.renderer_->set_theme(theme);
    v.renderer_->scroll_y = 0;
    v.renderer_->zoom = 1.0f;
    log->info("Headless Quillet renderer created successfully");
    // zero_copy_ is decided here for the whole run. Later ring failures are logged or skip a frame
    // but do not change the mode.
    if (auto pointers = v.runtime_.surface_pointers()) {
        log->info("🎨 Found {} IOSurface pointers for zero-copy rendering", pointers->size());
        for (std::size_t i = 0; i < pointers->size(); ++i) {
            log->info("  IOSurface[{}]: {}", i, fmt::ptr((*pointers)[i]));
        }
        if (auto ok = v.renderer_->init_iosurface_ring(*pointers); !ok) {
            log->warn("❌ Failed to init IOSurface ring, falling back to CPU copy: {}", ok.error());
            v.zero_copy_ = false;
        } else {
            log->info("✅ Zero-copy IOSurface rendering enabled");
            v.zero_copy_ = true;
        }
    } else {
        log->warn("❌ No IOSurface pointers available, using CPU copy path");
        v.zero_copy_ = false;
    }

    // Image completions and the engines behind the parser.
    auto [image_tx, image_rx] = zorvan::net::make_channel<quillet::ImageLoaded>(SIZE_MAX);
    v.image_loaded_ = std::move(image_rx);
    // parse() dereferences engines_ and uses its callbacks, so both must be in place before the
    // first document is parsed.
    v.engines_ = std::make_unique<Engines>();
    v.engines_->callbacks =
        std::make_shared<img::ImageCallbackSource>(v.engines_->loader, std::move(image_tx));
    v.engines_->filters.push_back(std::make_unique<quillet::interpreter::LineBreakFilter>());

    // An unreadable document ends start-up here, whereas read_document() shows an empty one during
    // the run.
    auto text = read_text(start_path);
    if (!text) return unexpected(start_path + ": " + text.error());
    v.elements_ = v.parse(*text);
    log->info("Parsed {} markdown elements", v.elements_.size());

    // Watching the document.
    auto [reload_tx, reload_rx] = zorvan::net::make_channel<ReloadSignal>(SIZE_MAX);
    v.reload_signals_ = std::move(reload_rx);
    // A copy is kept for reload_sender() before the watcher's callback takes the original.
    v.reload_sender_ = reload_tx;
    // Shared with the watcher's callback: handle_switch_request() replaces the path inside this
    // object, so the callback follows the new document without a new watcher.
    v.watch_path_ = std::make_shared<WatchPath>(resolve_watch_path(start_path));
    log->info("Initial watch path: {}", zorvan::debug_quoted(v.watch_path_->get().native()));
    // The callback holds only the sender and the shared path, not the viewer. A change therefore
    // waits in the channel until take_channels() picks it up.
    auto watcher = DebouncedWatcher::create(
        std::chrono::milliseconds(200),
        [tx = std::move(reload_tx), watched = v.watch_path_](WatchBatch batch) mutable {
            on_file_watch_event(batch, *watched, tx);
        });
    if (!watcher) return unexpected(std::move(watcher).error());
    v.watcher_ = std::move(*watcher);
    fs::path document_dir = fs::path(start_path).parent_path();
    if (!fs::path(start_path).has_relative_path()) document_dir = ".";
    // The folder is watched, not the file, because many editors save by renaming a new file over
    // the old one, which would end a watch on the file itself.
    if (auto ok = v.watcher_->watch(document_dir, false); !ok) return unexpected(ok.error());
    log->info("Watching {} for changes to {}", zorvan::debug_quoted(document_dir.native()),
              start_path);

    // Conversations.
    const std::string client_id = default_client_id(init.client_id);
    log->info("🆔 Markdown viewer client_id: {}", client_id);
    const fs::path conversations = conversations_dir(options.env);
    auto manager = std::make_shared<ConversationManager>(
        conversations, client_id, ContextClient(ContextClient::endpoint_from(options.env)));
    // Uses the document's watcher, so changes to conversation files reach the same callback and
    // can reload a document that was switched to.
    watch_conversations_dir(*v.watcher_, conversations);
    auto [switch_tx, switch_rx] = zorvan::net::make_channel<fs::path>(SIZE_MAX);
    v.switch_requests_ = std::move(switch_rx);
    v.switch_sender_ = switch_tx;

    // The event bus, in the background: start-up never waits for it.
    const std::string url = default_event_bus_url(options.env("EVENT_BUS_URL"));
    const CapabilityToken token = default_capability_token(options.env("EVENT_BUS_TOKEN"));
    // Only the fact is logged, not the token itself.
    if (token.built_in) {
        log->warn("EVENT_BUS_TOKEN is not set: using the built-in default capability token");
    }
    // The coroutine gets its own copies of the manager pointer and the sender, and asks for a
    // switch through the channel. asio::detached ignores how it ends, so a failure there does not
    // stop the viewer.
    asio::co_spawn(workers,
                   connect_event_bus(event_bus_config(url, token.value), manager, switch_tx),
                   asio::detached);

    // The first layout, scrolled to the end.
    if (auto ok = v.layout(); !ok) return unexpected(ok.error());
    log->info("Positioned {} elements", v.elements_.size());
    v.view_.viewport_width = init.physical_width;
    v.view_.viewport_height = init.physical_height;
    v.view_.scale_factor = init.scale_factor;
    // Needs the height that layout() has just stored. A 3000 pixel document in an 800 pixel window
    // starts at 2200; one of 500 pixels gives -300, which becomes 0.
    v.view_.scroll_y =
        std::max(v.view_.document_height - static_cast<float>(v.view_.viewport_height), 0.0f);
    log->info("Initial scroll to bottom (scroll_y: {})", fw::shortest_float(v.view_.scroll_y));
    // The rectangle covers the full window, so each frame is reported as changed everywhere.
    v.frame_rect_ = {0, 0, v.view_.viewport_width, v.view_.viewport_height};
    log->info("Entering main render loop...");
    v.input_.clear_selection(v.view_);
    v.view_.mouse_down = false;
    v.document_path_ = start_path;
    // turn() dereferences frames_, so it must be set before the viewer is handed out.
    v.frames_ = std::make_unique<Frames>(v);
    return viewer;
}

// Filters the text, then parses it with the renderer's current theme and scale. The caller stores
// the result and calls layout(); until then view_ still has the old document's height.
std::vector<quillet::PositionedElement> Viewer::parse(const std::string& text) {
    const std::string filtered = quillet::interpreter::apply_text_filters(engines_->filters, text);
    // The loading function holds its own shared reference, so the callbacks live as long as any
    // copy of that function.
    auto callbacks = engines_->callbacks;
    quillet::interpreter::LoadImage load =
        [callbacks](const quillet::interpreter::ImageRequest& r) {
            img::ImageRequest request{r.source, r.dark_source, r.light_source, r.size, r.align};
            return img::load_image_sync(preference_of(r.preference), r.hidpi_scale, *callbacks,
                                        request, r.link);
        };
    return quillet::markdown::parse_markdown(filtered, renderer_->theme(), false, std::move(load),
                                             renderer_->hidpi_scale(),
                                             engines_->services.services());
}

// Positions elements_ at the current zoom. The height is stored whether or not repositioning
// succeeds, and callers must call this again after elements_, the window size or an image changes.
Result<void, std::string> Viewer::layout() {
    auto ok =
        renderer_->positioner().reposition(renderer_->text_system(), elements_, renderer_->zoom);
    view_.document_height = renderer_->positioner().reserved_height();
    return ok;
}

// For reloads and switches, where a failure must not end the viewer: the document shows as empty
// until a later change brings it back.
std::string Viewer::read_document(const std::string& path) {
    auto text = read_text(path);
    if (text) return std::move(*text);
    logger()->warn("Showing an empty document: cannot read {}: {}", path, text.error());
    return {};
}

// Takes all finished images but at most one switch and one reload in a turn; further ones stay
// queued for the next turns. The switch goes first, so a reload in the same turn reads the new
// document.
void Viewer::take_channels() {
    const auto& log = logger();
    while (auto loaded = image_loaded_.try_recv()) {
        log->info("Image loaded asynchronously: {}", loaded->source);
        // A loaded image can change the height of its element, so positions are computed again;
        // the text is the same and needs no new parse.
        if (auto ok = layout(); ok) {
            log->info("Repositioned elements after async image load: {}", loaded->source);
        } else {
            log->error("Failed to reposition after image load: {}", ok.error());
        }
    }
    if (auto path = switch_requests_.try_recv()) handle_switch_request(*path);
    if (reload_signals_.try_recv()) handle_reload_signal();
}

void Viewer::handle_switch_request(const fs::path& path) {
    const auto& log = logger();
    log->info("🔄 Switching to conversation file: {}", zorvan::debug_quoted(path.native()));
    document_path_ = path_text(path);
    // Replaced before the file is read, so a write that lands during the read is matched against
    // the new path and leads to a reload.
    watch_path_->replace(path, [&](const fs::path& stored) {
        log->info("📂 Updated watch path to: {}", zorvan::debug_quoted(stored.native()));
    });
    auto parsed = parse(read_document(document_path_));
    elements_ = std::move(parsed);
    // On failure the new elements stay, but the scroll position and selection are left alone
    // because the layout they depend on is not usable.
    if (auto ok = layout(); !ok) {
        log->error("Failed to reposition after conversation switch: {}", ok.error());
        return;
    }
    // A switch goes to the end wherever the reader was; a reload does so only for a reader already
    // there.
    view_.scroll_y =
        std::max(view_.document_height - static_cast<float>(view_.viewport_height), 0.0f);
    // The old selection holds positions, and perhaps the full text, of the previous document.
    input_.clear_selection(view_);
    log->info("✅ Loaded {} elements from switched conversation", elements_.size());
}

void Viewer::handle_reload_signal() {
    const auto& log = logger();
    log->info("Markdown file changed, reloading...");
    // Saved first, because layout() overwrites the height, and the test below asks where the
    // reader was before the change.
    const float old_height = view_.document_height;
    const float old_offset = view_.scroll_y;
    const float viewport = static_cast<float>(view_.viewport_height);
    elements_ = parse(read_document(document_path_));
    if (auto ok = layout(); !ok) {
        log->error("Failed to reposition elements after reload: {}", ok.error());
        return;
    }
    log->info("Reloaded {} markdown elements (old height: {}, new height: {})", elements_.size(),
              fw::shortest_float(old_height), fw::shortest_float(view_.document_height));
    // Within 10 pixels of the end counts as being at the end. With an old height of 2000 and a
    // viewport of 800 the limit is 1190: offset 1195 follows new text, offset 1100 stays. A
    // document shorter than the window has a negative limit and follows too.
    if (old_offset >= old_height - viewport - 10.0f) {
        view_.scroll_y = std::max(view_.document_height - viewport, 0.0f);
        log->info("Auto-scrolled to bottom (scroll_y: {})", fw::shortest_float(view_.scroll_y));
    }
    input_.clear_selection(view_);
}

Result<void, std::string> Viewer::handle_resize(const fw::AppMessage::Resized& r) {
    const auto& log = logger();
    log->info("Window resized to {}x{}", r.physical_width, r.physical_height);
    view_.viewport_width = r.physical_width;
    view_.viewport_height = r.physical_height;
    // Pointer positions follow the window's current scale.
    view_.scale_factor = r.scale_factor;
    frame_rect_ = {0, 0, r.physical_width, r.physical_height};
    renderer_->resize(r.physical_width, r.physical_height);
    // The runtime has already reallocated the surfaces for the new size, so the renderer's
    // textures must be rebuilt from the new pointers before the next frame.
    if (zero_copy_ && runtime_.has_gpu_allocator()) {
        auto pointers = runtime_.surface_pointers();
        if (auto ok = renderer_->init_iosurface_ring(*pointers); !ok) {
            log->warn("Failed to reinit IOSurface ring after resize: {}", ok.error());
        } else {
            log->info("Reinitialized IOSurface ring after resize");
        }
    }
    if (auto ok = layout(); !ok) return ok;
    // A wider window can shorten the document. At offset 2200, a new height of 2600 in an 800
    // pixel window brings the offset back to 1800.
    view_.scroll_y = clamp_scroll(view_.scroll_y, view_.document_height, r.physical_height);
    return {};
}

// Draws into the ring's current surface, announces it, and only then advances. A failed draw or
// send leaves the ring where it is, so the next turn uses the same surface again.
Result<void, std::string> Viewer::frame_step() {
    // Input changes only view_, so the renderer's own offset is brought up to date for each frame.
    renderer_->scroll_y = view_.scroll_y;
    const std::vector<ipc::Rect> rects{frame_rect_};
    if (zero_copy_) {
        if (!runtime_.has_gpu_allocator()) return {};
        auto& ring = **runtime_.gpu_allocator();
        // Read once, so the texture drawn into and the index sent to the host are the same
        // surface.
        const std::size_t index = ring.current_index();
        quillet::RingTexture* texture = renderer_->iosurface_texture(index);
        if (texture == nullptr) {
            // The read-back path, its failures dropped.
            if (auto pixels = renderer_->redraw(elements_, view_.selection)) {
                (void)runtime_.write_frame_to_surface(*pixels, view_.viewport_width,
                                                      view_.viewport_height, rects);
            }
            return {};
        }
        if (auto ok = renderer_->render_to_iosurface(*texture, elements_, view_.selection); !ok) {
            logger()->error("❌ Failed to render frame: {}", ok.error());
            return {};
        }
        // A hidden window is drawn but not announced, and the ring does not advance.
        if (!runtime_.visible) return {};
        ipc::FramePresented presented;
        // Epoch and frame id must be read before advance(), while they still belong to the surface
        // just drawn.
        presented.epoch = ring.epoch();
        presented.frame_id = ring.frame_id();
        presented.surface_index = static_cast<std::uint8_t>(index);
        presented.rects = rects;
        if (auto sent = runtime_.ipc().send(ipc::GuestToHost{std::move(presented)}); !sent) {
            logger()->error("❌ Failed to send frame ready: {}", sent.error().text);
            return {};
        }
        (void)ring.advance();
        return {};
    }
    auto pixels = renderer_->redraw(elements_, view_.selection);
    if (!pixels) {
        logger()->error("Failed to render frame: {}", pixels.error());
        return {};
    }
    // Without a ring (a failed reallocation) the frame is skipped, as in zero-copy mode.
    if (!runtime_.has_gpu_allocator()) return {};
    return runtime_.write_frame_to_surface(*pixels, view_.viewport_width, view_.viewport_height,
                                           rects);
}

// The framework pumps the host's messages and calls back into Frames: take() for channels and
// input, then render() for the frame.
Result<bool, std::string> Viewer::turn() {
    static const fw::FrameLoopOptions options{false, false};
    auto going = fw::run_frame_turn(runtime_, *frames_, {}, options);
    if (!going) return going;
    if (!*going) logger()->info("Exiting Markdown Viewer");
    return going;
}

asio::awaitable<Result<void, std::string>> Viewer::run_frame_loop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto going = turn();
        if (!going) co_return unexpected(std::move(going).error());
        if (!*going) co_return Result<void, std::string>{};
        // The wait starts when the turn ends, so the work adds to the pace: a 5 ms turn with a 16
        // ms pace repeats about every 21 ms.
        timer.expires_after(pace_);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

Result<void, std::string> run_viewer(asio::io_context& workers, ViewerOptions options) {
    zorvan::log::init_fixed(kLogFilter);
    asio::io_context main;
    // Stays empty until the completion handler runs, which tells a body that never finished from
    // one that returned an error.
    std::optional<Result<void, std::string>> outcome;
    // Capturing by reference works because main.run() blocks below, so these locals outlive the
    // coroutine.
    asio::co_spawn(
        main,
        [&]() -> asio::awaitable<Result<void, std::string>> {
            // The viewer is a local of the coroutine, so it is created, run and destroyed on the
            // thread that runs main.
            auto viewer = Viewer::start(workers, std::move(options));
            if (!viewer) co_return unexpected(std::move(viewer).error());
            co_return co_await (*viewer)->run_frame_loop();
        },
        [&](std::exception_ptr e, Result<void, std::string> result) {
            // An exception becomes a fixed error text, so it does not leave main.run().
            if (e) {
                outcome = unexpected(std::string("the main body failed"));
                return;
            }
            outcome = std::move(result);
        });
    main.run();
    if (!outcome) return unexpected(std::string("the main body did not finish"));
    return std::move(*outcome);
}

}  // namespace folioview
