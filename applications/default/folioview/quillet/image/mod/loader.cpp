/*
 * Turns an image source into a slot that a document can hold at once and that is filled now or
 * later. load_image_sync decodes data URIs and readable local files on the calling thread and
 * queues everything else as a job for ImageLoader. Its threads run load_image, which tries the
 * file system, then the network, stores the result and sends a notice through the job's callback.
 * Slots are shared between both sides and are written under their own mutex. A picture that cannot
 * be decoded becomes the placeholder, while a source that cannot be fetched marks the slot as
 * failed.
 */
#include "quillet/image/mod/loader.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <span>
#include <system_error>
#include <utility>

#include "quillet/image/decode/decode.hpp"
#include "quillet/image/mod/base64.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/file_io.hpp"
#include "zorvan/common/logging.hpp"

namespace folioview::quillet::image {

// The placeholder's PNG file, embedded at build time.
extern const unsigned char kPlaceholderPng[];
// extern is needed on a const at namespace scope, which would otherwise be private to this source
// file.
extern const std::size_t kPlaceholderPngSize;

namespace {

auto log() {
    return zorvan::log::get("folioview::quillet::image");
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A view into data, valid only while the string lives unchanged.
std::span<const std::uint8_t> as_bytes(const std::string& data) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// The slot's dimensions as the debug form of an optional pair: "Some((640, 480))".
std::string dimensions_text(const ImageDataSlot& slot) {
    // Takes the slot's mutex itself, so it is called only after store has released it.
    const std::lock_guard lock(slot.mutex);
    if (!slot.data) return "None";
    return fmt::format("Some(({}, {}))", slot.data->dimensions[0], slot.data->dimensions[1]);
}

// Uses the error_code overload, so a deleted working directory shows up in the log text instead of
// throwing.
std::string current_dir_text() {
    std::error_code error;
    const auto dir = std::filesystem::current_path(error);
    if (error) return fmt::format("Err({})", zorvan::debug_quoted(error.message()));
    return zorvan::debug_quoted(dir.string());
}

// A preferred variant that the request lacks falls back to the plain source. The result refers
// into request and must not outlive it.
const std::string& pick_source(ColorSchemePreference preference, const ImageRequest& request) {
    if (preference == ColorSchemePreference::Dark && request.dark_source) {
        return *request.dark_source;
    }
    if (preference == ColorSchemePreference::Light && request.light_source) {
        return *request.light_source;
    }
    return request.source;
}

// The image is decoded before the call, so the lock covers only the move and readers are not held
// up by decoding.
void store(ImageDataSlot& slot, ImageData image) {
    const std::lock_guard lock(slot.mutex);
    slot.data = std::move(image);
}

// Fills the slot on each of its paths, with the placeholder on failure, so the caller needs
// neither a loader thread nor a notice.
void load_data_uri(const std::string& source, float hidpi_scale, ImageDataSlot& slot) {
    log()->info("Loading data URI synchronously");
    const auto marker = source.find("base64,");
    if (marker == std::string::npos) {
        log()->warn("Data URI missing base64 marker");
        store(slot, placeholder_image());
        return;
    }
    // The marker is 7 characters long. In "data:image/png;base64,iVBO" it is found at 15, so the
    // payload starts at 22.
    auto bytes = decode_base64(std::string_view(source).substr(marker + 7));
    if (!bytes) {
        log()->warn("Failed to decode base64 data URI: {}", bytes.error());
        store(slot, placeholder_image());
        return;
    }
    log()->info("Successfully decoded data URI, {} bytes", bytes->size());
    auto decoded = decode_image(*bytes, true);
    // Bitmap formats are tried first, and SVG only when none of them matches. Only the SVG path
    // uses hidpi_scale, as it picks its own pixel size.
    if (!decoded) decoded = rasterise_svg(*bytes, hidpi_scale);
    if (!decoded) {
        log()->warn("Failed loading data URI image");
        store(slot, placeholder_image());
        return;
    }
    store(slot, std::move(decoded).value());
    log()->info("Data URI loaded synchronously, dimensions: {}", dimensions_text(slot));
}

// False when the file cannot be read: the source then goes to a loader thread.
bool load_local_file(const std::string& source, std::size_t max_bytes, ImageDataSlot& slot) {
    log()->info("Loading local file synchronously: {}", source);
    const auto path = resolve_source_path(source);
    // Only a regular file within the bound is read; a pipe or device would block the
    // parse or never end.
    auto contents = zorvan::read_file_bounded(path, max_bytes);
    if (!contents) {
        log()->warn("Failed to read local file: {}", path.string());
        return false;
    }
    log()->info("Successfully read local image file from {}", path.string());
    auto decoded = decode_image(as_bytes(*contents), true);
    if (decoded) {
        store(slot, std::move(decoded).value());
    } else {
        log()->warn("Failed to load image data from {}", path.string());
        store(slot, placeholder_image());
    }
    log()->info("Local file loaded synchronously, dimensions: {}", dimensions_text(slot));
    return true;
}

}  // namespace

// Absolute paths come back unchanged. In /w, "./img//a.png" becomes "/w/img/a.png". When the
// working directory cannot be read, the source is returned as given and the system resolves it on
// use.
std::filesystem::path resolve_source_path(const std::string& source) {
    if (starts_with(source, "/")) return source;
    std::error_code error;
    const auto dir = std::filesystem::current_path(error);
    if (error) return source;
    std::string_view rest = source;
    if (starts_with(rest, "./")) rest.remove_prefix(2);
    // Component by component, as a path's components read: repeated separators and "."
    // fall away ("http://host/a.png" becomes "<dir>/http:/host/a.png"), ".." stays.
    auto path = dir;
    for (const auto& part : std::filesystem::path(rest)) {
        if (!part.empty() && part != ".") path /= part;
    }
    log()->info("Resolved relative path '{}' to '{}'", source, path.string());
    return path;
}

std::span<const std::uint8_t> placeholder_png() {
    return {kPlaceholderPng, kPlaceholderPngSize};
}

// Decodes the embedded file anew on every call, so each slot gets a picture of its own.
ImageData placeholder_image() {
    auto decoded = decode_image(placeholder_png(), false);
    // The embedded file is a valid PNG; a failure here is a build fault.
    if (!decoded) std::terminate();
    return std::move(decoded).value();
}

// Taking the sender out first makes the callback single-use: a second call, or one on a callback
// made without a sender, does nothing.
void ImageCallback::loaded_image(std::string source, SharedImageData image) {
    auto sender = std::exchange(sender_, std::nullopt);
    if (!sender) return;
    auto parser_log = zorvan::log::get("folioview::markdown_parser");
    // Does not wait for room, so a slow receiver cannot block a loader thread. When the channel is
    // full only the notice is lost; the picture is already in its slot. source is copied because
    // the log lines still need it.
    auto sent = sender->try_send(ImageLoaded{source, std::move(image)});
    if (!sent && sent.error() == zorvan::net::TrySendError::Full) {
        parser_log->warn("Image channel full; notice dropped for: {}", source);
        return;
    }
    parser_log->info("Image loaded notification sent for: {}", source);
}

ImageCallbackSource::ImageCallbackSource(std::shared_ptr<ImageLoader> loader,
                                         std::optional<ImageSender> sender)
    : loader_(std::move(loader)), sender_(std::move(sender)) {
    // Checks the member, as the parameter has been moved from. Later code can then use the loader
    // without a null test.
    if (!loader_) throw std::invalid_argument("an image callback source needs a loader");
}

// Copies the sender, so each callback can use up its own copy without affecting the others.
ImageCallback ImageCallbackSource::make_callback() const {
    return ImageCallback(sender_);
}

// Returns at once with an Image whose slot is filled, failed or still waiting for a loader thread.
// Only the waiting case leads to a notice, since the callback travels with the job and is
// otherwise dropped unused.
Image load_image_sync(ColorSchemePreference preference, float hidpi_scale,
                      const ImageCallbackSource& callbacks, const ImageRequest& request,
                      const std::optional<std::string>& link) {
    const std::string& source = pick_source(preference, request);
    // Held until the picture is stored or handed to a loader thread.
    auto guard = callbacks.lock();
    ImageCallback callback = callbacks.make_callback();

    Image image;
    image.link = link;
    image.size = request.size;
    // Shared with the job, so the slot stays valid whether the document or the loader lets go of
    // it first.
    image.data = std::make_shared<ImageDataSlot>();
    image.render_cache = nullptr;
    image.hidpi_scale = hidpi_scale;
    image.align = request.align.value_or(Align::Left);

    ImageLoader& loader = callbacks.loader();
    const bool remote = starts_with(source, "http://") || starts_with(source, "https://");
    if (source.size() >= 5 && starts_with(source, "data:")) {
        load_data_uri(source, hidpi_scale, *image.data);
        return image;
    }
    // Remote sources skip the attempt on the calling thread. A local one that cannot be read falls
    // through to the queue.
    if (!remote && load_local_file(source, loader.options().max_file_bytes, *image.data)) {
        return image;
    }
    // The slot pointer is copied into the job, not moved, because image still needs it when the
    // job is refused.
    if (!loader.submit(LoaderJob{source, image.data, std::move(callback), hidpi_scale})) {
        log()->warn("Image loader stopped; not loading {}", source);
        image.data->fail(fmt::format("{}: the image loader stopped", source));
    }
    return image;
}

// Runs on a loader thread and tries the source as a file first, whatever its form. A missing local
// file goes on to download, whose scheme check refuses it, and that error becomes the slot's
// reason.
void load_image(LoaderJob job, const LoaderOptions& options, const std::atomic<bool>* stop) {
    const auto path = resolve_source_path(job.source);
    std::string bytes;
    if (auto contents = zorvan::read_file_bounded(path, options.max_file_bytes)) {
        log()->info("Successfully read image file from {}", path.string());
        bytes = std::move(contents).value();
    } else {
        // Passing stop on lets the loader's destructor abort a transfer instead of waiting for its
        // timeout.
        auto body = download(job.source, options.download, stop);
        if (!body) {
            log()->debug("Download of {} failed: {}", job.source, body.error());
            log()->warn("Request for image from {} failed. Current dir: {}", job.source,
                        current_dir_text());
            // A failed fetch ends here without a notice: the reason is left in the slot and the
            // callback is dropped.
            job.slot->fail(fmt::format("{}: {}", job.source, body.error()));
            return;
        }
        log()->info("Successfully downloaded image from URL {}", job.source);
        bytes.assign(body->begin(), body->end());
    }
    auto decoded = decode_image(as_bytes(bytes), true);
    if (!decoded) decoded = rasterise_svg(as_bytes(bytes), job.hidpi_scale);
    // The encoded bytes are no longer needed; the swap frees them before the result is stored.
    std::string().swap(bytes);
    if (!decoded) {
        log()->warn("Failed loading image:\n- src: {}", job.source);
        store(*job.slot, placeholder_image());
    } else {
        store(*job.slot, std::move(decoded).value());
    }
    // Comes after store, so whoever receives the notice finds the picture in the slot. The
    // placeholder is announced as well.
    job.callback.loaded_image(job.source, job.slot);
}

// Zero threads are raised to one, as queued jobs would otherwise never run. The threads start in
// the body, when every member they use has been built.
ImageLoader::ImageLoader(LoaderOptions options) : options_(std::move(options)) {
    const std::size_t count = options_.threads == 0 ? 1 : options_.threads;
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

// Jobs still queued are discarded, and the destructor waits for those already running.
ImageLoader::~ImageLoader() {
    std::deque<LoaderJob> dropped;
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex: otherwise a thread that had just found nothing to do could miss the
        // wake-up, sleep on and block the join.
        stopping_.store(true);
        // Moves the queue out so that the jobs are destroyed after the lock is released, when this
        // function returns.
        dropped.swap(queue_);
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

// False once shutdown has begun. The flag is read under the same mutex that the destructor holds
// while it sets the flag and empties the queue, so no job can slip in afterwards.
bool ImageLoader::submit(LoaderJob job) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_.load()) return false;
        queue_.push_back(std::move(job));
    }
    // Notified after the lock is released, so the woken thread does not at once block on it. One
    // job needs only one thread.
    wake_.notify_one();
    return true;
}

std::size_t ImageLoader::queued() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

// Takes jobs in the order they were submitted and loads them without the lock, so submit and the
// other threads can go on meanwhile.
void ImageLoader::run() {
    for (;;) {
        std::optional<LoaderJob> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
            // Tested before the queue, so that no further job is started once the loader is
            // stopping.
            if (stopping_.load()) return;
            job.emplace(std::move(queue_.front()));
            queue_.pop_front();
        }
        // The job is moved into the load; a load that throws still leaves its reason.
        const auto slot = job->slot;
        const auto source = job->source;
        try {
            load_image(std::move(*job), options_, &stopping_);
        } catch (const std::exception& e) {
            // An exception leaving the thread would end the process, so it is turned into the
            // slot's failure and the thread goes on to the next job.
            log()->error("Image loader failed: {}", e.what());
            slot->fail(fmt::format("{}: {}", source, e.what()));
        }
    }
}

}  // namespace folioview::quillet::image
