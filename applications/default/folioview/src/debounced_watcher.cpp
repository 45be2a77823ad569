/*
 * Collects inotify events on a thread of its own and hands them to the handler in batches. The
 * loop in run() polls the inotify descriptor and a wake descriptor, read_events() turns raw
 * records into pending entries through note(), and flush_due() passes them on once the debounce
 * time has gone by. The table from watch descriptor to directory is shared with callers of watch()
 * and guarded by the mutex, while the pending events and errors belong to the thread alone.
 * Destruction sets the stop flag, wakes the poll and joins before closing either descriptor.
 */
#include "debounced_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zorvan/common/debug_text.hpp"

namespace folioview {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

const char* kind_name(WatchEventKind kind) {
    switch (kind) {
        case WatchEventKind::Create:
            return "Create";
        case WatchEventKind::Modify:
            return "Modify";
        case WatchEventKind::Remove:
            return "Remove";
        case WatchEventKind::Rename:
            return "Rename";
        case WatchEventKind::Other:
            break;
    }
    return "Other";
}

// Masks without a create, delete, move or write bit, such as a lone IN_ATTRIB, end up as Other.
WatchEventKind kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return WatchEventKind::Create;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) return WatchEventKind::Remove;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return WatchEventKind::Rename;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return WatchEventKind::Modify;
    return WatchEventKind::Other;
}

std::string errno_text() {
    return std::strerror(errno);
}

}  // namespace

std::string debug_text(const WatchEvent& event) {
    std::string out = "WatchEvent { kind: ";
    out += kind_name(event.kind);
    out += ", paths: [";
    for (std::size_t i = 0; i < event.paths.size(); ++i) {
        if (i) out += ", ";
        zorvan::append_debug_quoted(out, event.paths[i].native());
    }
    out += "] }";
    return out;
}

std::string debug_text(const std::vector<std::string>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) out += ", ";
        zorvan::append_debug_quoted(out, errors[i]);
    }
    return out + "]";
}

zorvan::Result<std::unique_ptr<DebouncedWatcher>, std::string> DebouncedWatcher::create(
    std::chrono::milliseconds debounce, Handler handler) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return zorvan::unexpected("Failed to create the file watcher: " + errno_text());
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        // The text is taken before close(), which may overwrite errno.
        std::string error = errno_text();
        ::close(fd);
        return zorvan::unexpected("Failed to create the file watcher: " + error);
    }
    std::unique_ptr<DebouncedWatcher> watcher(
        new DebouncedWatcher(fd, wake, debounce, std::move(handler)));
    // The thread starts only once the object is fully built. It holds a raw pointer, which stays
    // valid because the destructor joins the thread before any member goes away.
    watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
    return watcher;
}

DebouncedWatcher::DebouncedWatcher(int inotify_fd, int wake_fd, std::chrono::milliseconds debounce,
                                   Handler handler)
    : inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      debounce_(debounce),
      handler_(std::move(handler)) {}

// Must not run on the handler's thread, because a thread cannot join itself.
DebouncedWatcher::~DebouncedWatcher() {
    stop_ = true;
    // With nothing pending the thread sleeps in poll() without a timeout, so the flag alone would
    // not be noticed; this write makes the wake descriptor readable.
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
}

zorvan::Result<void, std::string> DebouncedWatcher::add_one(const fs::path& dir, bool recursive) {
    // IN_ONLYDIR makes the call fail for anything but a directory. Adding a directory that is
    // already watched gives back the same descriptor, so its table entry is overwritten.
    int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) return zorvan::unexpected(errno_text() + " (" + dir.string() + ")");
    std::lock_guard lock(mutex_);
    watches_[wd] = Watch{dir, recursive};
    return {};
}

void DebouncedWatcher::add_recursive(const fs::path& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(dir, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) (void)add_one(it->path(), true);
    }
}

zorvan::Result<void, std::string> DebouncedWatcher::watch(const fs::path& dir, bool recursive) {
    // An empty path stands for the current directory, since inotify rejects an empty name. Only a
    // failure on this top directory reaches the caller; failures on subdirectories are ignored.
    fs::path target = dir.empty() ? fs::path(".") : dir;
    if (auto added = add_one(target, recursive); !added) return added;
    if (recursive) add_recursive(target);
    return {};
}

void DebouncedWatcher::note(const fs::path& path, WatchEventKind kind) {
    // The period is counted from the first event of a batch and later events do not extend it, so
    // a steady stream of writes still gets delivered.
    if (pending_.empty()) first_pending_ = std::chrono::steady_clock::now();
    auto same = std::find_if(pending_.begin(), pending_.end(),
                             [&](const WatchEvent& e) { return e.paths.front() == path; });
    // A path keeps its place and takes the latest kind: Create followed by Modify on one file
    // leaves a single Modify entry.
    if (same != pending_.end()) {
        same->kind = kind;
        return;
    }
    pending_.push_back(WatchEvent{kind, {path}});
}

void DebouncedWatcher::read_events() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
        // The descriptor is non-blocking, so the loop drains the queue until read() fails with
        // EAGAIN, which is the normal end and not an error.
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) errors_.push_back(errno_text());
            return;
        }
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            // Checked before the table lookup because an overflow record carries descriptor -1,
            // which has no entry and would be skipped silently.
            if (event->mask & IN_Q_OVERFLOW) {
                errors_.push_back("inotify queue overflowed: events were lost");
                continue;
            }
            Watch watch;
            {
                // The entry is copied so that the lock is released before add_one() below, which
                // takes the same non-recursive mutex and would otherwise deadlock.
                std::lock_guard lock(mutex_);
                auto it = watches_.find(event->wd);
                if (it == watches_.end()) continue;
                watch = it->second;
                // The kernel sends this after it has dropped a watch, for example when the
                // directory was deleted, so the entry goes too.
                if (event->mask & IN_IGNORED) {
                    watches_.erase(it);
                    continue;
                }
            }
            // A record without a name concerns the watched directory itself.
            fs::path path = event->len > 0 ? watch.dir / event->name : watch.dir;
            if (watch.recursive && (event->mask & IN_ISDIR) &&
                (event->mask & (IN_CREATE | IN_MOVED_TO))) {
                (void)add_one(path, true);
                // Subdirectories may already have been made inside the new one before its watch
                // existed, so the tree below it is walked as well.
                add_recursive(path);
            }
            note(path, kind_of(event->mask));
        }
    }
}

void DebouncedWatcher::flush_due(bool force) {
    // Errors go out at once in a batch of their own, without waiting for the debounce period. The
    // mutex is not held during either handler call, so the handler may call watch().
    if (!errors_.empty()) {
        WatchBatch batch;
        batch.errors = std::move(errors_);
        errors_.clear();
        handler_(std::move(batch));
    }
    if (pending_.empty()) return;
    if (!force && std::chrono::steady_clock::now() - first_pending_ < debounce_) return;
    WatchBatch batch;
    batch.events = std::move(pending_);
    pending_.clear();
    handler_(std::move(batch));
}

void DebouncedWatcher::run() {
    // The watcher's tick: a quarter of the debounce time.
    const int tick_ms = static_cast<int>(std::max<std::int64_t>(1, debounce_.count() / 4));
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stop_) {
        // Sleeps without limit while nothing is pending, else wakes each tick to test the period.
        // A debounce of 100 ms gives 25 ms ticks; 3 ms would divide to 0 and is raised to 1.
        int ready = ::poll(fds, 2, pending_.empty() ? -1 : tick_ms);
        if (stop_) break;
        if (ready < 0 && errno != EINTR) {
            errors_.push_back(errno_text());
        } else if (ready > 0 && (fds[0].revents & POLLIN)) {
            read_events();
        }
        flush_due(false);
    }
}

}  // namespace folioview
