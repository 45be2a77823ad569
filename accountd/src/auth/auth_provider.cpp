/*
 * Builds the provider that checks credentials, which is a LocalAuthProvider whatever name is
 * configured, and gives providers without users to import an empty default list.
 */
#include "auth/auth_provider.hpp"

#include "auth/local_auth_provider.hpp"
#include "zorvan/common/logging.hpp"

namespace accountd {

AuthResult<std::vector<ImportedUser>> AuthProvider::import_users() {
    co_return std::vector<ImportedUser>{};
}

std::shared_ptr<AuthProvider> create_auth_provider(const AuthConfig& config,
                                                   std::shared_ptr<UserStore> store,
                                                   std::shared_ptr<BlockingPool> blocking) {
    if (config.provider != "local") {
        zorvan::log::get("accountd::auth")
            ->warn("Unknown auth provider '{}', falling back to local", config.provider);
    }
    // Memory comes first in this aggregate, then passes, then lanes; all three are 32-bit, so a
    // swap would compile.
    Argon2Params params{config.argon2_memory_kib, config.argon2_passes, config.argon2_lanes};
    return std::make_shared<LocalAuthProvider>(std::move(store), std::move(blocking), params);
}

}  // namespace accountd
