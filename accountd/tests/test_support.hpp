#pragma once
// Shared helpers of the accountd tests: temporary folders, a clock held still, running
// a coroutine to completion, small Argon2 costs.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/local_auth_provider.hpp"
#include "clock.hpp"
#include "config.hpp"
#include "user_store.hpp"

namespace accountd::testing {

// A fresh directory under the system's temporary folder, removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A clock that moves only when told to.
class ManualClock {
  public:
    explicit ManualClock(std::int64_t start = 1'700'000'000)
        : now_(std::make_shared<std::atomic<std::int64_t>>(start)) {}
    Clock clock() const {
        return [now = now_] { return now->load(); };
    }
    std::int64_t now() const { return now_->load(); }
    void set(std::int64_t t) { now_->store(t); }
    void advance(std::int64_t seconds) { now_->fetch_add(seconds); }

  private:
    std::shared_ptr<std::atomic<std::int64_t>> now_;
};

// Cheap hashes for tests; the defaults stay for the service itself.
inline Argon2Params test_argon2() {
    return Argon2Params{64, 1, 1};
}

inline constexpr const char* kTestKey = "test key with 'quotes' inside";

// Store options for tests: a short check-out time-out so failures come quickly.
StoreOptions test_store_options(Clock clock = system_clock_seconds);

// Opens a store in dir with the test key; fails the test when it cannot.
std::shared_ptr<UserStore> open_test_store(const TempDir& dir, Clock clock = system_clock_seconds,
                                           const std::string& key = kTestKey);

// Runs the coroutine on a fresh io_context until it ends; exceptions are rethrown.
void run_awaitable(std::function<boost::asio::awaitable<void>()> body);

template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    run_awaitable([&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); });
    return std::move(*out);
}

// An environment lookup backed by a map.
EnvLookup fake_env(std::map<std::string, std::string> values);

// The first bytes of a file.
std::string read_prefix(const std::string& path, std::size_t count);

// A leaf page of table rows in a database file written with SQLCipher 4's default
// settings: its number, and the text of each row's second column, in the page's order.
struct TablePage {
    std::uint32_t number = 0;
    std::vector<std::string> second_column;
};

// Every such page but the schema's, read with the passphrase the file was keyed with.
std::vector<TablePage> table_leaf_pages(const std::string& path, const std::string& passphrase);

// Flips 16 bytes in one page of the file, as damage on the disk would.
void damage_page(const std::string& path, std::uint32_t number);

// A disk with little room, for the databases opened through the SQLite file system of
// this name ("file:<path>?vfs=limited_room"): a write that would make a file longer fails
// as on a full disk once the room left is used up. Any room while unlimited.
class LimitedRoom {
  public:
    static constexpr const char* kVfs = "limited_room";

    LimitedRoom();   // unlimited
    ~LimitedRoom();  // unlimited again
    LimitedRoom(const LimitedRoom&) = delete;
    LimitedRoom& operator=(const LimitedRoom&) = delete;

    void limit(std::int64_t bytes);
    void unlimit();
    // By how many bytes the files have grown through it so far.
    std::int64_t taken() const;
};

}  // namespace accountd::testing
