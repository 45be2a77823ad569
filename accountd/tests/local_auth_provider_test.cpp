/*
 * Exercises password hashing, the account operations of LocalAuthProvider and the BlockingPool it
 * is given. The hashing tests call the static functions directly, and raw_phc supplies strings
 * encoded by libargon2 itself, so verification is also held against output that hash_password did
 * not write. The provider tests share a fixture joining a store, a pool and a provider with a
 * cheap hash cost. They put accounts in through the provider or straight into the store, then
 * drive each coroutine to its end with run_sync. The pool tests build their own pools and look at
 * threads, exceptions and shutdown.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/auth_provider.hpp"
#include "auth/local_auth_provider.hpp"
#include "auth/phc_string.hpp"
#include "blocking_pool.hpp"
#include "test_support.hpp"
#include "user_store.hpp"

namespace accountd {
namespace {

using testing::run_sync;
using testing::TempDir;
using Kind = UserError::Kind;

// A PHC string written by libargon2 directly, with the given cost.
std::string raw_phc(const std::string& password, std::uint32_t t, std::uint32_t m, std::uint32_t p,
                    argon2_type type = Argon2_id, std::size_t hash_len = 32) {
    // A fixed salt makes the string repeatable: the same password and cost give the same text on
    // each run.
    const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // argon2_encodedlen counts the terminating NUL, so the buffer can be returned as a C string
    // below.
    std::vector<char> out(
        argon2_encodedlen(t, m, p, 16, static_cast<std::uint32_t>(hash_len), type));
    // The null pointer declines the raw hash bytes; the encoded string is the one output wanted.
    int rc = argon2_hash(t, m, p, password.data(), password.size(), salt, 16, nullptr, hash_len,
                         out.data(), out.size(), type, ARGON2_VERSION_13);
    // EXPECT, because ASSERT needs a function returning void. The vector starts zeroed, so a cost
    // libargon2 refuses gives an empty string as well as this failure.
    EXPECT_EQ(rc, ARGON2_OK);
    return out.data();
}

TEST(accountd_password_hash, DefaultCostGivesA97CharacterArgon2idString) {
    auto hash = LocalAuthProvider::hash_password("correct horse");
    ASSERT_TRUE(hash.has_value()) << hash.error().to_string();
    // The prefix checked below has 31 characters; adding 22 for the salt, 1 for the dollar sign
    // and 43 for the hash gives 97.
    EXPECT_EQ(hash->size(), 97u);
    // rfind with position 0 can match at the very start alone, which makes it a starts-with test.
    EXPECT_EQ(hash->rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << *hash;
    auto phc = auth::parse_phc_string(*hash);
    ASSERT_TRUE(phc.has_value());
    // Base64 without padding carries 6 bits a character: a 16-byte salt takes 22 characters and a
    // 32-byte hash takes 43.
    EXPECT_EQ(phc->salt.size(), 22u);
    EXPECT_EQ(phc->hash.size(), 43u);
    EXPECT_EQ(LocalAuthProvider::verify_password("correct horse", *hash).value(), true);
    // One letter differs in case, so the comparison must not fold case. A result holding an error
    // would make value() fail instead of passing as false.
    EXPECT_EQ(LocalAuthProvider::verify_password("correct horsE", *hash).value(), false);
}

TEST(accountd_password_hash, SaltsDiffer) {
    auto a = LocalAuthProvider::hash_password("same", testing::test_argon2());
    auto b = LocalAuthProvider::hash_password("same", testing::test_argon2());
    ASSERT_TRUE(a && b);
    // Equal strings would mean a reused salt and would reveal that two accounts share a password.
    // Both still verify because the salt is read back from the string.
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(LocalAuthProvider::verify_password("same", *a).value());
    EXPECT_TRUE(LocalAuthProvider::verify_password("same", *b).value());
}

TEST(accountd_password_hash, VerificationUsesTheCostRecordedInTheString) {
    // The rows vary passes, memory, lanes, variant and output length. Each keeps memory at 8 KiB
    // per lane or more, the least Argon2 accepts: 4 lanes need 32, and that row has 128.
    struct Case {
        std::uint32_t t, m, p;
        argon2_type type;
        std::size_t hash_len;
    } cases[] = {
        {1, 64, 1, Argon2_id, 32}, {3, 256, 2, Argon2_id, 32}, {2, 128, 4, Argon2_id, 16},
        {1, 64, 1, Argon2_i, 32},  {1, 64, 1, Argon2_d, 64},
    };
    for (const Case& c : cases) {
        // verify_password takes no cost argument, so a row can match only if all its settings are
        // taken from this string.
        std::string stored = raw_phc("pw-123456", c.t, c.m, c.p, c.type, c.hash_len);
        EXPECT_TRUE(LocalAuthProvider::verify_password("pw-123456", stored).value()) << stored;
        // The near miss guards against a verifier that accepts whatever it can parse.
        EXPECT_FALSE(LocalAuthProvider::verify_password("pw-123457", stored).value()) << stored;
    }
}

TEST(accountd_password_hash, UnreadableAndUnsupportedStrings) {
    struct Case {
        const char* stored;
        // True when verification must return an error, false when it must succeed with the answer
        // "no match".
        bool parse_error;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"$", true},
        {"$ARGON2ID$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g", true},
        {"$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFza!GhhcNo", true},
        {"$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g$extra", true},
        // Readable PHC strings the hashing component refuses: a mismatch, not an error.
        {"$scrypt$ln=4,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2g", false},
        {"$argon2id$v=19$m=1,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g", false},
        {"$argon2id$v=99$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g", false},
    };
    // The last two rows parse but cannot be computed: m=1 is below Argon2's minimum memory, and 99
    // is not an Argon2 version.
    for (const Case& c : cases) {
        auto r = LocalAuthProvider::verify_password("password", c.stored);
        if (c.parse_error) {
            ASSERT_FALSE(r.has_value()) << c.stored;
            EXPECT_EQ(r.error().kind(), Kind::AuthProviderError);
            // Only the prefix is fixed here; the parser's own description after it may vary.
            EXPECT_EQ(r.error().text().rfind("Invalid password hash: ", 0), 0u) << r.error().text();
        } else {
            ASSERT_TRUE(r.has_value()) << c.stored;
            EXPECT_FALSE(*r) << c.stored;
        }
    }
}

// Each test gets a fresh fixture. Members are destroyed in reverse order, so the directory goes
// last, after the pointer to the store opened in it.
class accountd_local_auth : public ::testing::Test {
  protected:
    void SetUp() override {
        // The store must be open before the provider is built, since the provider receives the
        // pointer at construction.
        store = testing::open_test_store(dir);
        provider = std::make_shared<LocalAuthProvider>(store, blocking, testing::test_argon2());
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        // An awaitable can be moved but not copied, and it does nothing until it is driven here.
        return run_sync(std::move(task));
    }

    // Registers through the provider, with no profile fields; the new account's id.
    zorvan::Result<std::string, UserError> registered(std::string username, std::string password) {
        auto made = run(provider->register_user(std::move(username), std::move(password), {}));
        // The error is passed on whole, so a test can still check its kind, text and code.
        if (!made) return zorvan::unexpected(std::move(made).error());
        return std::move(made->id);
    }

    TempDir dir;
    std::shared_ptr<UserStore> store;
    std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>(2);
    std::shared_ptr<LocalAuthProvider> provider;
};

TEST_F(accountd_local_auth, RegisterThenAuthenticate) {
    auto id = registered("alice", "secret1");
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens. Index 14 follows 8 digits, a
    // hyphen, 4 digits and a hyphen, which makes it the first digit of the third group.
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');  // UUID version 4
    auto user = store->get_user_by_id(*id);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->auth_provider, "local");
    // No language was passed to the registration, so this is the default.
    EXPECT_EQ(user->language, "en");
    auto stored = store->get_user_credentials("alice");
    ASSERT_TRUE(stored->password_hash.has_value());
    // This is the fixture's cheap cost, not the default of 19456 KiB, so the constructor's
    // parameters did reach the hashing.
    EXPECT_EQ(stored->password_hash->rfind("$argon2id$v=19$m=64,t=1,p=1$", 0), 0u);

    auto logged_in = run(provider->authenticate("alice", "secret1"));
    ASSERT_TRUE(logged_in.has_value());
    // Authentication answers with the account id, not the username.
    EXPECT_EQ(*logged_in, *id);
}

TEST_F(accountd_local_auth, PasswordLengthIsCountedInBytes) {
    auto short_one = registered("a", "12345");
    ASSERT_FALSE(short_one.has_value());
    EXPECT_EQ(short_one.error().to_string(),
              "Invalid input: Password must be at least 6 characters");
    EXPECT_EQ(short_one.error().code(), -32009);
    // The length is refused before anything is stored.
    EXPECT_EQ(*store->user_count(), 0u);
    EXPECT_TRUE(registered("b", "123456").has_value());
    // Three letters of two UTF-8 bytes each reach the minimum of 6; a count of characters would
    // see 3 and refuse.
    EXPECT_TRUE(registered("c", "ééé").has_value());  // 6 bytes
}

TEST_F(accountd_local_auth, TakenUsername) {
    ASSERT_TRUE(registered("alice", "secret1").has_value());
    // A different password shows that the name alone causes the refusal.
    auto again = registered("alice", "secret2");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), Kind::UsernameExists);
    EXPECT_EQ(again.error().text(), "alice");
    EXPECT_EQ(*store->user_count(), 1u);
}

TEST_F(accountd_local_auth, FailedLoginsLookAlikeAndCostAlike) {
    ASSERT_TRUE(registered("alice", "secret1").has_value());
    ASSERT_TRUE(
        store->upsert_external_user("ext", std::nullopt, std::nullopt, "e1", "ldap").has_value());
    // An unknown name, a wrong password and an account without a local hash must be
    // indistinguishable, in the error kind and in the work done.
    for (auto [name, password] : {std::pair{"nobody", "secret1"}, std::pair{"alice", "wrong!!"},
                                  std::pair{"ext", "secret1"}}) {
        // Read afresh each round, so the check below measures this one login.
        std::uint64_t before = provider->password_checks();
        auto r = run(provider->authenticate(name, password));
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().kind(), Kind::InvalidCredentials) << name;
        // Each costs one password hash computation, known user or not.
        EXPECT_EQ(provider->password_checks(), before + 1) << name;
    }
    // Repeated unknown users keep paying (the decoy is computed once, then verified).
    std::uint64_t before = provider->password_checks();
    EXPECT_FALSE(run(provider->authenticate("nobody2", "x")).has_value());
    EXPECT_EQ(provider->password_checks(), before + 1);
}

TEST_F(accountd_local_auth, CorruptStoredHashIsAnAuthProviderError) {
    // Written straight to the store, because registration would produce a readable hash. The fault
    // lies in the stored data, so it must not be reported as a wrong password.
    ASSERT_TRUE(store->create_user_with_password("u1", "alice", "", "local").has_value());
    auto r = run(provider->authenticate("alice", "secret1"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::AuthProviderError);
    EXPECT_EQ(r.error().text().rfind("Invalid password hash: ", 0), 0u);
}

TEST_F(accountd_local_auth, HashesWrittenWithOtherCostsAuthenticate) {
    // Cost 3, 128, 2 differs from the fixture's 1, 64, 1; changing the configured cost must not
    // lock out existing accounts.
    ASSERT_TRUE(
        store->create_user_with_password("u1", "old", raw_phc("oldpass", 3, 128, 2), "local")
            .has_value());
    auto r = run(provider->authenticate("old", "oldpass"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "u1");
}

TEST_F(accountd_local_auth, ChangeCredential) {
    auto id = registered("alice", "secret1");
    ASSERT_TRUE(id.has_value());

    // The current password is checked before the new one's length.
    auto wrong = run(provider->change_credential(*id, "nope!!", "abc"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), Kind::InvalidCredentials);

    // With the right current password the length check is reached, and 3 bytes are too few.
    auto too_short = run(provider->change_credential(*id, "secret1", "abc"));
    ASSERT_FALSE(too_short.has_value());
    EXPECT_EQ(too_short.error().kind(), Kind::InvalidInput);

    // The first argument is an account id, not a username, and the error names the id that was not
    // found.
    auto unknown = run(provider->change_credential("ghost", "secret1", "secret2"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind(), Kind::UserNotFound);
    EXPECT_EQ(unknown.error().text(), "ghost");

    // Opened before the change, so its survival can be checked afterwards.
    auto session = store->create_session(*id, 1);
    ASSERT_TRUE(run(provider->change_credential(*id, "secret1", "secret2")).has_value());
    EXPECT_EQ(run(provider->authenticate("alice", "secret1")).error().kind(),
              Kind::InvalidCredentials);
    EXPECT_TRUE(run(provider->authenticate("alice", "secret2")).has_value());
    // Sessions stay.
    EXPECT_TRUE(store->validate_session(session->token).has_value());
}

TEST_F(accountd_local_auth, ChangeCredentialForAccountWithoutHash) {
    ASSERT_TRUE(
        store->upsert_external_user("ext", std::nullopt, std::nullopt, "e1", "ldap").has_value());
    auto id = store->get_user_by_username("ext")->id;
    // The new password is long enough, so the refusal comes from having no current hash to match.
    auto r = run(provider->change_credential(id, "x", "secret2"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::InvalidCredentials);
}

TEST_F(accountd_local_auth, NameSupportAndImport) {
    EXPECT_EQ(provider->provider_name(), "local");
    EXPECT_TRUE(provider->supports_registration());
    auto imported = run(provider->import_users());
    // Importing is a success with an empty list here, not an error.
    ASSERT_TRUE(imported.has_value());
    EXPECT_TRUE(imported->empty());
}

TEST_F(accountd_local_auth, FactoryFallsBackToLocal) {
    // Another spelling, another provider's name and an empty name all end in the local provider
    // instead of a null pointer.
    for (const char* name : {"local", "Local", "ldap", ""}) {
        AuthConfig config;
        config.provider = name;
        auto p = create_auth_provider(config, store, blocking);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->provider_name(), "local");
    }
    AuthConfig cheap;
    cheap.argon2_memory_kib = 64;
    cheap.argon2_passes = 1;
    // The factory returns the general provider type; the cast reaches params(), which shows that
    // the configured cost was carried over.
    auto p =
        std::dynamic_pointer_cast<LocalAuthProvider>(create_auth_provider(cheap, store, blocking));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->params().memory_kib, 64u);
    EXPECT_EQ(p->params().passes, 1u);
}

TEST(accountd_blocking_pool, WorkRunsOffTheCallingThreadAndResumesOnIt) {
    BlockingPool pool(2);
    std::thread::id io_thread = std::this_thread::get_id();
    std::thread::id work_thread;
    std::thread::id resumed_thread;
    bool in_pool = false;
    testing::run_awaitable([&]() -> boost::asio::awaitable<void> {
        // co_await resumes after the work has finished, so the variables it wrote can be read
        // afterwards without a lock.
        co_await pool.run([&] {
            work_thread = std::this_thread::get_id();
            in_pool = pool.running_in_this_thread();
        });
        resumed_thread = std::this_thread::get_id();
    });
    EXPECT_NE(work_thread, io_thread);
    EXPECT_TRUE(in_pool);
    EXPECT_EQ(resumed_thread, io_thread);
    EXPECT_FALSE(pool.running_in_this_thread());
}

TEST(accountd_blocking_pool, ExceptionsReachTheAwaitingTask) {
    BlockingPool pool(1);
    bool caught = false;
    testing::run_awaitable([&]() -> boost::asio::awaitable<void> {
        try {
            // The throw happens on a pool thread and must be rethrown at this co_await, where the
            // handler can catch it.
            co_await pool.run([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "boom";
        }
    });
    EXPECT_TRUE(caught);
    // The pool has a single thread, so this result also shows that the earlier exception did not
    // end it.
    int value = testing::run_sync(pool.call([] { return 41 + 1; }));
    EXPECT_EQ(value, 42);
}

TEST(accountd_blocking_pool, AfterShutdownWorkRunsInline) {
    BlockingPool pool(1);
    pool.shutdown();
    // A call made after shutdown must still complete with its value instead of leaving the caller
    // waiting.
    int value = testing::run_sync(pool.call([] { return 7; }));
    EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace accountd
