#include "zorvan/credential_manager_client/config.hpp"

namespace zorvan::credential_manager_client {

ClientConfig::ClientConfig(std::string_view id, std::string_view url, std::string_view token)
    : service_id(id), endpoint(url), service_token(token) {}

Result<void, CredentialManagerError> ClientConfig::validate() const {
    auto invalid = [](const char* text) {
        return unexpected(CredentialManagerError::invalid_configuration(text));
    };
    if (endpoint.empty()) return invalid("Endpoint cannot be empty");
    if (!endpoint.starts_with("ws://") && !endpoint.starts_with("wss://")) {
        return invalid("Endpoint must start with ws:// or wss://");
    }
    if (service_id.empty()) return invalid("Service ID cannot be empty");
    if (service_token.empty()) return invalid("Service token cannot be empty");
    return {};
}

}  // namespace zorvan::credential_manager_client
