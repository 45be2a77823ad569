// The debouncing watcher on real folders, and the batch handler that turns events into
// reload signals.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "document_watch.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::write_file;

// Collects the batches the watcher delivers.
struct Batches {
    // Guards batches, which the handler fills while the test waits or reads. Code that looks at
    // batches directly must lock it too.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WatchBatch> batches;

    // The handler keeps a pointer to this object, so the object must outlive the watcher. The
    // tests declare it before the watcher, which makes it the later of the two to be destroyed.
    DebouncedWatcher::Handler handler() {
        return [this](WatchBatch batch) {
            std::lock_guard lock(mutex);
            batches.push_back(std::move(batch));
            changed.notify_all();
        };
    }
    // Waits until some batch names path.
    bool wait_for(const fs::path& path) {
        // Searches all batches collected so far, so a path delivered before the call is found at
        // once. Otherwise it looks again after each notification and gives up with false after 30
        // seconds.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] {
            for (const auto& b : batches) {
                for (const auto& e : b.events) {
                    for (const auto& p : e.paths) {
                        if (p == path) return true;
                    }
                }
            }
            return false;
        });
    }
};

TEST(DebouncedWatcher, FoldsABurstIntoOneBatchAndFollowsNewSubfolders) {
    TempDir temp;
    Batches seen;
    auto watcher = DebouncedWatcher::create(200ms, seen.handler());
    ASSERT_TRUE(watcher) << watcher.error();
    ASSERT_TRUE((*watcher)->watch(temp.path(), true));
    const fs::path doc = temp.path() / "doc.md";
    // Five quick writes, meant to fall within the 200 ms debounce time and so come out as one
    // batch.
    for (int i = 0; i < 5; ++i) testsupport::append_file(doc, "line\n");
    ASSERT_TRUE(seen.wait_for(doc));
    {
        // The watcher is still running, so the batches are read under the lock. The block releases
        // it before the next wait, which takes the same mutex.
        std::lock_guard lock(seen.mutex);
        ASSERT_EQ(seen.batches.size(), 1u);
        // Creating the file and appending to it five times are different changes, yet they fold
        // into one event.
        ASSERT_EQ(seen.batches[0].events.size(), 1u);  // one event per path
        EXPECT_TRUE(seen.batches[0].errors.empty());
    }
    // A folder made after the watch started is watched too.
    fs::create_directories(temp.path() / "client");
    // The folder's own event comes after its watch was added.
    ASSERT_TRUE(seen.wait_for(temp.path() / "client"));
    // Written after the folder's event has been seen, so the new watch is in place. Written
    // earlier, the file could slip in before the watch and leave the test to chance.
    const fs::path nested = temp.path() / "client" / "s.md";
    write_file(nested, "x");
    EXPECT_TRUE(seen.wait_for(nested));
}

TEST(DebouncedWatcher, AFlatWatchIgnoresSubfolders) {
    TempDir temp;
    // Made before the watch starts, so no event for creating the folder itself mixes in.
    fs::create_directories(temp.path() / "sub");
    Batches seen;
    auto watcher = DebouncedWatcher::create(200ms, seen.handler());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(temp.path(), false));
    // The inner file is written first, so that waiting for top.md gives an unwanted event for it
    // time to show up.
    write_file(temp.path() / "sub" / "inner.md", "x");
    write_file(temp.path() / "top.md", "x");
    ASSERT_TRUE(seen.wait_for(temp.path() / "top.md"));
    // Held to the end of the test. Being declared after the watcher, the lock is released before
    // the watcher is destroyed, so a handler waiting for it cannot block the shutdown.
    std::lock_guard lock(seen.mutex);
    for (const auto& b : seen.batches) {
        for (const auto& e : b.events) EXPECT_NE(e.paths.front(), temp.path() / "sub" / "inner.md");
    }
    // Creating a watcher needs no folder; it is the later watch() on a missing one that reports
    // failure.
    auto missing = DebouncedWatcher::create(200ms, [](WatchBatch) {});
    ASSERT_TRUE(missing);
    EXPECT_FALSE((*missing)->watch(temp.path() / "nope", false));
}

// Paths are compared by their components, without asking the file system. Doubled slashes, a
// trailing slash and an inner "." make no difference. A ".." is not folded, since behind a link it
// may lead elsewhere, and a relative path does not equal an absolute one.
TEST(WatchPaths, ComponentsDecide) {
    EXPECT_TRUE(same_path("/a//b", "/a/b"));
    EXPECT_TRUE(same_path("/a/b/", "/a/b"));
    EXPECT_TRUE(same_path("/a/./b", "/a/b"));
    EXPECT_FALSE(same_path("/a/../a/b", "/a/b"));
    EXPECT_FALSE(same_path("a/b", "/a/b"));
    EXPECT_TRUE(same_path("./a", "./a"));
}

class FileWatchEvent : public ::testing::Test {
  protected:
    void SetUp() override {
        // Links in the temporary folder's own path are resolved here, so that doc equals what
        // resolving a link to it gives.
        doc = fs::canonical(temp.path()) / "doc.md";
        write_file(doc, "x");
    }
    // Takes the waiting signals out of the channel and counts them, so a second call counts just
    // those sent since the first.
    std::size_t signals() {
        std::size_t n = 0;
        while (rx.try_recv()) ++n;
        return n;
    }
    TempDir temp;
    fs::path doc;
    // Nothing receives until signals() runs, so the capacity of 16 must hold what a test sends
    // before that.
    std::pair<zorvan::net::Sender<ReloadSignal>, zorvan::net::Receiver<ReloadSignal>> channel =
        zorvan::net::make_channel<ReloadSignal>(16);
    // Short names for the two ends of channel. They refer into it, so channel must stay declared
    // above them.
    zorvan::net::Sender<ReloadSignal>& tx = channel.first;
    zorvan::net::Receiver<ReloadSignal>& rx = channel.second;
};

TEST_F(FileWatchEvent, ALinkResolvesToTheWatchedFile) {
    fs::create_symlink(doc, temp.path() / "link.md");
    // Resolving the link gives doc, so the link's name and the file's real name both have to match
    // the watched path.
    WatchPath watched(resolve_watch_path(temp.path() / "link.md"));
    zorvan::testing::LogCapture log("folioview");
    WatchBatch batch;
    // The first event names another file, the second matches through the link, and the third would
    // match too but is not reached.
    batch.events = {{WatchEventKind::Modify, {temp.path() / "other.md"}},
                    {WatchEventKind::Modify, {temp.path() / "link.md"}},
                    {WatchEventKind::Modify, {doc}}};
    on_file_watch_event(batch, watched, tx);
    // One signal for the batch although two of its events name the watched file: a single reload
    // takes in all changes.
    EXPECT_EQ(signals(), 1u);
    EXPECT_EQ(log.texts(spdlog::level::info, "Event: ").size(), 2u);  // up to the first match
    EXPECT_TRUE(log.contains(spdlog::level::info, "File watch event: 3 events"));
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "Sending reload signal for \"" + doc.string() + "\""));
}

TEST_F(FileWatchEvent, ARemovedFileMatchesExactly) {
    WatchPath watched(doc);
    // Once the file is gone its path can no longer be resolved on disk, so the match must rest on
    // comparing the paths as they are. The log text below tells this route from the resolved one.
    fs::remove(doc);
    zorvan::testing::LogCapture log("folioview");
    WatchBatch batch;
    batch.events = {{WatchEventKind::Remove, {doc}}};
    on_file_watch_event(batch, watched, tx);
    EXPECT_EQ(signals(), 1u);
    EXPECT_TRUE(
        log.contains(spdlog::level::info,
                     "Sending reload signal (exact path match) for \"" + doc.string() + "\""));
}

TEST_F(FileWatchEvent, OtherFilesAndErrorsSendNothing) {
    WatchPath watched(doc);
    zorvan::testing::LogCapture log("folioview");
    WatchBatch others;
    // Neither this folder nor the file exists on disk; the handler works from the paths in the
    // event.
    others.events = {{WatchEventKind::Create, {temp.path() / "c1" / "s.md"}}};
    on_file_watch_event(others, watched, tx);
    WatchBatch errors;
    // A batch with an error and no events: it is logged but gives no reason to reload.
    errors.errors = {"inotify queue overflowed: events were lost"};
    on_file_watch_event(errors, watched, tx);
    // Counted once after both batches, so it covers the unrelated file and the error together.
    EXPECT_EQ(signals(), 0u);
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "File watch error: [\"inotify queue overflowed: events were lost\"]"));
    // A switch moves the watched file.
    watched.replace(temp.path() / "c1" / "s.md", [](const fs::path&) {});
    // The very batch that sent nothing before now matches, which shows that the watched path is
    // read anew for each batch.
    on_file_watch_event(others, watched, tx);
    EXPECT_EQ(signals(), 1u);
}

TEST(ConversationsWatch, CreatedWhenMissingAndWatchedRecursively) {
    TempDir temp;
    Batches seen;
    auto watcher = DebouncedWatcher::create(200ms, seen.handler());
    ASSERT_TRUE(watcher);
    zorvan::testing::LogCapture log("folioview");
    // The parent folder "a" is missing as well, so more than one level has to be created.
    const fs::path dir = temp.path() / "a" / "conversations";
    watch_conversations_dir(**watcher, dir);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(log.contains(
        spdlog::level::info,
        "Created and watching conversations directory \"" + dir.string() + "\" recursively"));
    // A regular file where a parent folder is needed makes creating the directory fail. The call
    // reports this through one warning and returns normally.
    write_file(temp.path() / "file", "x");
    watch_conversations_dir(**watcher, temp.path() / "file" / "conversations");
    EXPECT_EQ(log.texts(spdlog::level::warn, "Failed to create conversations directory ").size(),
              1u);
}

}  // namespace
}  // namespace folioview
