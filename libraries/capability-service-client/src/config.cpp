/*
 * Checks a client configuration setting by setting and returns the first problem found as an
 * invalid_configuration error, so a later problem shows only once the earlier ones are gone.
 */
#include "zorvan/capability_service_client/config.hpp"

namespace zorvan::capability_service_client {

namespace {

// The cast truncates toward zero: 999 ms counts as 0 and fails, as does any negative duration,
// while 1500 ms counts as 1 and passes.
bool at_least_one_second(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count() >= 1;
}

}  // namespace

Result<void, CapabilityClientError> ClientConfig::validate() const {
    auto invalid = [](const char* text) {
        return unexpected(CapabilityClientError::invalid_configuration(text));
    };
    if (auto problem = rpc_client::endpoint_problem(endpoint)) return invalid(problem);
    if (service_token.empty()) return invalid("Service token cannot be empty");
    if (service_id.empty()) return invalid("Service ID cannot be empty");
    if (!at_least_one_second(cache_ttl)) return invalid("Cache TTL must be greater than 0");
    if (!at_least_one_second(connection_timeout))
        return invalid("Connection timeout must be greater than 0");
    if (!at_least_one_second(request_timeout))
        return invalid("Request timeout must be greater than 0");
    if (cache_max_entries == 0) return invalid("Cache max entries must be greater than 0");
    return {};
}

}  // namespace zorvan::capability_service_client
