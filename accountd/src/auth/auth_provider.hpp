#pragma once
// The seam between the service and the way credentials are checked. Operations that
// touch the store or hash passwords are asynchronous; their blocking work runs on the
// service's blocking pool.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "types.hpp"
#include "zorvan/common/result.hpp"

namespace accountd {

class BlockingPool;
class UserStore;

template <typename T>
using AuthResult = boost::asio::awaitable<zorvan::Result<T, UserError>>;

class AuthProvider {
  public:
    virtual ~AuthProvider() = default;

    // The account id for a user name and password.
    virtual AuthResult<std::string> authenticate(std::string username, std::string password) = 0;
    // Creates an account with the details and its first session, all or nothing.
    // (`register` is a reserved word in C++.)
    virtual AuthResult<RegisteredAccount> register_user(std::string username, std::string password,
                                                        NewAccountDetails details) = 0;
    virtual AuthResult<void> change_credential(std::string user_id, std::string current_password,
                                               std::string new_password) = 0;
    virtual std::string_view provider_name() const = 0;
    virtual bool supports_registration() const = 0;
    // The provider's users; by default none.
    virtual AuthResult<std::vector<ImportedUser>> import_users();
};

// The provider named by the configuration; an unknown name falls back to the local one.
std::shared_ptr<AuthProvider> create_auth_provider(const AuthConfig& config,
                                                   std::shared_ptr<UserStore> store,
                                                   std::shared_ptr<BlockingPool> blocking);

}  // namespace accountd
