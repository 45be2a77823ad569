/*
 * Checks, creates and changes password accounts by joining libargon2 to the user store. Each
 * asynchronous operation runs its blocking twin on the pool, waits for it and then wipes its own
 * password copies. The blocking twins go through store_ for credentials and through hash_password
 * and verify_password for the Argon2 work. Several pool threads can be in them at once, so the
 * check counter is atomic and the decoy hash is written under decoy_once_. A wrong password ends
 * as invalid_credentials, while a stored string that does not parse stays an auth_provider error.
 */
#include "auth/local_auth_provider.hpp"

#include <argon2.h>

#include <array>
#include <vector>

#include "auth/phc_string.hpp"
#include "blocking_pool.hpp"
#include "crypto.hpp"
#include "user_store.hpp"

namespace accountd {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

UserError short_password() {
    return UserError::invalid_input("Password must be at least 6 characters");
}

}  // namespace

LocalAuthProvider::LocalAuthProvider(std::shared_ptr<UserStore> store,
                                     std::shared_ptr<BlockingPool> blocking, Argon2Params params)
    : store_(std::move(store)), blocking_(std::move(blocking)), params_(params) {}

// Each call draws a new salt, so hashing one password twice gives two different strings. A check
// therefore has to go through verify_password and cannot compare strings.
zorvan::Result<std::string, UserError> LocalAuthProvider::hash_password(
    std::string_view password, const Argon2Params& params) {
    std::array<std::uint8_t, kSaltBytes> salt{};
    if (!fill_random(salt)) {
        return zorvan::unexpected(
            UserError::auth_provider("Failed to hash password: random generator unavailable"));
    }
    // The length includes the closing null byte. Both libargon2 calls take passes before memory,
    // the reverse of the field order in Argon2Params.
    std::size_t length = argon2_encodedlen(params.passes, params.memory_kib, params.lanes,
                                           kSaltBytes, kHashBytes, Argon2_id);
    std::vector<char> encoded(length);
    int rc = argon2id_hash_encoded(params.passes, params.memory_kib, params.lanes, password.data(),
                                   password.size(), salt.data(), salt.size(), kHashBytes,
                                   encoded.data(), encoded.size());
    if (rc != ARGON2_OK) {
        return zorvan::unexpected(UserError::auth_provider(
            std::string("Failed to hash password: ") + argon2_error_message(rc)));
    }
    // Built from the C string, so the result stops at the null byte and does not carry it along.
    return std::string(encoded.data());
}

// An error means the stored string could not be parsed. False covers a wrong password, an
// algorithm not listed below and a failure inside libargon2, so callers treat those three alike.
zorvan::Result<bool, UserError> LocalAuthProvider::verify_password(std::string_view password,
                                                                   std::string_view stored) {
    auto phc = auth::parse_phc_string(stored);
    if (!phc) {
        return zorvan::unexpected(
            UserError::auth_provider("Invalid password hash: " + phc.error()));
    }
    // libargon2 wants the variant as an argument besides the string, so it is chosen from the
    // parsed identifier: "$argon2i$..." selects Argon2_i.
    argon2_type type;
    if (phc->algorithm == "argon2id") {
        type = Argon2_id;
    } else if (phc->algorithm == "argon2i") {
        type = Argon2_i;
    } else if (phc->algorithm == "argon2d") {
        type = Argon2_d;
    } else {
        return false;  // an algorithm the hashing component does not offer
    }
    // libargon2 recomputes with the version, cost and salt recorded in the string and
    // compares in constant time; any failure there counts as a mismatch.
    std::string encoded(stored);
    // The copy above is needed because argon2_verify reads up to a null byte, which a string_view
    // does not promise.
    return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

// The first call creates the decoy and later calls verify against it, so either way one Argon2
// computation at the cost in params_ is spent. Callers that arrive during the first call wait in
// call_once and can then read decoy_hash_ without a lock.
void LocalAuthProvider::decoy_check(std::string_view password) {
    ++password_checks_;
    bool computed = false;
    std::call_once(decoy_once_, [&] {
        // Hashing once costs what one verification costs; it also yields the decoy.
        std::array<std::uint8_t, 16> bytes{};
        (void)fill_random(bytes);
        auto hashed = hash_password(to_hex(bytes), params_);
        decoy_hash_ = hashed ? *hashed : std::string();
        computed = true;
    });
    // The flag is local, so it is true just for the call that did the hashing and has already paid
    // its share. The verdict is dropped because only the time spent matters.
    if (!computed && !decoy_hash_.empty()) (void)verify_password(password, decoy_hash_);
}

zorvan::Result<std::string, UserError> LocalAuthProvider::authenticate_blocking(
    std::string_view username, std::string_view password) {
    auto credentials = store_->get_user_credentials(username);
    if (!credentials) {
        // Other kinds of store error return at once, without hash work.
        if (credentials.error().kind() == UserError::Kind::InvalidCredentials) {
            decoy_check(password);
        }
        return zorvan::unexpected(std::move(credentials).error());
    }
    // An account with no password hash gets the same error and the same hash work as a wrong
    // password.
    if (!credentials->password_hash) {
        decoy_check(password);
        return zorvan::unexpected(UserError::invalid_credentials());
    }
    ++password_checks_;
    auto matches = verify_password(password, *credentials->password_hash);
    if (!matches) return zorvan::unexpected(std::move(matches).error());
    if (!*matches) return zorvan::unexpected(UserError::invalid_credentials());
    return std::move(credentials->id);
}

zorvan::Result<RegisteredAccount, UserError> LocalAuthProvider::register_blocking(
    std::string_view username, std::string_view password, const NewAccountDetails& details) {
    // Tested before the costly hash. The limit counts bytes: 5 are refused, 6 are accepted.
    if (password.size() < kMinPasswordBytes) return zorvan::unexpected(short_password());
    std::string id = new_uuid_v4();
    auto hash = hash_password(password, params_);
    if (!hash) return zorvan::unexpected(std::move(hash).error());
    // The store gets the finished hash, not the password. The id is moved into the result only
    // after this call has used it.
    auto session = store_->create_account(id, username, *hash, "local", details);
    if (!session) return zorvan::unexpected(std::move(session).error());
    return RegisteredAccount{std::move(id), std::move(session).value()};
}

// The current password is proven before the new one is looked at, so a caller with a wrong current
// password gets invalid_credentials even when the new one is too short. The stored hash is
// replaced only after every step has succeeded.
zorvan::Result<void, UserError> LocalAuthProvider::change_credential_blocking(
    std::string_view user_id, std::string_view current_password, std::string_view new_password) {
    auto credentials = store_->get_user_credentials_by_id(user_id);
    if (!credentials) return zorvan::unexpected(std::move(credentials).error());
    if (!credentials->password_hash) return zorvan::unexpected(UserError::invalid_credentials());
    ++password_checks_;
    auto matches = verify_password(current_password, *credentials->password_hash);
    if (!matches) return zorvan::unexpected(std::move(matches).error());
    if (!*matches) return zorvan::unexpected(UserError::invalid_credentials());
    if (new_password.size() < kMinPasswordBytes) return zorvan::unexpected(short_password());
    auto hash = hash_password(new_password, params_);
    if (!hash) return zorvan::unexpected(std::move(hash).error());
    return store_->update_password_hash(user_id, *hash);
}

AuthResult<std::string> LocalAuthProvider::authenticate(std::string username,
                                                        std::string password) {
    // The lambda may capture by reference because the parameters live in this coroutine's frame,
    // which stays suspended until the job is done. Wiping has to wait for the same moment, since
    // the job reads the password in place.
    auto result =
        co_await blocking_->call([&] { return authenticate_blocking(username, password); });
    wipe(password);
    co_return result;
}

AuthResult<RegisteredAccount> LocalAuthProvider::register_user(std::string username,
                                                               std::string password,
                                                               NewAccountDetails details) {
    auto result =
        co_await blocking_->call([&] { return register_blocking(username, password, details); });
    wipe(password);
    co_return result;
}

AuthResult<void> LocalAuthProvider::change_credential(std::string user_id,
                                                      std::string current_password,
                                                      std::string new_password) {
    auto result = co_await blocking_->call(
        [&] { return change_credential_blocking(user_id, current_password, new_password); });
    // Both passwords were taken by value, so these wipes clear this coroutine's copies and not the
    // caller's.
    wipe(current_password);
    wipe(new_password);
    co_return result;
}

}  // namespace accountd
