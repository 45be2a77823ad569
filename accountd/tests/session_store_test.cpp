/*
 * Checks sessions and preferences of the UserStore against a real encrypted database file, with a
 * clock that moves only when a test advances it. Each test starts with a new store holding the
 * users u1 and u2. What the store reports is compared with what the file holds, which the
 * fixture's helpers read or change over a connection of their own, opened with the same key. The
 * last two tests write from many threads at once and then count the rows and keys that remain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "connection_pool.hpp"
#include "crypto.hpp"
#include "sqlite_connection.hpp"
#include "test_support.hpp"
#include "user_store.hpp"

namespace accountd {
namespace {

using nlohmann::json;
using testing::ManualClock;
using testing::open_test_store;
using testing::TempDir;
using Kind = UserError::Kind;

class accountd_sessions : public ::testing::Test {
  protected:
    void SetUp() override {
        store = open_test_store(dir, clock.clock());
        ASSERT_TRUE(store->create_user_with_password("u1", "alice", "h", "local").has_value());
        ASSERT_TRUE(store->create_user_with_password("u2", "bob", "h", "local").has_value());
    }

    // The token column as stored, read behind the store's back.
    std::vector<std::string> stored_tokens() {
        auto db = sqlite::Connection::open(dir.file("users.db"));
        EXPECT_TRUE(db.has_value());
        // The key has to be applied before the first query, because SQLCipher can't read an
        // encrypted file without it.
        SqlCipherInit init(testing::kTestKey);
        EXPECT_TRUE(init.on_acquire(*db).has_value());
        auto stmt = db->prepare("SELECT token FROM sessions ORDER BY token");
        std::vector<std::string> out;
        while (*stmt->step()) out.push_back(*stmt->column_text(0));
        return out;
    }

    // Returns the column's exact text, so tests can also check key order and spacing, which a
    // parsed value would hide. The user must exist, as the row is read without a fallback.
    std::string raw_preferences(const std::string& id) {
        auto db = sqlite::Connection::open(dir.file("users.db"));
        SqlCipherInit init(testing::kTestKey);
        EXPECT_TRUE(init.on_acquire(*db).has_value());
        auto stmt = db->prepare("SELECT preferences FROM users WHERE id = ?1");
        EXPECT_TRUE(stmt->bind({std::string_view(id)}).has_value());
        EXPECT_TRUE(*stmt->step());
        return *stmt->column_text(0);
    }

    // Writes text that the store itself would not produce, such as broken JSON. An unknown id
    // changes no row and still counts as success here.
    void plant_preferences(const std::string& id, const std::string& text) {
        auto db = sqlite::Connection::open(dir.file("users.db"));
        SqlCipherInit init(testing::kTestKey);
        EXPECT_TRUE(init.on_acquire(*db).has_value());
        EXPECT_TRUE(db->execute("UPDATE users SET preferences = ?1 WHERE id = ?2",
                                {std::string_view(text), std::string_view(id)})
                        .has_value());
    }

    // Declared first and so destroyed last: the store closes its connections before the directory
    // goes.
    TempDir dir;
    ManualClock clock;
    std::shared_ptr<UserStore> store;
};

TEST_F(accountd_sessions, TokensAreRandomHexAndStoredOnlyAsDigests) {
    auto a = store->create_session("u1", 30);
    auto b = store->create_session("u1", 30);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    // 64 characters from the lower-case hexadecimal alphabet; the letters' case matters, as a
    // later test shows.
    for (const auto* s : {&*a, &*b}) {
        EXPECT_EQ(s->token.size(), 64u);
        EXPECT_EQ(s->token.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(a->token, b->token);
    EXPECT_EQ(a->user_id, "u1");
    EXPECT_EQ(a->created_at, clock.now());
    // Lifetimes are given in days and stored as seconds: 30 days add 2,592,000 to the creation
    // time.
    EXPECT_EQ(a->expires_at, clock.now() + 30 * 86400);

    std::vector<std::string> stored = stored_tokens();
    ASSERT_EQ(stored.size(), 2u);
    // Compared as sets because the helper sorts by digest, which has nothing to do with the order
    // of creation.
    std::set<std::string> expected{sha256_hex(a->token), sha256_hex(b->token)};
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), expected);
    for (const std::string& t : stored) {
        EXPECT_NE(t, a->token);
        EXPECT_NE(t, b->token);
    }
}

// The store doesn't look the user up first; the database's constraint refuses the row, so the
// error is a StorageError with SQLite's text, not UserNotFound.
TEST_F(accountd_sessions, UnknownUserFailsTheForeignKey) {
    auto s = store->create_session("ghost", 1);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), Kind::StorageError);
    EXPECT_EQ(s.error().text(), "FOREIGN KEY constraint failed");
    EXPECT_TRUE(stored_tokens().empty());
}

TEST_F(accountd_sessions, ValidationReturnsTheSessionUnchanged) {
    auto s = store->create_session("u2", 1);
    ASSERT_TRUE(s.has_value());
    // Time passes so that a validation which extended the session or touched its times would be
    // noticed: expiry stays fixed from creation.
    clock.advance(100);
    auto v = store->validate_session(s->token);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->token, s->token);
    EXPECT_EQ(v->user_id, "u2");
    EXPECT_EQ(v->created_at, s->created_at);
    EXPECT_EQ(v->expires_at, s->expires_at);
}

TEST_F(accountd_sessions, UnknownAndUpperCaseTokensAreInvalid) {
    auto s = store->create_session("u1", 1);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(store->validate_session("0000").error().kind(), Kind::InvalidSession);
    std::string upper = s->token;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(store->validate_session(upper).error().kind(), Kind::InvalidSession);
    // The stored digest is no token either.
    EXPECT_EQ(store->validate_session(sha256_hex(s->token)).error().kind(), Kind::InvalidSession);
}

// A session is still valid when the current second equals expires_at, and expired only once the
// clock is past it. The first late validation answers SessionExpired and deletes the row, so the
// second finds nothing and answers InvalidSession.
TEST_F(accountd_sessions, ZeroDayLifetimeIsValidOnlyInItsSecond) {
    auto s = store->create_session("u1", 0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->expires_at, s->created_at);
    EXPECT_TRUE(store->validate_session(s->token).has_value());
    clock.advance(1);
    EXPECT_EQ(store->validate_session(s->token).error().kind(), Kind::SessionExpired);
    // The expired row went with that answer.
    EXPECT_EQ(store->validate_session(s->token).error().kind(), Kind::InvalidSession);
}

// With T as the start, old_one expires at T, boundary at T+86400 and fresh at T+172800. At T+86400
// only old_one lies strictly before the present, so one row goes; a second later boundary follows,
// while fresh has 86,399 seconds left.
TEST_F(accountd_sessions, CleanupBoundary) {
    auto old_one = store->create_session("u1", 0);
    clock.advance(86400);
    auto boundary = store->create_session("u1", 0);  // expires this very second
    auto fresh = store->create_session("u2", 1);
    ASSERT_TRUE(old_one && boundary && fresh);
    auto removed = store->cleanup_expired_sessions();
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(*store->cleanup_expired_sessions(), 0u);
    EXPECT_TRUE(store->validate_session(boundary->token).has_value());
    clock.advance(1);
    EXPECT_EQ(*store->cleanup_expired_sessions(), 1u);
    EXPECT_TRUE(store->validate_session(fresh->token).has_value());
}

// Deletion is idempotent: a session already gone and a user who never existed both count as
// success. Removing all of u1's sessions must leave u2's alone.
TEST_F(accountd_sessions, DeletingSessions) {
    auto a = store->create_session("u1", 1);
    auto b = store->create_session("u1", 1);
    auto c = store->create_session("u2", 1);
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(store->delete_session(a->token).has_value());
    EXPECT_TRUE(store->delete_session(a->token).has_value());  // no row: still success
    EXPECT_EQ(store->validate_session(a->token).error().kind(), Kind::InvalidSession);
    EXPECT_TRUE(store->delete_user_sessions("u1").has_value());
    EXPECT_TRUE(store->delete_user_sessions("ghost").has_value());
    EXPECT_EQ(store->validate_session(b->token).error().kind(), Kind::InvalidSession);
    EXPECT_TRUE(store->validate_session(c->token).has_value());
}

TEST_F(accountd_sessions, DeletingTheUserDeletesItsSessions) {
    auto s = store->create_session("u2", 1);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(store->delete_user("u2").has_value());
    EXPECT_EQ(store->validate_session(s->token).error().kind(), Kind::InvalidSession);
    EXPECT_TRUE(stored_tokens().empty());
}

TEST_F(accountd_sessions, PreferencesOneKeyAtATime) {
    // A key that was never set reads as null, just like a key whose stored value is null; the
    // caller can't tell them apart.
    EXPECT_EQ(*store->get_preference("u1", "theme"), json(nullptr));
    EXPECT_EQ(store->get_preference("ghost", "theme").error().kind(), Kind::UserNotFound);
    EXPECT_EQ(store->get_preference("ghost", "theme").error().text(), "ghost");

    clock.advance(3);
    // The call returns the whole preferences object after the change, not only the value that was
    // set.
    auto after_b = store->set_preference("u1", "b", json{{"x", 1}});
    ASSERT_TRUE(after_b.has_value());
    EXPECT_EQ(*after_b, (json{{"b", {{"x", 1}}}}));
    EXPECT_EQ(raw_preferences("u1"), R"({"b":{"x":1}})");
    auto after_a = store->set_preference("u1", "a", "dark");
    ASSERT_TRUE(after_a.has_value());
    // "a" was written second but stands first, because nlohmann::json keeps object keys sorted.
    // The stored text therefore doesn't depend on the order of writes.
    EXPECT_EQ(raw_preferences("u1"), R"({"a":"dark","b":{"x":1}})");
    EXPECT_EQ(*store->get_preference("u1", "a"), json("dark"));
    EXPECT_EQ(store->get_user_by_id("u1")->updated_at, clock.now());

    // Replacing a value, and null as a value.
    ASSERT_TRUE(store->set_preference("u1", "a", 5).has_value());
    ASSERT_TRUE(store->set_preference("u1", "n", nullptr).has_value());
    EXPECT_EQ(raw_preferences("u1"), R"({"a":5,"b":{"x":1},"n":null})");
    EXPECT_EQ(*store->get_preference("u1", "n"), json(nullptr));
    // Keys are compared exactly.
    EXPECT_EQ(*store->get_preference("u1", "A"), json(nullptr));
}

TEST_F(accountd_sessions, SetPreferenceForUnknownUserWritesNothing) {
    auto r = store->set_preference("ghost", "k", 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::UserNotFound);
    // The connection came back without an open transaction: a later write works.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(store->set_preference("u1", "k", i).has_value());
}

// Text that can't be parsed is treated as an empty object: reading gives null, and the next write
// replaces the broken text completely.
TEST_F(accountd_sessions, InvalidStoredPreferencesAreReplaced) {
    plant_preferences("u1", "{broken");
    EXPECT_EQ(*store->get_preference("u1", "k"), json(nullptr));
    auto r = store->set_preference("u1", "k", true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(raw_preferences("u1"), R"({"k":true})");
}

// Valid JSON that is not an object is kept: the call succeeds and returns the array without adding
// the key. The row is still written, as the lost space in "[1,2]" and the new updated_at show.
TEST_F(accountd_sessions, NonObjectPreferencesStayUnchanged) {
    plant_preferences("u1", "[1, 2]");
    clock.advance(9);
    auto r = store->set_preference("u1", "k", 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, json::parse("[1,2]"));
    EXPECT_EQ(raw_preferences("u1"), "[1,2]");
    EXPECT_EQ(store->get_user_by_id("u1")->updated_at, clock.now());
    EXPECT_EQ(*store->get_preference("u1", "0"), json(nullptr));
}

TEST_F(accountd_sessions, UnwritablePreferenceRollsBack) {
    ASSERT_TRUE(store->set_preference("u1", "ok", 1).has_value());
    std::int64_t before = store->get_user_by_id("u1")->updated_at;
    // Moves the clock so that an update of updated_at that escaped the rollback would show.
    clock.advance(50);
    // Building the json value succeeds; the invalid bytes are only noticed when it is turned into
    // text, hence the SerializationError.
    auto r = store->set_preference("u1", "bad", json("\xff\xfe"));  // not UTF-8
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::SerializationError);
    EXPECT_EQ(raw_preferences("u1"), R"({"ok":1})");
    EXPECT_EQ(store->get_user_by_id("u1")->updated_at, before);
}

TEST_F(accountd_sessions, ConcurrentPreferenceWritesLoseNothingSilently) {
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by copy, since the loop goes on changing it while the threads run.
        // Each thread sets its own key, so the number of stored keys equals the number of writes
        // that lasted.
        threads.emplace_back([&, i] {
            if (store->set_preference("u1", "k" + std::to_string(i), i)) ++succeeded;
        });
    }
    for (auto& t : threads) t.join();
    json stored = json::parse(raw_preferences("u1"));
    // Every write that reported success is there; a failed one reported its error.
    EXPECT_EQ(static_cast<int>(stored.size()), succeeded.load());
}

TEST_F(accountd_sessions, ManyWritersAtOnceAllSucceedAndLoseNothing) {
    // Each writer changes the same row as every other one, and adds rows of its own, on
    // whichever of the pool's connections it gets.
    constexpr int kWriters = 16;
    // 16 writers with 12 rounds each make 192 passes, the figure behind all the totals at the end.
    constexpr int kRounds = 12;
    // Waiting for one of the pool's connections is not what is tested here: on a slow
    // machine sixteen threads may queue for them longer than the tests' usual limit.
    StoreOptions options = testing::test_store_options(clock.clock());
    options.pool.checkout_timeout = std::chrono::seconds(120);
    // The store from SetUp is closed before the same file is opened again with the longer limit.
    store.reset();
    auto reopened = UserStore::open(dir.file("users.db"), testing::kTestKey, options);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    store = std::move(reopened).value();
    std::atomic<int> failures{0};
    std::mutex failure_mutex;
    std::string first_failure;
    // Called from many threads, so the lock guards the text. Only the first error is kept, as
    // later ones often just follow from it.
    auto failed = [&](const std::string& what, const UserError& error) {
        std::lock_guard lock(failure_mutex);
        if (failures++ == 0) first_failure = what + ": " + error.to_string();
    };
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // All start together, so that their writes overlap.
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                // Unique for each writer and round, for example "3-7", so keys, ids and user names
                // never clash and any failure comes from the overlap itself.
                const std::string tag = std::to_string(w) + "-" + std::to_string(r);
                if (auto set = store->set_preference("u1", "k" + tag, r); !set) {
                    failed("set_preference", set.error());
                }
                if (auto made =
                        store->create_user_with_password("id" + tag, "user" + tag, "h", "local");
                    !made) {
                    failed("create_user_with_password", made.error());
                }
                auto session = store->create_session("id" + tag, 1);
                if (!session) {
                    failed("create_session", session.error());
                    // Without a session there is nothing to delete. The rest of the round is
                    // skipped too, which is harmless to the result since the failure is already
                    // counted.
                    continue;
                }
                if (auto gone = store->delete_session(session->token); !gone) {
                    failed("delete_session", gone.error());
                }
                // These sessions of u2 are the only ones left standing, one for each round, while
                // the others are deleted right after creation.
                if (auto kept = store->create_session("u2", 1); !kept) {
                    failed("create_session", kept.error());
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;

    json stored = json::parse(raw_preferences("u1"));
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kWriters * kRounds));
    for (int w = 0; w < kWriters; ++w) {
        for (int r = 0; r < kRounds; ++r) {
            // The default of -1 is never a round number, so a lost key fails the comparison
            // instead of passing as round 0.
            EXPECT_EQ(stored.value("k" + std::to_string(w) + "-" + std::to_string(r), -1), r);
        }
    }
    // The two users from SetUp plus 192 new ones make 194. A failed count turns into 0 and so
    // fails the check as well.
    EXPECT_EQ(store->user_count().value_or(0), 2u + kWriters * kRounds);
    EXPECT_EQ(stored_tokens().size(), static_cast<std::size_t>(kWriters * kRounds));
}

}  // namespace
}  // namespace accountd
