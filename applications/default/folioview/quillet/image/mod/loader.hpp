#pragma once
// Image loading: every image of a document gets its data slot here. Data URIs and
// readable local files are decoded at once on the calling thread; remote sources, and
// local files that cannot be read, go to a fixed pool of loader threads, which fill the
// slot later and announce the picture through the image's callback.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillet/element.hpp"
#include "quillet/image/mod/download.hpp"
#include "zorvan/net/channel.hpp"

namespace folioview::quillet::image {

// The document's colour-scheme preference, which picks a <picture>'s source.
enum class ColorSchemePreference : std::uint8_t { None, Dark, Light };

// What the interpreter collected for one image.
struct ImageRequest {
    std::string source;
    std::optional<std::string> dark_source;
    std::optional<std::string> light_source;
    std::optional<ImageSize> size;
    std::optional<Align> align;
};

using ImageSender = zorvan::net::Sender<ImageLoaded>;

// The completion callback of one image: called at most once, by the loader thread that
// stored a picture in the slot; dropped uncalled otherwise. Movable to any thread.
class ImageCallback {
  public:
    ImageCallback() = default;
    explicit ImageCallback(std::optional<ImageSender> sender) : sender_(std::move(sender)) {}
    ImageCallback(ImageCallback&&) noexcept = default;
    ImageCallback& operator=(ImageCallback&&) noexcept = default;
    ImageCallback(const ImageCallback&) = delete;
    ImageCallback& operator=(const ImageCallback&) = delete;

    // Sends the notice to the viewer's channel, if there is one (a closed channel is
    // ignored), and releases the callback.
    void loaded_image(std::string source, SharedImageData image);

  private:
    std::optional<ImageSender> sender_;
};

struct LoaderOptions {
    // Loader threads; images beyond them wait in a queue.
    std::size_t threads = 4;
    DownloadOptions download;
    // Local files larger than this, or that are no regular file, are not read.
    std::size_t max_file_bytes = 20u * 1024u * 1024u;
};

// Everything one loader job owns.
struct LoaderJob {
    std::string source;
    SharedImageData slot;
    ImageCallback callback;
    float hidpi_scale = 1.0F;
};

// A fixed pool of loader threads fed from one queue. Destroying it drops the jobs still
// queued (their slots stay empty, their callbacks uncalled), aborts running downloads and
// joins the threads.
class ImageLoader {
  public:
    explicit ImageLoader(LoaderOptions options = {});
    ~ImageLoader();
    ImageLoader(const ImageLoader&) = delete;
    ImageLoader& operator=(const ImageLoader&) = delete;

    // Queues a job; false (and the job dropped) once the loader is stopping.
    bool submit(LoaderJob job);

    const LoaderOptions& options() const { return options_; }
    // Jobs queued and not yet taken by a thread.
    std::size_t queued() const;

  private:
    void run();

    LoaderOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<LoaderJob> queue_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

// The image callback source: the optional sending end of the viewer's image channel and
// the loader that remote images go to. Shared and lock-guarded; it makes one callback per
// image.
class ImageCallbackSource {
  public:
    // loader must not be null.
    explicit ImageCallbackSource(std::shared_ptr<ImageLoader> loader,
                                 std::optional<ImageSender> sender = std::nullopt);

    std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
    // With lock() held: a callback that sends to the channel (a clone of its sending end),
    // or one that only releases its arguments.
    ImageCallback make_callback() const;
    ImageLoader& loader() const { return *loader_; }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<ImageLoader> loader_;
    std::optional<ImageSender> sender_;
};
using SharedImageCallbackSource = std::shared_ptr<ImageCallbackSource>;

// The Image element for one request. Its data slot is new; it is full on return for a data
// URI (the placeholder when the URI cannot be decoded) and for a readable local file, and
// empty while a loader thread works on the source. Its link, size, hidpi scale and align
// come from the arguments (Left when the request has no align).
Image load_image_sync(ColorSchemePreference preference, float hidpi_scale,
                      const ImageCallbackSource& callbacks, const ImageRequest& request,
                      const std::optional<std::string>& link);

// The body of a loader job: reads the source as a file, else downloads it; stores the
// picture (or the placeholder when it cannot be decoded) and calls the callback. A failed
// download leaves the slot empty with the reason in it. stop aborts a running download.
void load_image(LoaderJob job, const LoaderOptions& options,
                const std::atomic<bool>* stop = nullptr);

// The built-in placeholder picture, decoded (63 × 72, scale false).
ImageData placeholder_image();
// Its PNG file.
std::span<const std::uint8_t> placeholder_png();

// The path a source is read from: an absolute source unchanged; otherwise joined onto the
// working directory (a leading "./" removed, no ".." resolved), logging the resolution.
std::filesystem::path resolve_source_path(const std::string& source);

}  // namespace folioview::quillet::image
