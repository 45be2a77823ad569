#pragma once
// accountd's policy over the capability service client: which capability a user
// receives, how the user behind a token is found, and which right another service needs.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clock.hpp"
#include "error.hpp"
#include "zorvan/capability_service_client/client.hpp"
#include "zorvan/capability_service_client/config.hpp"
#include "zorvan/capability_service_client/types.hpp"
#include "zorvan/common/result.hpp"

namespace accountd::capability {

namespace service = zorvan::capability_service_client;

template <typename T>
using CapabilityResult = boost::asio::awaitable<zorvan::Result<T, UserError>>;

// A freshly minted user capability.
struct UserCapability {
    std::string token;
    std::int64_t expires_at = 0;
};

inline constexpr std::int64_t kUserCapabilitySeconds = 3600;
inline constexpr const char* kServicePattern = "user-manager://*";
inline constexpr const char* kServiceId = "accountd";

// "user://<id>/*": everything that belongs to one user.
std::string user_pattern(const std::string& user_id);

// The request that mints a user capability at time now.
service::CreateRequest user_capability_request(const std::string& admin_token,
                                               const std::string& user_id, std::int64_t now);

// Adjusts the client configuration before connecting (tests shorten its waits).
using ConfigureClient = std::function<void(service::ClientConfig&)>;

class CapabilityClient {
  public:
    CapabilityClient(service::CapabilityClient client, std::string admin_token,
                     Clock clock = system_clock_seconds);

    // Connects the client as service "accountd" with the admin token as its service token,
    // on the calling task's executor, which must outlive the wrapper. No default arguments:
    // GCC 12 destroys a default-argument temporary of an awaited call twice.
    static CapabilityResult<std::shared_ptr<CapabilityClient>> connect(std::string service_url,
                                                                       std::string admin_token,
                                                                       ConfigureClient configure,
                                                                       Clock clock);

    // The token must grant ServiceInvoke on "user-manager://*".
    CapabilityResult<void> validate_service_call(std::string token) const;
    // A service's own capability: it passes validate_service_call and is not one that was
    // minted for a user (whose resource pattern is "user://..."), since user capabilities
    // carry ServiceInvoke too.
    CapabilityResult<void> validate_service_capability(std::string token) const;
    CapabilityResult<UserCapability> create_user_capability(std::string user_id) const;
    // The user the token was issued to, when it is active, unexpired and grants a right
    // on that user's own resources.
    CapabilityResult<std::string> validate_and_get_user_id(std::string token) const;

    const service::CapabilityClient& client() const { return client_; }

  private:
    service::CapabilityClient client_;
    std::string admin_token_;
    Clock clock_;
};

}  // namespace accountd::capability
