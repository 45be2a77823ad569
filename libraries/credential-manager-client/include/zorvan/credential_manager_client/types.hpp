#pragma once
// The credential manager protocol as this client speaks it: the parameter records of
// "credentials.retrieve_or_generate", "credentials.retrieve" and "credentials.store"
// (members written in the order listed, with the fixed values the client sends) and
// their result records (read by member name, unknown members ignored, or as arrays).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"
#include "zorvan/rpc_client/json_error.hpp"

namespace zorvan::credential_manager_client {

using rpc_client::JsonError;

// JSON-RPC codes the client acts on: a server without the combined method, and the
// credential manager's refusals that retrieve() turns into its own errors.
inline constexpr std::int64_t kMethodNotFoundCode = -32601;
inline constexpr std::int64_t kCredentialNotFoundCode = -32001;
inline constexpr std::int64_t kAccessDeniedCode = -32003;

struct RetrieveOrGenerateRequest {
    std::string capability;
    std::string credential_id;
    std::uint64_t bits = 0;
    std::string service_id;

    nlohmann::ordered_json to_json() const;
};

struct RetrieveOrGenerateResponse {
    std::string credential_id;
    std::string value;
    bool generated = false;

    static Result<RetrieveOrGenerateResponse, JsonError> from_json(const nlohmann::json& value);
};

struct UsageContextPayload {
    std::string operation_id;  // a fresh UUID version 4 per request
    std::string requesting_service;
    std::string purpose = "db_encryption_key_retrieval";

    nlohmann::ordered_json to_json() const;
};

struct RetrieveRequest {
    std::string capability;
    std::string credential_id;
    UsageContextPayload usage_context;
    bool refresh_if_expired = false;
    bool audit_access = true;

    // With the fixed values and a new operation id.
    static RetrieveRequest make(std::string_view service_token, std::string_view service_id,
                                std::string_view credential_id);
    nlohmann::ordered_json to_json() const;
};

struct CredentialDataResponse {
    std::map<std::string, std::string> custom_data;  // the secret is "value"
};

struct RetrieveResponse {
    std::string credential_id;
    CredentialDataResponse credential_data;
    bool success = false;

    static Result<RetrieveResponse, JsonError> from_json(const nlohmann::json& value);
};

struct CustomSecretPayload {
    std::string schema_version = "1.0";
    std::string purpose = "db_encryption_key";  // the one custom field

    nlohmann::ordered_json to_json() const;
};

// Always the variant CustomSecret: {"CustomSecret": {...}}.
struct CredentialTypePayload {
    CustomSecretPayload custom_secret;

    nlohmann::ordered_json to_json() const;
};

// {"custom_data": {"value": value}}.
struct CredentialDataPayload {
    std::string value;

    nlohmann::ordered_json to_json() const;
};

struct NotificationPrefsPayload {
    bool notify_on_expiry = false;
    bool notify_on_refresh_failure = false;
    bool notify_on_access_anomaly = true;
    std::vector<std::string> notification_channels;

    nlohmann::ordered_json to_json() const;
};

struct MetadataPayload {
    std::string display_name;
    std::optional<std::string> description;
    std::vector<std::string> tags;
    std::string classification = "Restricted";
    bool auto_refresh_enabled = false;
    NotificationPrefsPayload notification_preferences;

    nlohmann::ordered_json to_json() const;
};

struct SecurityContextPayload {
    std::string encryption_algorithm = "AES-256-GCM";
    std::vector<std::uint8_t> key_derivation_salt;
    std::string access_policy = "ServiceDelegated";
    std::vector<std::string> required_capabilities;
    std::string audit_level = "Full";

    nlohmann::ordered_json to_json() const;
};

struct StoreCredentialData {
    std::string credential_id;
    CredentialTypePayload credential_type;
    std::string service_identifier;
    CredentialDataPayload credential_data;
    MetadataPayload metadata;
    SecurityContextPayload security_context;

    nlohmann::ordered_json to_json() const;
};

struct StoreRequest {
    std::string capability;
    StoreCredentialData credential;

    // With the fixed values; the value travels only in credential_data.
    static StoreRequest make(std::string_view service_token, std::string_view service_id,
                             std::string_view credential_id, std::string_view value);
    nlohmann::ordered_json to_json() const;
};

struct StoreResponse {
    std::string credential_id;
    bool success = false;

    static Result<StoreResponse, JsonError> from_json(const nlohmann::json& value);
};

}  // namespace zorvan::credential_manager_client
