/*
 * Translates the protocol records to and from JSON. For a request, make() fills in what varies and
 * leaves the struct defaults as the fixed values, then the outer to_json calls those of its nested
 * records. ordered_json keeps insertion order, so the order of the assignments is the order on the
 * wire. Replies are read inside read::decode, which yields either the finished record or a
 * JsonError.
 */
#include "zorvan/credential_manager_client/types.hpp"

#include "zorvan/rpc_client/envelope.hpp"
#include "zorvan/rpc_client/json_read.hpp"

namespace zorvan::credential_manager_client {

namespace read = rpc_client::json_read;
using nlohmann::json;
using nlohmann::ordered_json;

ordered_json RetrieveOrGenerateRequest::to_json() const {
    ordered_json out = ordered_json::object();
    out["capability"] = capability;
    out["credential_id"] = credential_id;
    out["bits"] = bits;
    out["service_id"] = service_id;
    return out;
}

Result<RetrieveOrGenerateResponse, JsonError> RetrieveOrGenerateResponse::from_json(
    const json& value) {
    return read::decode([&] {
        // The numbers given to r.get are positions in this list, so 0 is credential_id and 2 is
        // generated. Reordering the list means renumbering the calls.
        read::Record r(value, "RetrieveOrGenerateResponse",
                       {{"credential_id"}, {"value"}, {"generated"}});
        RetrieveOrGenerateResponse out;
        out.credential_id = read::string(r.get(0), "credential_id");
        out.value = read::string(r.get(1), "value");
        out.generated = read::boolean(r.get(2), "generated");
        return out;
    });
}

ordered_json UsageContextPayload::to_json() const {
    ordered_json out = ordered_json::object();
    out["operation_id"] = operation_id;
    out["requesting_service"] = requesting_service;
    out["purpose"] = purpose;
    return out;
}

// The service token becomes the capability and the service id names the requester. The purpose and
// the two flags keep their defaults: no refresh of an expired credential, and audited access.
RetrieveRequest RetrieveRequest::make(std::string_view service_token, std::string_view service_id,
                                      std::string_view credential_id) {
    RetrieveRequest request;
    request.capability = std::string(service_token);
    request.credential_id = std::string(credential_id);
    // Drawn anew on each call, so repeating a retrieval through make() gives it a different
    // operation id.
    request.usage_context.operation_id = rpc_client::new_request_id();
    request.usage_context.requesting_service = std::string(service_id);
    return request;
}

ordered_json RetrieveRequest::to_json() const {
    ordered_json out = ordered_json::object();
    out["capability"] = capability;
    out["credential_id"] = credential_id;
    out["usage_context"] = usage_context.to_json();
    out["refresh_if_expired"] = refresh_if_expired;
    out["audit_access"] = audit_access;
    return out;
}

Result<RetrieveResponse, JsonError> RetrieveResponse::from_json(const json& value) {
    return read::decode([&] {
        read::Record r(value, "RetrieveResponse",
                       {{"credential_id"}, {"credential_data"}, {"success"}});
        RetrieveResponse out;
        out.credential_id = read::string(r.get(0), "credential_id");
        const json* data = r.get(1);
        // The pointer is null when the member is absent, and the next line dereferences it, so
        // read::fail has to leave the function here.
        if (data == nullptr) read::fail("missing field `credential_data`");
        // The false marks custom_data as optional, which is why the next line tests for it.
        read::Record d(*data, "CredentialDataResponse", {{"custom_data", {}, false}});
        // Without custom_data the map stays empty and decoding succeeds; the client's retrieve()
        // then reports the missing "value".
        if (d.get(0)) out.credential_data.custom_data = read::string_map(d.get(0), "custom_data");
        out.success = read::boolean(r.get(2), "success");
        return out;
    });
}

ordered_json CustomSecretPayload::to_json() const {
    ordered_json out = ordered_json::object();
    out["schema_version"] = schema_version;
    // The inner braces are one name and value pair, giving {"purpose": "db_encryption_key"} with
    // the default.
    out["custom_fields"] = ordered_json::object({{"purpose", purpose}});
    return out;
}

ordered_json CredentialTypePayload::to_json() const {
    ordered_json out = ordered_json::object();
    out["CustomSecret"] = custom_secret.to_json();
    return out;
}

ordered_json CredentialDataPayload::to_json() const {
    ordered_json out = ordered_json::object();
    // The member name must match the one retrieve() looks up in custom_data, or stored secrets
    // could not be read back.
    out["custom_data"] = ordered_json::object({{"value", value}});
    return out;
}

ordered_json NotificationPrefsPayload::to_json() const {
    ordered_json out = ordered_json::object();
    out["notify_on_expiry"] = notify_on_expiry;
    out["notify_on_refresh_failure"] = notify_on_refresh_failure;
    out["notify_on_access_anomaly"] = notify_on_access_anomaly;
    // An empty list is written as [], so the member is present even with no channels.
    out["notification_channels"] = notification_channels;
    return out;
}

ordered_json MetadataPayload::to_json() const {
    ordered_json out = ordered_json::object();
    out["display_name"] = display_name;
    // A missing description is sent as null and not left out. Both branches are wrapped in
    // ordered_json because the conditional needs a common type.
    out["description"] = description ? ordered_json(*description) : ordered_json(nullptr);
    out["tags"] = tags;
    out["classification"] = classification;
    out["auto_refresh_enabled"] = auto_refresh_enabled;
    out["notification_preferences"] = notification_preferences.to_json();
    return out;
}

ordered_json SecurityContextPayload::to_json() const {
    ordered_json out = ordered_json::object();
    out["encryption_algorithm"] = encryption_algorithm;
    // Created as an array so that an empty salt, the default, is written as []; a plain
    // ordered_json would stay null.
    ordered_json salt = ordered_json::array();
    // Bytes are written as numbers, so a salt of 1 and 255 becomes [1, 255].
    for (std::uint8_t byte : key_derivation_salt) salt.push_back(static_cast<unsigned>(byte));
    out["key_derivation_salt"] = std::move(salt);
    out["access_policy"] = access_policy;
    out["required_capabilities"] = required_capabilities;
    out["audit_level"] = audit_level;
    return out;
}

// The secret appears only under credential_data; the neighbouring members describe it and must not
// repeat it.
ordered_json StoreCredentialData::to_json() const {
    ordered_json out = ordered_json::object();
    out["credential_id"] = credential_id;
    out["credential_type"] = credential_type.to_json();
    out["service_identifier"] = service_identifier;
    out["credential_data"] = credential_data.to_json();
    out["metadata"] = metadata.to_json();
    out["security_context"] = security_context.to_json();
    return out;
}

// Builds a store request around one secret. The credential type and the security context are left
// at their defaults, so the salt and the required capabilities are empty lists.
StoreRequest StoreRequest::make(std::string_view service_token, std::string_view service_id,
                                std::string_view credential_id, std::string_view value) {
    StoreRequest request;
    request.capability = std::string(service_token);
    // A reference, so the assignments below fill the request that is returned.
    StoreCredentialData& credential = request.credential;
    credential.credential_id = std::string(credential_id);
    credential.service_identifier = std::string(service_id);
    credential.credential_data.value = std::string(value);
    // For a service id of "mail" this reads "DB encryption key for mail". It names the service and
    // not the credential, so two credentials of one service share it.
    credential.metadata.display_name = "DB encryption key for " + std::string(service_id);
    credential.metadata.description = "Auto-generated database encryption key";
    credential.metadata.tags = {"db-encryption", "auto-generated"};
    return request;
}

ordered_json StoreRequest::to_json() const {
    ordered_json out = ordered_json::object();
    // The token stands beside the credential record and not inside it, apart from the data to be
    // kept.
    out["capability"] = capability;
    out["credential"] = credential.to_json();
    return out;
}

// The id is decoded with the rest, but the client's store() looks only at success.
Result<StoreResponse, JsonError> StoreResponse::from_json(const json& value) {
    return read::decode([&] {
        read::Record r(value, "StoreResponse", {{"credential_id"}, {"success"}});
        StoreResponse out;
        out.credential_id = read::string(r.get(0), "credential_id");
        out.success = read::boolean(r.get(1), "success");
        return out;
    });
}

}  // namespace zorvan::credential_manager_client
