/*
 * Decides whether a batch of file events touches the shown document and, if so, asks for a reload.
 * Each event path is compared with the watched path component by component, first in canonical
 * form and then as reported. It also puts the conversations directory under the same watcher at
 * start-up.
 */
#include "document_watch.hpp"

#include <sys/stat.h>

#include <vector>

#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"

namespace folioview {
namespace fs = std::filesystem;
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("folioview");
    return log;
}

// For example "/a//b/./c/" gives "/", "a", "b", "c". A leading "." stays, so "./a" and "a" count
// as different.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
        const std::string& s = part.native();
        // A leading "." of a relative path is kept; inside the path it means nothing.
        if (s.empty() || (s == "." && !first)) {
            first = false;
            continue;
        }
        first = false;
        out.push_back(s);
    }
    return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    return components(a) == components(b);
}

void on_file_watch_event(const WatchBatch& batch, const WatchPath& watch_path,
                         zorvan::net::Sender<ReloadSignal>& reload) {
    if (!batch.errors.empty()) {
        logger()->error("File watch error: {}", debug_text(batch.errors));
        return;
    }
    logger()->info("File watch event: {} events", batch.events.size());
    // One copy serves the whole batch, so a conversation switch on another thread cannot change
    // the target halfway through.
    const fs::path target = watch_path.get();
    for (const auto& event : batch.events) {
        logger()->info("Event: {}", debug_text(event));
        for (const auto& path : event.paths) {
            std::error_code ec;
            fs::path canonical = fs::canonical(path, ec);
            // Resolving links lets an event reported through a symlinked directory match the
            // canonical target. It fails when the file no longer exists, as after a removal, which
            // leaves the comparison of the plain path below.
            if (!ec && same_path(canonical, target)) {
                logger()->info("Sending reload signal for {}",
                               zorvan::debug_quoted(target.native()));
                (void)reload.try_send(ReloadSignal{});
                // Stops at the first match, so several events for the document cause one reload.
                return;
            }
            if (same_path(path, target)) {
                logger()->info("Sending reload signal (exact path match) for {}",
                               zorvan::debug_quoted(path.native()));
                (void)reload.try_send(ReloadSignal{});
                return;
            }
        }
    }
}

void watch_conversations_dir(DebouncedWatcher& watcher, const fs::path& dir) {
    const std::string shown = zorvan::debug_quoted(dir.native());
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        if (auto ok = watcher.watch(dir, true); ok) {
            logger()->info("Also watching conversations directory {} recursively", shown);
        } else {
            logger()->warn("Failed to watch conversations directory {}: {}", shown, ok.error());
        }
        return;
    }
    // The directory has to exist before watch() is called, because inotify can only watch what is
    // there.
    fs::create_directories(dir, ec);
    if (ec) {
        logger()->warn("Failed to create conversations directory {}: {}", shown, ec.message());
        return;
    }
    if (auto ok = watcher.watch(dir, true); ok) {
        logger()->info("Created and watching conversations directory {} recursively", shown);
    } else {
        logger()->warn("Failed to watch conversations directory {}: {}", shown, ok.error());
    }
}

}  // namespace folioview
