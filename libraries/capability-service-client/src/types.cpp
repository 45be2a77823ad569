/*
 * Converts the service's requests and replies to and from JSON. Replies are decoded inside
 * read::decode, which turns a read::fail from any depth into one JsonError, so the nested readers
 * return plain values. Permissions pass through one name table and has_pattern, which together fix
 * how a right looks in both directions.
 */
#include "zorvan/capability_service_client/types.hpp"

#include <array>

#include "zorvan/rpc_client/json_read.hpp"

namespace zorvan::capability_service_client {

namespace read = rpc_client::json_read;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The order must match the PermissionKind enumerators, because name() and from_name() cast between
// a kind and its index here. A new kind goes at the same position in both.
constexpr std::array<std::string_view, 11> kPermissionNames = {
    "Read",        "Write",         "Execute",         "Delete",      "ProcessCreate",
    "ProcessKill", "ServiceInvoke", "ServiceDelegate", "SystemAdmin", "CapabilityManage",
    "AuditAccess",
};

std::string expected_variants() {
    std::string out;
    for (std::size_t i = 0; i < kPermissionNames.size(); ++i) {
        if (i > 0) out += ", ";
        out.append("`").append(kPermissionNames[i]).append("`");
    }
    return out;
}

Permission read_permission(const json& value) {
    auto unknown = [](const std::string& name) {
        std::string message = "unknown variant `";
        message.append(name).append("`, expected one of ").append(expected_variants());
        read::fail(std::move(message));
    };
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        auto kind = Permission::from_name(name);
        // The dereference of kind below relies on read::fail not returning.
        if (!kind) unknown(name);
        // A bare "Read" is refused rather than taken as a right with an empty pattern.
        if (Permission::has_pattern(*kind)) {
            read::fail("invalid type: unit variant, expected newtype variant `" + name + "`");
        }
        return Permission{*kind, {}};
    }
    // An object with no member or with several names no single right, so it is refused before the
    // first member is read.
    if (!value.is_object() || value.size() != 1) {
        read::fail("invalid type: expected enum Permission, found " + read::describe(value));
    }
    auto member = value.begin();
    const std::string& name = member.key();
    const json& payload = member.value();
    auto kind = Permission::from_name(name);
    if (!kind) unknown(name);
    if (Permission::has_pattern(*kind)) return Permission{*kind, read::string(&payload, name)};
    // {"SystemAdmin": null} means the same as the bare string; any other payload on a right
    // without a pattern is refused.
    if (!payload.is_null()) {
        read::fail("invalid type: " + read::describe(payload) + ", expected unit variant `" + name +
                   "`");
    }
    return Permission{*kind, {}};
}

std::vector<Permission> read_permissions(const json* value, std::string_view field) {
    const json& list = read::array(value, field);
    std::vector<Permission> out;
    out.reserve(list.size());
    // One unreadable item fails the whole list, so a caller never gets part of the rights.
    for (const auto& item : list) out.push_back(read_permission(item));
    return out;
}

ordered_json write_permissions(const std::vector<Permission>& rights) {
    // Started as an array so that an empty list is written as [] and not as null.
    ordered_json out = ordered_json::array();
    for (const auto& right : rights) out.push_back(right.to_json());
    return out;
}

template <typename T>
ordered_json nullable(const std::optional<T>& value) {
    // An absent value is written as an explicit null, so the key is still present in the request.
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

UsageInfo read_usage_info(const json& value) {
    // r.get(i) follows the order of this list, so adding or moving a field means renumbering the
    // calls below.
    read::Record r(value, "UsageInfo",
                   {{"usage_count", {}, false},
                    {"remaining_uses", {}, false},
                    {"last_used", {}, false},
                    {"bandwidth_consumed", {}, false}});
    UsageInfo info;
    // Fields read under an if keep their default when absent, while the nullable readers take the
    // null pointer themselves.
    if (r.get(0)) info.usage_count = read::unsigned_int(r.get(0), "usage_count");
    info.remaining_uses = read::nullable_u64(r.get(1), "remaining_uses");
    info.last_used = read::nullable_i64(r.get(2), "last_used");
    if (r.get(3)) info.bandwidth_consumed = read::unsigned_int(r.get(3), "bandwidth_consumed");
    return info;
}

}  // namespace

// Decides the JSON shape in to_json and read_permission, and whether required_right attaches the
// resource. Changing a kind here changes what is sent and what is accepted.
bool Permission::has_pattern(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::Read:
        case PermissionKind::Write:
        case PermissionKind::Execute:
        case PermissionKind::Delete:
        case PermissionKind::ProcessKill:
        case PermissionKind::ServiceInvoke:
            return true;
        default:
            return false;
    }
}

std::string_view Permission::name(PermissionKind kind) {
    // There is no bounds check: the kind must be a real enumerator with an entry in the table.
    return kPermissionNames[static_cast<std::size_t>(kind)];
}

std::optional<PermissionKind> Permission::from_name(std::string_view name) {
    for (std::size_t i = 0; i < kPermissionNames.size(); ++i) {
        if (kPermissionNames[i] == name) return static_cast<PermissionKind>(i);
    }
    return std::nullopt;
}

ordered_json Permission::to_json() const {
    // SystemAdmin becomes the string "SystemAdmin", and Read on "/a" becomes {"Read": "/a"}, the
    // same shapes read_permission accepts.
    if (!has_pattern(kind)) return ordered_json(std::string(name(kind)));
    ordered_json out = ordered_json::object();
    out[std::string(name(kind))] = pattern;
    return out;
}

Result<Permission, JsonError> Permission::from_json(const json& value) {
    return read::decode([&] { return read_permission(value); });
}

ordered_json ValidateRequest::to_json() const {
    // ordered_json keeps insertion order, so the members are sent in the order written here.
    ordered_json out = ordered_json::object();
    out["capability"] = capability;
    out["required_rights"] = write_permissions(required_rights);
    out["resource_pattern"] = resource_pattern;
    out["operation_type"] = operation_type;
    return out;
}

Result<ValidateResponse, JsonError> ValidateResponse::from_json(const json& value) {
    return read::decode([&] {
        read::Record r(value, "ValidateResponse",
                       {{"is_valid", "valid", true},
                        {"reason", {}, false},
                        {"remaining_uses", {}, false},
                        {"expires_in_seconds", {}, false},
                        {"granted_rights", {}, false},
                        {"warnings", {}, false}});
        ValidateResponse out;
        out.is_valid = read::boolean(r.get(0), "is_valid");
        out.reason = read::nullable_string(r.get(1), "reason");
        out.remaining_uses = read::nullable_u64(r.get(2), "remaining_uses");
        // When the field is missing the default stays, which is why validate looks in the raw
        // reply to learn whether an expiry was given.
        if (r.get(3)) out.expires_in_seconds = read::unsigned_int(r.get(3), "expires_in_seconds");
        if (r.get(4)) out.granted_rights = read_permissions(r.get(4), "granted_rights");
        if (r.get(5)) out.warnings = read::strings(r.get(5), "warnings");
        return out;
    });
}

Result<CapabilityInfo, JsonError> CapabilityInfo::from_json(const json& value) {
    return read::decode([&] {
        read::Record r(value, "CapabilityInfo",
                       {{"token_id"},
                        {"rights"},
                        {"expires_at"},
                        {"is_active"},
                        {"issued_by", {}, false},
                        {"issued_to"},
                        {"delegation_depth", {}, false},
                        {"resource_pattern", {}, false},
                        {"usage_count", {}, false},
                        {"usage_limit", {}, false}});
        CapabilityInfo out;
        out.token_id = read::string(r.get(0), "token_id");
        out.rights = read_permissions(r.get(1), "rights");
        out.expires_at = read::i64(r.get(2), "expires_at");
        out.is_active = read::boolean(r.get(3), "is_active");
        if (r.get(4)) out.issued_by = read::string(r.get(4), "issued_by");
        out.issued_to = read::string(r.get(5), "issued_to");
        if (r.get(6)) {
            // The limit of UINT8_MAX makes 256 a decoding error, so the cast cannot cut a value
            // short.
            out.delegation_depth = static_cast<std::uint8_t>(
                read::unsigned_int(r.get(6), "delegation_depth", UINT8_MAX, "u8"));
        }
        if (r.get(7)) out.resource_pattern = read::string(r.get(7), "resource_pattern");
        if (r.get(8)) out.usage_count = read::unsigned_int(r.get(8), "usage_count");
        out.usage_limit = read::nullable_u64(r.get(9), "usage_limit");
        return out;
    });
}

ordered_json TimeRestriction::to_json() const {
    ordered_json out = ordered_json::object();
    out["day_of_week"] = nullable(day_of_week);
    out["start_hour"] = start_hour;
    out["end_hour"] = end_hour;
    out["timezone"] = timezone;
    return out;
}

ordered_json CapabilityScope::to_json() const {
    ordered_json out = ordered_json::object();
    out["max_duration"] = max_duration;
    out["operation_limit"] = nullable(operation_limit);
    out["bandwidth_limit"] = nullable(bandwidth_limit);
    out["max_delegation_depth"] = max_delegation_depth;
    out["ip_restrictions"] = ip_restrictions;
    // With no time restrictions this stays an empty array, not null.
    ordered_json windows = ordered_json::array();
    for (const auto& window : time_restrictions) windows.push_back(window.to_json());
    out["time_restrictions"] = std::move(windows);
    return out;
}

ordered_json CreateRequest::to_json() const {
    ordered_json out = ordered_json::object();
    out["admin_capability"] = admin_capability;
    out["rights"] = write_permissions(rights);
    out["resource_pattern"] = resource_pattern;
    out["scope"] = scope.to_json();
    out["expires_at"] = expires_at;
    out["issued_to"] = issued_to;
    return out;
}

Result<UsageInfo, JsonError> UsageInfo::from_json(const json& value) {
    // The reader is a separate function so that CreateResponse can use it for its nested object
    // within its own decode.
    return read::decode([&] { return read_usage_info(value); });
}

Result<CreateResponse, JsonError> CreateResponse::from_json(const json& value) {
    return read::decode([&] {
        read::Record r(
            value, "CreateResponse",
            {{"token"}, {"expires_at"}, {"rights"}, {"delegation_allowed"}, {"usage_info"}});
        CreateResponse out;
        out.token = read::string(r.get(0), "token");
        out.expires_at = read::i64(r.get(1), "expires_at");
        out.rights = read_permissions(r.get(2), "rights");
        out.delegation_allowed = read::boolean(r.get(3), "delegation_allowed");
        // read_usage_info takes a reference, unlike the readers above that accept a pointer, so
        // the pointer must be tested before it is dereferenced.
        if (r.get(4) == nullptr) read::fail("missing field `usage_info`");
        out.usage_info = read_usage_info(*r.get(4));
        return out;
    });
}

}  // namespace zorvan::capability_service_client
