/*
 * Checks a configuration's endpoint, service id and token in that order and reports the first
 * problem found.
 */
#include "zorvan/credential_manager_client/config.hpp"

namespace zorvan::credential_manager_client {

Result<void, CredentialManagerError> ClientConfig::validate() const {
    auto invalid = [](const char* text) {
        return unexpected(CredentialManagerError::invalid_configuration(text));
    };
    // A null result means the endpoint is acceptable; otherwise it is the message text.
    if (auto problem = rpc_client::endpoint_problem(endpoint)) return invalid(problem);
    if (service_id.empty()) return invalid("Service ID cannot be empty");
    if (service_token.empty()) return invalid("Service token cannot be empty");
    return {};
}

}  // namespace zorvan::credential_manager_client
