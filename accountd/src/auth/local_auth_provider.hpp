#pragma once
// Password accounts kept in the user store, with Argon2id hashes in PHC string form.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/auth_provider.hpp"
#include "config.hpp"

namespace accountd {

// The cost of newly written hashes. Verification always uses the cost recorded in the
// stored string, so hashes written with other costs stay verifiable.
struct Argon2Params {
    std::uint32_t memory_kib = kDefaultArgon2MemoryKib;
    std::uint32_t passes = kDefaultArgon2Passes;
    std::uint32_t lanes = kDefaultArgon2Lanes;
};

inline constexpr std::size_t kMinPasswordBytes = 6;

class LocalAuthProvider final : public AuthProvider {
  public:
    LocalAuthProvider(std::shared_ptr<UserStore> store, std::shared_ptr<BlockingPool> blocking,
                      Argon2Params params = {});

    AuthResult<std::string> authenticate(std::string username, std::string password) override;
    AuthResult<RegisteredAccount> register_user(std::string username, std::string password,
                                                NewAccountDetails details) override;
    AuthResult<void> change_credential(std::string user_id, std::string current_password,
                                       std::string new_password) override;
    std::string_view provider_name() const override { return "local"; }
    bool supports_registration() const override { return true; }

    // The same operations, blocking the calling thread; the asynchronous ones run these
    // on the blocking pool.
    zorvan::Result<std::string, UserError> authenticate_blocking(std::string_view username,
                                                                 std::string_view password);
    zorvan::Result<RegisteredAccount, UserError> register_blocking(
        std::string_view username, std::string_view password, const NewAccountDetails& details);
    zorvan::Result<void, UserError> change_credential_blocking(std::string_view user_id,
                                                               std::string_view current_password,
                                                               std::string_view new_password);

    // A PHC string of Argon2id (version 0x13, 16-byte salt, 32-byte hash).
    static zorvan::Result<std::string, UserError> hash_password(std::string_view password,
                                                                const Argon2Params& params = {});
    // Whether the password matches the stored PHC string; an unreadable string is an error.
    static zorvan::Result<bool, UserError> verify_password(std::string_view password,
                                                           std::string_view stored);

    const Argon2Params& params() const { return params_; }
    // How many password checks have been computed, the decoy ones for unknown users
    // included.
    std::uint64_t password_checks() const { return password_checks_.load(); }

  private:
    // Spends the hash work of a real check when there is no stored hash to check against,
    // so that an unknown user name costs as much as a wrong password.
    void decoy_check(std::string_view password);

    std::shared_ptr<UserStore> store_;
    std::shared_ptr<BlockingPool> blocking_;
    Argon2Params params_;
    std::once_flag decoy_once_;
    std::string decoy_hash_;
    std::atomic<std::uint64_t> password_checks_{0};
};

}  // namespace accountd
