/*
 * These tests run the user store and its connection pool against real encrypted files, each test
 * in its own temporary directory. That directory is declared before the stores, so it is removed
 * only after they have closed. Most tests go through the store's own calls and check the returned
 * value or the kind and text of the error. Where the store would hide what matters, raw_connection
 * opens the same file with the key to inspect or plant rows. Tests that check timestamps pass in a
 * ManualClock, which makes the expected values exact.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "connection_pool.hpp"
#include "sqlite_connection.hpp"
#include "test_support.hpp"
#include "user_store.hpp"

namespace accountd {
namespace {

using testing::ManualClock;
using testing::open_test_store;
using testing::TempDir;
using testing::test_store_options;
using Kind = UserError::Kind;

// The mask drops the file type bits, so the result compares directly with a mode such as 0600.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// A keyed connection of its own, for looking at and planting rows behind the store.
sqlite::Connection raw_connection(const std::string& path, const std::string& key) {
    auto c = sqlite::Connection::open(path);
    EXPECT_TRUE(c.has_value());
    // The key has to be given before the first real statement, since no page of the file can be
    // read without it.
    SqlCipherInit init(key);
    EXPECT_TRUE(init.on_acquire(*c).has_value());
    return std::move(c).value();
}

TEST(accountd_user_store, CreatesPrivateDataDirectoryAndFile) {
    TempDir dir;
    // Neither directory exists yet, so the test covers the parent that is created on the way as
    // well as the last one.
    std::string path = dir.file("data/nested/users.db");
    auto store = UserStore::open(path, testing::kTestKey, test_store_options());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    EXPECT_EQ(mode_of(dir.file("data")), 0700u);
    EXPECT_EQ(mode_of(dir.file("data/nested")), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(accountd_user_store, RelativePathWithoutDirectoryPart) {
    TempDir dir;
    std::string previous = std::filesystem::current_path().string();
    // The working directory belongs to the whole process. The checks inside the block are EXPECT
    // and not ASSERT, because an early return would skip the line that changes it back.
    std::filesystem::current_path(dir.path());
    {
        // This path has no parent part at all, so there is no directory to create; the next one
        // has a relative parent that must be created.
        auto store = UserStore::open("users.db", testing::kTestKey, test_store_options());
        EXPECT_TRUE(store.has_value());
        auto nested = UserStore::open("./data/users.db", testing::kTestKey, test_store_options());
        EXPECT_TRUE(nested.has_value());
    }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("users.db")));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("data/users.db")));
}

TEST(accountd_user_store, DataDirectoryThatCannotBeCreated) {
    TempDir dir;
    // A regular file in the middle of the path makes creating the directory fail whatever rights
    // the tests run with.
    std::string blocker = dir.file("file");
    { std::ofstream(blocker) << "x"; }
    auto store =
        UserStore::open(blocker + "/sub/users.db", testing::kTestKey, test_store_options());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), Kind::StorageError);
    // Only the start is compared, as the rest is the system's own wording.
    EXPECT_EQ(store.error().text().rfind("Failed to create data directory: ", 0), 0u)
        << store.error().text();
}

TEST(accountd_user_store, FileIsEncryptedOnDisk) {
    TempDir dir;
    {
        // The block closes the store before the header is read, so the file is examined with no
        // connection still working on it.
        auto store = open_test_store(dir);
        ASSERT_TRUE(store->create_user_with_password("u1", "alice", "hash", "local").has_value());
    }
    std::string header = testing::read_prefix(dir.file("users.db"), 16);
    ASSERT_EQ(header.size(), 16u);
    // The length is given because the header text is 15 characters and a closing NUL, which a
    // plain literal would lose. An encrypted file has its random salt in these 16 bytes.
    EXPECT_NE(header, std::string("SQLite format 3\0", 16));
}

TEST(accountd_user_store, WriteAheadLogIsEncryptedAndAnyKeyedReaderSeesItsRows) {
    TempDir dir;
    const std::string path = dir.file("users.db");
    {
        // The store stays open through this block, because SQLite removes the log once the last
        // connection closes.
        auto store = open_test_store(dir);
        ASSERT_TRUE(store->create_user_with_password("u1", "walrus-name", "hash", "local"));
        // The change sits in the log beside the file until a checkpoint moves it over.
        std::string wal = testing::read_prefix(path + "-wal", 1 << 20);
        // Without this check an empty or absent log would let the search below pass without
        // proving anything.
        ASSERT_FALSE(wal.empty());
        EXPECT_EQ(wal.find("walrus-name"), std::string::npos);
        EXPECT_EQ(mode_of(path + "-wal"), 0600u);
        EXPECT_EQ(mode_of(path + "-shm"), 0600u);

        // A connection of its own, keyed and nothing else, reads the row meanwhile.
        auto raw = raw_connection(path, testing::kTestKey);
        auto mode = raw.prepare("PRAGMA journal_mode");
        ASSERT_TRUE(mode.has_value());
        ASSERT_TRUE(*mode->step());
        EXPECT_EQ(mode->column_text(0), "wal");
        auto row = raw.prepare("SELECT username FROM users WHERE id = 'u1'");
        ASSERT_TRUE(row.has_value());
        ASSERT_TRUE(*row->step());
        EXPECT_EQ(row->column_text(0), "walrus-name");
    }
    std::string header = testing::read_prefix(path, 16);
    ASSERT_EQ(header.size(), 16u);
    EXPECT_NE(header, std::string("SQLite format 3\0", 16));
    // After every connection has closed, a new store must still find the row that was first seen
    // in the log.
    auto store = open_test_store(dir);
    EXPECT_EQ(store->get_user_by_id("u1")->username, "walrus-name");
}

TEST(accountd_user_store, ReopenWithTheKeyKeepsRowsAnotherKeyFails) {
    TempDir dir;
    {
        auto store = open_test_store(dir);
        ASSERT_TRUE(store->create_user_with_password("u1", "alice", "hash", "local").has_value());
    }
    {
        auto store = open_test_store(dir);
        auto user = store->get_user_by_id("u1");
        ASSERT_TRUE(user.has_value());
        EXPECT_EQ(user->username, "alice");
    }
    // The file must already hold pages written with the first key: a new file would simply take
    // whatever key it is given. With the wrong one the first page doesn't decrypt to a database,
    // and SQLite's own message for that comes through.
    auto wrong = UserStore::open(dir.file("users.db"), "another key", test_store_options());
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), Kind::StorageError);
    EXPECT_EQ(wrong.error().to_string(), "Storage error: file is not a database");
}

TEST(accountd_user_store, EmptyKeyIsRefused) {
    TempDir dir;
    auto store = UserStore::open(dir.file("users.db"), "", test_store_options());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), Kind::StorageError);
}

TEST(accountd_user_store, KeyWithNulByteIsRefusedWithoutShowingIt) {
    TempDir dir;
    // The length 15 covers abc, the NUL and the 11 characters behind it. Built from the literal
    // alone, the string would end at the NUL and the test would try the key abc.
    auto store = UserStore::open(dir.file("users.db"), std::string("abc\0hidden-part", 15),
                                 test_store_options());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), Kind::StorageError);
    // The message has to name the cause, yet must not repeat the part of the key behind the NUL.
    EXPECT_NE(store.error().text().find("NUL"), std::string::npos) << store.error().text();
    EXPECT_EQ(store.error().text().find("hidden"), std::string::npos);
}

TEST(accountd_user_store, UnopenableFileTimesOutWithTheLastError) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("users.db"));  // a directory, not a file
    auto store = UserStore::open(dir.file("users.db"), testing::kTestKey, test_store_options());
    ASSERT_FALSE(store.has_value());
    // Only the beginning is fixed; SQLite's last error may follow it, and its wording is left
    // open.
    EXPECT_EQ(store.error().text().rfind("timed out waiting for connection", 0), 0u)
        << store.error().text();
}

TEST(accountd_user_store, InitHookNeverShowsTheKey) {
    SqlCipherInit init("super secret");
    EXPECT_EQ(init.debug(), "SqlCipherInit { key: \"[REDACTED]\" }");
    // A quote inside the key is doubled, as in any SQL text literal. The shared test key has
    // quotes as well, so every store opened with it depends on this.
    EXPECT_EQ(key_pragma("it's"), "PRAGMA key='it''s'");
}

// SQLite keeps the foreign key setting per connection and not in the file. A connection that
// missed it would create the session for a user that doesn't exist.
TEST(accountd_user_store, ForeignKeysAreOnForEveryConnection) {
    TempDir dir;
    // Each new connection derives its key, which takes a while on a busy machine: the
    // threads queue for connections far longer than the short limit of the other tests.
    StoreOptions options = test_store_options();
    options.pool.checkout_timeout = std::chrono::seconds(60);
    auto opened = UserStore::open(dir.file("users.db"), testing::kTestKey, options);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto store = std::move(opened).value();
    // More concurrent sessions than pooled connections: each must refuse an unknown user.
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::string> errors;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto s = store->create_session("nobody", 1);
            // The threads only collect their results under the lock; the comparison happens after
            // all have been joined. The eight entries should be equal, so the order in which they
            // arrive doesn't matter.
            std::lock_guard lock(mutex);
            errors.push_back(s ? "created" : s.error().text());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors, std::vector<std::string>(8, "FOREIGN KEY constraint failed"));
}

TEST(accountd_user_store, SchemaHasFiveStatementsAndIsIdempotent) {
    EXPECT_EQ(schema_statements().size(), 5u);
    TempDir dir;
    // Each returned store is a temporary that closes at the end of its statement, so the second
    // call runs the schema over a file that already has it.
    open_test_store(dir);
    open_test_store(dir);
    auto db = raw_connection(dir.file("users.db"), testing::kTestKey);
    auto stmt = db.prepare(
        "SELECT name FROM sqlite_master WHERE name IN ('users', 'sessions', "
        "'idx_sessions_user_id', 'idx_sessions_expires_at', 'idx_users_external')");
    ASSERT_TRUE(stmt.has_value());
    int found = 0;
    while (*stmt->step()) ++found;
    // Two tables and three indexes, each found once although the schema ran twice.
    EXPECT_EQ(found, 5);
}

TEST(accountd_user_store, CreateAndReadUsers) {
    TempDir dir;
    ManualClock clock;
    auto store = open_test_store(dir, clock.clock());
    ASSERT_TRUE(store->create_user_with_password("u1", "alice", "phc", "local").has_value());
    auto user = store->get_user_by_username("alice");
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->id, "u1");
    // A field that was not given reads as absent, which is different from empty text.
    EXPECT_EQ(user->display_name, std::nullopt);
    EXPECT_EQ(user->email, std::nullopt);
    EXPECT_EQ(user->external_id, std::nullopt);
    EXPECT_EQ(user->auth_provider, "local");
    EXPECT_EQ(user->language, "en");
    EXPECT_EQ(user->preferences, nlohmann::json::object());
    EXPECT_EQ(user->created_at, clock.now());
    EXPECT_EQ(user->updated_at, clock.now());

    auto missing = store->get_user_by_id("nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "User not found: nope");
    // text() carries the bare name or id that was asked for, while to_string() puts the
    // description before it.
    EXPECT_EQ(store->get_user_by_username("bob").error().text(), "bob");
}

TEST(accountd_user_store, DuplicateUsernameAndDuplicateId) {
    TempDir dir;
    auto store = open_test_store(dir);
    ASSERT_TRUE(store->create_user_with_password("u1", "alice", "h", "local").has_value());
    auto same_name = store->create_user_with_password("u2", "alice", "h", "local");
    ASSERT_FALSE(same_name.has_value());
    EXPECT_EQ(same_name.error().kind(), Kind::UsernameExists);
    EXPECT_EQ(same_name.error().text(), "alice");
    // Only a clash of usernames has a kind of its own; a repeated id is reported as a general
    // storage failure.
    auto same_id = store->create_user_with_password("u1", "bob", "h", "local");
    ASSERT_FALSE(same_id.has_value());
    EXPECT_EQ(same_id.error().kind(), Kind::StorageError);
}

TEST(accountd_user_store, Credentials) {
    TempDir dir;
    auto store = open_test_store(dir);
    ASSERT_TRUE(store->create_user_with_password("u1", "alice", "phc", "local").has_value());
    ASSERT_TRUE(
        store->upsert_external_user("ext", std::nullopt, std::nullopt, "e1", "ldap").has_value());

    auto by_name = store->get_user_credentials("alice");
    ASSERT_TRUE(by_name.has_value());
    EXPECT_EQ(by_name->id, "u1");
    EXPECT_EQ(by_name->password_hash, std::optional<std::string>("phc"));

    // The two lookups differ on a miss: an unknown name gives InvalidCredentials, an unknown id
    // gives UserNotFound together with the id.
    auto unknown = store->get_user_credentials("nobody");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind(), Kind::InvalidCredentials);
    auto unknown_id = store->get_user_credentials_by_id("nope");
    ASSERT_FALSE(unknown_id.has_value());
    EXPECT_EQ(unknown_id.error().kind(), Kind::UserNotFound);
    EXPECT_EQ(unknown_id.error().text(), "nope");

    // An external account is found but has no hash. That is a success with an empty optional, so a
    // caller has to check the hash before verifying a password.
    auto external = store->get_user_credentials("ext");
    ASSERT_TRUE(external.has_value());
    EXPECT_EQ(external->password_hash, std::nullopt);
    auto external_by_id = store->get_user_credentials_by_id(external->id);
    ASSERT_TRUE(external_by_id.has_value());
    EXPECT_EQ(external_by_id->password_hash, std::nullopt);
}

TEST(accountd_user_store, UpdateStatements) {
    // The flags stand for display name, email and language. The time is always ?1, each given
    // field takes the next number and the id comes last, so values must be bound in the same
    // order. With the email left out, language moves up to ?3 and the id to ?4.
    EXPECT_EQ(update_user_statement(false, false, false),
              "UPDATE users SET updated_at = ?1 WHERE id = ?2");
    EXPECT_EQ(update_user_statement(false, true, false),
              "UPDATE users SET updated_at = ?1, email = ?2 WHERE id = ?3");
    EXPECT_EQ(update_user_statement(true, true, true),
              "UPDATE users SET updated_at = ?1, display_name = ?2, email = ?3, language = ?4 "
              "WHERE id = ?5");
    EXPECT_EQ(update_user_statement(true, false, true),
              "UPDATE users SET updated_at = ?1, display_name = ?2, language = ?3 WHERE id = ?4");
}

TEST(accountd_user_store, UpdateUser) {
    TempDir dir;
    ManualClock clock;
    auto store = open_test_store(dir, clock.clock());
    ASSERT_TRUE(store->create_user_with_password("u1", "alice", "h", "local").has_value());
    ASSERT_TRUE(store->create_user_with_password("u2", "bob", "h", "local").has_value());
    std::int64_t created = clock.now();

    clock.advance(10);
    // An update that gives no field still counts as one: it moves updated_at and leaves the rest
    // alone.
    auto nothing = store->update_user("u1", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->updated_at, created + 10);
    EXPECT_EQ(nothing->created_at, created);
    EXPECT_EQ(nothing->display_name, std::nullopt);

    clock.advance(1);
    auto all = store->update_user("u1", "Alice A.", "alice@example.org", "de");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->display_name, std::optional<std::string>("Alice A."));
    EXPECT_EQ(all->email, std::optional<std::string>("alice@example.org"));
    EXPECT_EQ(all->language, "de");
    EXPECT_EQ(all->updated_at, created + 11);

    // A given empty text is stored as empty text; nothing is ever set to NULL here.
    auto empty = store->update_user("u1", "", std::nullopt, std::nullopt);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->display_name, std::optional<std::string>(""));
    // A field left out keeps its stored value, unlike in upsert_external_user, where an absent
    // email clears it.
    EXPECT_EQ(empty->email, std::optional<std::string>("alice@example.org"));

    auto unknown = store->update_user("nope", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind(), Kind::UserNotFound);
    EXPECT_EQ(unknown.error().text(), "nope");

    // Another user's address: StorageError, and bob is unchanged.
    clock.advance(5);
    // The display name in this call is valid by itself, but it must not be stored when the email
    // is refused.
    auto taken = store->update_user("u2", "Bob", "alice@example.org", std::nullopt);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().kind(), Kind::StorageError);
    auto bob = store->get_user_by_id("u2");
    ASSERT_TRUE(bob.has_value());
    EXPECT_EQ(bob->display_name, std::nullopt);
    // The clock stands at created + 16 by now, so a partly applied update would show here.
    EXPECT_EQ(bob->updated_at, created);
}

TEST(accountd_user_store, UpdatePasswordHashAndDelete) {
    TempDir dir;
    auto store = open_test_store(dir);
    ASSERT_TRUE(store->create_user_with_password("u1", "alice", "old", "local").has_value());
    ASSERT_TRUE(store->update_password_hash("u1", "new").has_value());
    EXPECT_EQ(store->get_user_credentials("alice")->password_hash,
              std::optional<std::string>("new"));
    EXPECT_EQ(store->update_password_hash("nope", "x").error().kind(), Kind::UserNotFound);

    // The session is made while the user exists, so its later refusal can only come from the
    // deletion.
    auto session = store->create_session("u1", 1);
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(store->delete_user("u1").has_value());
    EXPECT_EQ(store->validate_session(session->token).error().kind(), Kind::InvalidSession);
    // Deleting again finds no row, which is an error and not a silent success.
    EXPECT_EQ(store->delete_user("u1").error().kind(), Kind::UserNotFound);
}

TEST(accountd_user_store, ListUsersNewestFirstWithTotal) {
    TempDir dir;
    ManualClock clock;
    auto store = open_test_store(dir, clock.clock());
    auto empty = store->list_users(10, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->users.empty());
    EXPECT_EQ(empty->total, 0u);

    for (int i = 0; i < 5; ++i) {
        // Each user gets its own second; with equal creation times the order of the list would not
        // be settled.
        clock.advance(1);
        ASSERT_TRUE(store
                        ->create_user_with_password("u" + std::to_string(i),
                                                    "name" + std::to_string(i), "h", "local")
                        .has_value());
    }
    // Two users after skipping one: newest first the order is u4, u3, u2, u1, u0, so the page
    // holds u3 and u2. The total counts all users and not just the page.
    auto page = store->list_users(2, 1);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->total, 5u);
    ASSERT_EQ(page->users.size(), 2u);
    EXPECT_EQ(page->users[0].id, "u3");
    EXPECT_EQ(page->users[1].id, "u2");

    // An offset beyond the last user is no error: the page is empty and the total still 5.
    auto past_end = store->list_users(10, 50);
    ASSERT_TRUE(past_end.has_value());
    EXPECT_TRUE(past_end->users.empty());
    EXPECT_EQ(past_end->total, 5u);
    EXPECT_EQ(*store->user_count(), 5u);
}

// A count is given again without the database only until an account may have been added
// or removed; changes to an account's fields leave it standing.
TEST(accountd_user_store, RecentCountStandsUntilTheAccountsChange) {
    TempDir dir;
    StoreOptions options = test_store_options();
    options.count_lifetime = std::chrono::hours(1);  // no case may depend on the time taken
    auto opened = UserStore::open(dir.file("users.db"), testing::kTestKey, options);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto store = std::move(opened).value();
    // Nothing has been counted yet, so there is no recent value; the call never counts by itself.
    EXPECT_EQ(store->recent_user_count(), std::nullopt);
    ASSERT_EQ(store->user_count().value(), 0u);
    EXPECT_EQ(store->recent_user_count(), 0u);

    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<std::uint32_t> recent;  // right after the change
        std::uint32_t count;
    };
    // The cases run in order on one store and build on each other: each starts with the count that
    // the one before it left cached, and with the accounts it left behind.
    const std::vector<Case> cases = {
        {"create",
         [&] {
             ASSERT_TRUE(store->create_user_with_password("u1", "a", "h", "local").has_value());
         },
         std::nullopt, 1},
        {"update",
         [&] { ASSERT_TRUE(store->update_user("u1", "A", std::nullopt, "fr").has_value()); }, 1, 1},
        {"password", [&] { ASSERT_TRUE(store->update_password_hash("u1", "h2").has_value()); }, 1,
         1},
        {"preference", [&] { ASSERT_TRUE(store->set_preference("u1", "k", 1).has_value()); }, 1, 1},
        {"session", [&] { ASSERT_TRUE(store->create_session("u1", 1).has_value()); }, 1, 1},
        {"external insert",
         [&] { ASSERT_TRUE(store->upsert_external_user("e", {}, {}, "x-1", "ldap").has_value()); },
         std::nullopt, 2},
        {"external update",
         [&] { ASSERT_TRUE(store->upsert_external_user("e2", {}, {}, "x-1", "ldap").has_value()); },
         std::nullopt, 2},
        {"delete", [&] { ASSERT_TRUE(store->delete_user("u1").has_value()); }, std::nullopt, 1},
        {"failed create",
         [&] {
             // The external update renamed its account to e2, so this name is taken and the insert
             // fails. The cached count is dropped all the same, and the true count stays 1.
             ASSERT_FALSE(store->create_user_with_password("u2", "e2", "h", "local").has_value());
         },
         std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // This has to be read before user_count(), which fills the cache again and would hide a
        // value that was dropped.
        EXPECT_EQ(store->recent_user_count(), c.recent);
        ASSERT_TRUE(store->user_count().has_value());
        EXPECT_EQ(store->user_count().value(), c.count);
        EXPECT_EQ(store->recent_user_count(), c.count);
    }

    // Another writer of the file goes unseen for the count's lifetime, and no longer.
    auto raw = raw_connection(dir.file("users.db"), testing::kTestKey);
    // Deleting through the raw connection bypasses the store, which therefore still answers 1 from
    // its cache.
    ASSERT_TRUE(raw.execute_batch("DELETE FROM users").has_value());
    EXPECT_EQ(store->recent_user_count(), 1u);
    options.count_lifetime = std::chrono::milliseconds(0);
    // With a lifetime of zero a count is outdated as soon as it is taken: user_count() reads the
    // file and sees the deletion, and right afterwards there is still no recent value.
    auto uncached = UserStore::open(dir.file("users.db"), testing::kTestKey, options);
    ASSERT_TRUE(uncached.has_value());
    EXPECT_EQ((*uncached)->user_count().value(), 0u);
    EXPECT_EQ((*uncached)->recent_user_count(), std::nullopt);
}

TEST(accountd_user_store, UpsertExternalUserKeepsIdentityAndLocalState) {
    TempDir dir;
    ManualClock clock;
    auto store = open_test_store(dir, clock.clock());
    std::int64_t first_time = clock.now();
    ASSERT_TRUE(store->upsert_external_user("ext1", "Ext One", "one@example.org", "e-1", "ldap")
                    .has_value());
    auto first = store->get_user_by_username("ext1");
    ASSERT_TRUE(first.has_value());
    // The store makes up the account's id itself, 36 characters like a UUID in text form; the
    // provider's id is kept apart in external_id.
    EXPECT_EQ(first->id.size(), 36u);
    EXPECT_EQ(first->auth_provider, "ldap");
    EXPECT_EQ(first->external_id, std::optional<std::string>("e-1"));
    EXPECT_EQ(first->language, "en");
    // Preferences and language are set locally here so that the next upsert has something it could
    // wrongly overwrite.
    EXPECT_EQ(store->set_preference(first->id, "theme", "dark").has_value(), true);
    ASSERT_TRUE(store->update_user(first->id, std::nullopt, std::nullopt, "fr").has_value());

    clock.advance(100);
    // The account is found by provider and external id together, so a changed username renames it
    // instead of adding a second one.
    ASSERT_TRUE(store->upsert_external_user("ext1-renamed", "Renamed", std::nullopt, "e-1", "ldap")
                    .has_value());
    EXPECT_EQ(*store->user_count(), 1u);
    auto second = store->get_user_by_id(first->id);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->username, "ext1-renamed");
    EXPECT_EQ(second->display_name, std::optional<std::string>("Renamed"));
    EXPECT_EQ(second->email, std::nullopt);  // an absent email clears the stored one
    EXPECT_EQ(second->created_at, first_time);
    EXPECT_EQ(second->updated_at, first_time + 100);
    // The language and the preferences are not part of what the provider sends, so both survive
    // the upsert.
    EXPECT_EQ(second->language, "fr");
    EXPECT_EQ(second->preferences, (nlohmann::json{{"theme", "dark"}}));

    // Same external id at another provider: another account.
    ASSERT_TRUE(store->upsert_external_user("other", std::nullopt, std::nullopt, "e-1", "saml")
                    .has_value());
    EXPECT_EQ(*store->user_count(), 2u);
    // A username that belongs to another account: StorageError, no mapping.
    auto clash = store->upsert_external_user("other", std::nullopt, std::nullopt, "e-2", "ldap");
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().kind(), Kind::StorageError);
}

TEST(accountd_user_store, RowsWithWrongTypesReadWithDefaults) {
    TempDir dir;
    auto store = open_test_store(dir);
    {
        // SQLite stores a value of another type when it can't convert it, so rows like these can
        // exist even though the store doesn't write them. The block closes this connection before
        // the store reads them.
        auto db = raw_connection(dir.file("users.db"), testing::kTestKey);
        ASSERT_TRUE(
            db.execute_batch(
                  "INSERT INTO users (id, username, auth_provider, language, preferences, "
                  "created_at, updated_at) VALUES ('u1', 'odd', 'local', 'en', 'not json', "
                  "'yesterday', 7);"
                  "INSERT INTO users (id, username, display_name, auth_provider, "
                  "language, preferences, created_at, updated_at) VALUES ('u2', 'arr', X'41', "
                  "'local', 'en', '[1,2]', 1, 2)")
                .has_value());
    }
    auto odd = store->get_user_by_id("u1");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->preferences, nlohmann::json::object());
    // Text in place of a time reads as 0, and the sound updated_at next to it is still taken over.
    EXPECT_EQ(odd->created_at, 0);
    EXPECT_EQ(odd->updated_at, 7);
    auto arr = store->get_user_by_id("u2");
    ASSERT_TRUE(arr.has_value());
    // The default replaces only text that doesn't parse; valid JSON is kept even when it is not an
    // object.
    EXPECT_EQ(arr->preferences, nlohmann::json::parse("[1,2]"));
    EXPECT_EQ(arr->display_name, std::nullopt);  // a blob where text belongs
}

TEST(accountd_user_store, StatementsBindInputAsData) {
    TempDir dir;
    auto store = open_test_store(dir);
    // Pasted into a statement, the quote would end the literal and the rest would run as SQL. The
    // name must come back unchanged, and the count at the end shows that the table is still there.
    std::string hostile = "x'; DROP TABLE users; --";
    ASSERT_TRUE(store->create_user_with_password(hostile, hostile, "h", "local").has_value());
    auto user = store->get_user_by_username(hostile);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->id, hostile);
    EXPECT_EQ(*store->user_count(), 1u);
}

TEST(accountd_connection_pool, CheckOutWaitsForAFreeConnectionThenTimesOut) {
    TempDir dir;
    PoolSettings settings;
    settings.max_size = 2;
    settings.checkout_timeout = std::chrono::milliseconds(300);
    auto pool =
        ConnectionPool::build(dir.file("p.db"), std::make_unique<SqlCipherInit>("k"), settings);
    ASSERT_TRUE(pool.has_value());
    // Both connections are opened while the pool is built, not at the first check-out.
    EXPECT_EQ((*pool)->idle_count(), 2u);
    {
        auto a = (*pool)->get();
        auto b = (*pool)->get();
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(b.has_value());
        // The two leases above hold every connection, so this call waits the full 300 ms before it
        // fails.
        auto c = (*pool)->get();
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(UserError::from(c.error()).to_string(),
                  "Storage error: timed out waiting for connection");
    }
    // Leaving the block has destroyed both leases, which gives their connections back to the pool.
    EXPECT_EQ((*pool)->idle_count(), 2u);
    auto again = (*pool)->get();
    EXPECT_TRUE(again.has_value());
}

TEST(accountd_connection_pool, ExpiredConnectionsAreReplacedKeyed) {
    TempDir dir;
    PoolSettings settings;
    settings.max_size = 1;
    // Far shorter than the 5 ms pause in the loop, so the connection is past its lifetime at each
    // check-out.
    settings.max_lifetime = std::chrono::milliseconds(1);
    auto pool =
        ConnectionPool::build(dir.file("p.db"), std::make_unique<SqlCipherInit>("k"), settings);
    ASSERT_TRUE(pool.has_value());
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto lease = (*pool)->get();
        ASSERT_TRUE(lease.has_value());
        // The statement has to read the encrypted file, so it would fail on a replacement that had
        // not been given the key.
        EXPECT_TRUE((*lease)->execute_batch("CREATE TABLE IF NOT EXISTS t (x)").has_value());
    }
}

}  // namespace
}  // namespace accountd
