#pragma once
// What accountd needs of the capability service client library: the three service calls
// and the records they carry. The library's client is bound to this interface at start-up;
// tests put a double in its place.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan/common/result.hpp"

namespace accountd::capability {

// A capability right, in the capability service's fixed order.
enum class Right {
    Read,
    Write,
    Execute,
    Delete,
    ProcessCreate,
    ProcessKill,
    ServiceInvoke,
    ServiceDelegate,
    SystemAdmin,
    CapabilityManage,
    AuditAccess,
};

// Whether a right carries a resource pattern.
bool carries_pattern(Right right);

struct Permission {
    Right right;
    std::string resource_pattern;  // empty for the rights that carry none

    friend bool operator==(const Permission&, const Permission&) = default;
};

// The service's record of a token (result of "get_capability_info").
struct CapabilityInfo {
    std::string token_id;
    std::vector<Permission> rights;
    std::int64_t expires_at = 0;
    bool is_active = false;
    std::string issued_by;
    std::string issued_to;
    std::uint8_t delegation_depth = 0;
    std::string resource_pattern;
    std::uint64_t usage_count = 0;
    std::optional<std::uint64_t> usage_limit;
};

struct TimeRestriction {
    std::optional<std::uint8_t> day_of_week;
    std::uint8_t start_hour = 0;
    std::uint8_t end_hour = 0;
    std::string timezone;
};

struct CapabilityScope {
    std::uint64_t max_duration = 0;
    std::optional<std::uint32_t> operation_limit;
    std::optional<std::uint64_t> bandwidth_limit;
    std::uint8_t max_delegation_depth = 0;
    std::vector<std::string> ip_restrictions;
    std::vector<TimeRestriction> time_restrictions;
};

// Params of "create_capability".
struct CreateRequest {
    std::string admin_capability;
    std::vector<Permission> rights;
    std::string resource_pattern;
    CapabilityScope scope;
    std::int64_t expires_at = 0;
    std::string issued_to;
};

// The members of the "create_capability" result that accountd uses.
struct CreateResponse {
    std::string token;
    std::int64_t expires_at = 0;
};

// A failure of the client library, carried as its display text.
struct ClientFailure {
    std::string text;
};

template <typename T>
using ClientResult = boost::asio::awaitable<zorvan::Result<T, ClientFailure>>;

class CapabilityServiceClient {
  public:
    virtual ~CapabilityServiceClient() = default;
    // Whether the token grants the operation on the resource (cached by the client, with
    // its stale fallback when the service cannot be reached).
    virtual ClientResult<bool> validate(std::string token, std::string operation,
                                        std::string resource) = 0;
    virtual ClientResult<CapabilityInfo> get_capability_info(std::string token) = 0;
    virtual ClientResult<CreateResponse> create_capability(CreateRequest request) = 0;
};

// The client configuration accountd asks for; everything else keeps the library's
// defaults.
struct ClientSettings {
    std::string service_id;
    std::string endpoint;
    std::string service_token;
};

// Validates the settings, connects and starts the client's background tasks.
using Connector =
    std::function<ClientResult<std::shared_ptr<CapabilityServiceClient>>(ClientSettings settings)>;

}  // namespace accountd::capability
