#pragma once
// accountd's policy over the capability service client: which capability a user
// receives, how the user behind a token is found, and which right another service needs.

#include <cstdint>
#include <memory>
#include <string>

#include "capability/capability_service_client.hpp"
#include "clock.hpp"
#include "error.hpp"

namespace accountd::capability {

template <typename T>
using CapabilityResult = boost::asio::awaitable<zorvan::Result<T, UserError>>;

// A freshly minted user capability.
struct UserCapability {
    std::string token;
    std::int64_t expires_at = 0;
};

inline constexpr std::int64_t kUserCapabilitySeconds = 3600;
inline constexpr const char* kServicePattern = "user-manager://*";

// "user://<id>/*": everything that belongs to one user.
std::string user_pattern(const std::string& user_id);

// The request that mints a user capability at time now.
CreateRequest user_capability_request(const std::string& admin_token, const std::string& user_id,
                                      std::int64_t now);

class CapabilityClient {
  public:
    CapabilityClient(std::shared_ptr<CapabilityServiceClient> client, std::string admin_token,
                     Clock clock = system_clock_seconds);

    // Connects the client as service "accountd" with the admin token as its service token.
    static CapabilityResult<std::shared_ptr<CapabilityClient>> connect(std::string service_url,
                                                                       std::string admin_token,
                                                                       Connector connector);

    // The token must grant ServiceInvoke on "user-manager://*".
    CapabilityResult<void> validate_service_call(std::string token);
    CapabilityResult<UserCapability> create_user_capability(std::string user_id);
    // The user the token was issued to, when it is active, unexpired and grants a right
    // on that user's own resources.
    CapabilityResult<std::string> validate_and_get_user_id(std::string token);

  private:
    std::shared_ptr<CapabilityServiceClient> client_;
    std::string admin_token_;
    Clock clock_;
};

}  // namespace accountd::capability
