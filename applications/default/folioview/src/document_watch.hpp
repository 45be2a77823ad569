#pragma once
// Following the shown document on disk: the watched-file path shared with the watcher's
// thread, and the handler that turns one debounced batch into at most one reload signal.

#include <filesystem>
#include <memory>
#include <mutex>

#include "debounced_watcher.hpp"
#include "zorvan/net/channel.hpp"

namespace folioview {

struct ReloadSignal {};

// The file whose events cause a reload; replaced by a conversation switch.
class WatchPath {
  public:
    explicit WatchPath(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path get() const {
        std::lock_guard lock(mutex_);
        return path_;
    }
    // Stores the canonical form of path (else path itself) and returns it; the callback
    // runs while the lock is held.
    template <typename F>
    std::filesystem::path replace(std::filesystem::path path, F&& with_lock_held);

  private:
    mutable std::mutex mutex_;
    std::filesystem::path path_;
};

// Equal by components: repeated separators, a trailing separator and "." components
// inside the path do not matter; nothing else is normalised.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// One debounced batch: logs it and sends one reload signal when an event names the
// watched file (canonically, else exactly). Runs on the watcher's thread.
void on_file_watch_event(const WatchBatch& batch, const WatchPath& watch_path,
                         zorvan::net::Sender<ReloadSignal>& reload);

// Adds the conversations directory to the watcher, recursively, creating it when
// missing; failures are logged and never end start-up.
void watch_conversations_dir(DebouncedWatcher& watcher, const std::filesystem::path& dir);

template <typename F>
std::filesystem::path WatchPath::replace(std::filesystem::path path, F&& with_lock_held) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    std::lock_guard lock(mutex_);
    path_ = ec ? std::move(path) : std::move(canonical);
    with_lock_held(path_);
    return path_;
}

}  // namespace folioview
