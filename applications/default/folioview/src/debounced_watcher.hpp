#pragma once
// A debouncing file-system watcher on inotify. Its own thread folds the raw events of
// each debounce period into one batch per call of the handler: either events, one per
// path, or errors (a queue overflow among them). A recursive watch follows the
// subdirectories that appear later.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorvan/common/result.hpp"

namespace folioview {

enum class WatchEventKind { Create, Modify, Remove, Rename, Other };

struct WatchEvent {
    WatchEventKind kind = WatchEventKind::Other;
    std::vector<std::filesystem::path> paths;
};

struct WatchBatch {
    std::vector<WatchEvent> events;  // empty when errors are reported
    std::vector<std::string> errors;
};

// "WatchEvent { kind: Modify, paths: [\"/a/b.md\"] }"
std::string debug_text(const WatchEvent& event);
// "[\"inotify queue overflowed\"]"
std::string debug_text(const std::vector<std::string>& errors);

class DebouncedWatcher {
  public:
    using Handler = std::function<void(WatchBatch)>;

    // Starts the thread; the handler runs on it.
    static zorvan::Result<std::unique_ptr<DebouncedWatcher>, std::string> create(
        std::chrono::milliseconds debounce, Handler handler);
    // Stops the thread; a handler call in progress finishes first.
    ~DebouncedWatcher();
    DebouncedWatcher(const DebouncedWatcher&) = delete;
    DebouncedWatcher& operator=(const DebouncedWatcher&) = delete;

    zorvan::Result<void, std::string> watch(const std::filesystem::path& dir, bool recursive);

  private:
    DebouncedWatcher(int inotify_fd, int wake_fd, std::chrono::milliseconds debounce,
                     Handler handler);
    void run();
    void read_events();
    void add_recursive(const std::filesystem::path& dir);
    zorvan::Result<void, std::string> add_one(const std::filesystem::path& dir, bool recursive);
    void note(const std::filesystem::path& path, WatchEventKind kind);
    void flush_due(bool force);

    int inotify_fd_;
    int wake_fd_;
    std::chrono::milliseconds debounce_;
    Handler handler_;

    std::mutex mutex_;  // the watch table
    struct Watch {
        std::filesystem::path dir;
        bool recursive = false;
    };
    std::map<int, Watch> watches_;

    // Only the thread touches these.
    std::vector<WatchEvent> pending_;
    std::chrono::steady_clock::time_point first_pending_{};
    std::vector<std::string> errors_;

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace folioview
