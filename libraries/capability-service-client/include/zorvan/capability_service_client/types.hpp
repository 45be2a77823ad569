#pragma once
// The records the capability client exchanges with the capability service. Requests
// are written with their members in the order listed; replies are read by member
// name (unknown members ignored) or as arrays in that order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"
#include "zorvan/rpc_client/json_error.hpp"

namespace zorvan::capability_service_client {

using rpc_client::JsonError;

enum class PermissionKind {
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

// One right of a capability. Read, Write, Execute, Delete, ProcessKill and
// ServiceInvoke carry a resource pattern and are written {"Read":"pattern"}; the
// others carry none and are written as their name.
struct Permission {
    PermissionKind kind = PermissionKind::ServiceInvoke;
    std::string pattern;  // empty for the kinds without one

    static bool has_pattern(PermissionKind kind);
    static std::string_view name(PermissionKind kind);
    // Exact, case-sensitive.
    static std::optional<PermissionKind> from_name(std::string_view name);

    nlohmann::ordered_json to_json() const;
    // Also accepts {"ProcessCreate":null} for a kind without pattern.
    static Result<Permission, JsonError> from_json(const nlohmann::json& value);

    bool operator==(const Permission&) const = default;
};

// Params of "validate_capability".
struct ValidateRequest {
    std::string capability;
    std::vector<Permission> required_rights;
    std::string resource_pattern;
    std::string operation_type;

    nlohmann::ordered_json to_json() const;
};

// Result of "validate_capability"; only the verdict is used.
struct ValidateResponse {
    bool is_valid = false;  // also read from "valid"
    std::optional<std::string> reason;
    std::optional<std::uint64_t> remaining_uses;
    std::uint64_t expires_in_seconds = 0;
    std::vector<Permission> granted_rights;
    std::vector<std::string> warnings;

    static Result<ValidateResponse, JsonError> from_json(const nlohmann::json& value);
};

// Result of "get_capability_info".
struct CapabilityInfo {
    std::string token_id;
    std::vector<Permission> rights;
    std::int64_t expires_at = 0;  // Unix seconds
    bool is_active = false;
    std::string issued_by;
    std::string issued_to;
    std::uint8_t delegation_depth = 0;
    std::string resource_pattern;
    std::uint64_t usage_count = 0;
    std::optional<std::uint64_t> usage_limit;

    static Result<CapabilityInfo, JsonError> from_json(const nlohmann::json& value);
    bool operator==(const CapabilityInfo&) const = default;
};

struct TimeRestriction {
    std::optional<std::uint8_t> day_of_week;
    std::uint8_t start_hour = 0;
    std::uint8_t end_hour = 0;
    std::string timezone;

    nlohmann::ordered_json to_json() const;
};

struct CapabilityScope {
    std::uint64_t max_duration = 0;  // seconds
    std::optional<std::uint32_t> operation_limit;
    std::optional<std::uint64_t> bandwidth_limit;
    std::uint8_t max_delegation_depth = 0;
    std::vector<std::string> ip_restrictions;
    std::vector<TimeRestriction> time_restrictions;

    nlohmann::ordered_json to_json() const;
};

// Params of "create_capability".
struct CreateRequest {
    std::string admin_capability;  // must not be empty
    std::vector<Permission> rights;
    std::string resource_pattern;
    CapabilityScope scope;
    std::int64_t expires_at = 0;  // Unix seconds
    std::string issued_to;

    nlohmann::ordered_json to_json() const;
};

struct UsageInfo {
    std::uint64_t usage_count = 0;
    std::optional<std::uint64_t> remaining_uses;
    std::optional<std::int64_t> last_used;
    std::uint64_t bandwidth_consumed = 0;

    static Result<UsageInfo, JsonError> from_json(const nlohmann::json& value);
    bool operator==(const UsageInfo&) const = default;
};

// Result of "create_capability"; every member is required.
struct CreateResponse {
    std::string token;
    std::int64_t expires_at = 0;
    std::vector<Permission> rights;
    bool delegation_allowed = false;
    UsageInfo usage_info;

    static Result<CreateResponse, JsonError> from_json(const nlohmann::json& value);
};

}  // namespace zorvan::capability_service_client
