/*
 * Fits the generic connection manager to this service by giving it a log target, its log texts and
 * a function that turns transport failures into CapabilityClientError.
 */
#include "zorvan/capability_service_client/connection.hpp"

#include "zorvan/net/asio.hpp"

namespace zorvan::capability_service_client {

namespace asio = boost::asio;
using rpc_client::Failure;

namespace {

CapabilityClientError to_error(const Failure& failure, const ClientConfig& config) {
    using Error = CapabilityClientError;
    // The shared mapping goes first; the switch sees only the failures it leaves unmapped.
    if (auto shared = rpc_client::shared_error<Error>(failure)) return *std::move(shared);
    switch (failure.kind) {
        // Both timeouts become the same error kind and differ only in the configured limit they
        // report.
        case Failure::Kind::ConnectTimeout:
            return Error::validation_timeout(config.connection_timeout);
        case Failure::Kind::ReplyTimeout:
            return Error::validation_timeout(config.request_timeout);
        case Failure::Kind::Neither:
            // -32603 is the JSON-RPC code for an internal error.
            return Error::json_rpc_error(-32603, "Invalid JSON-RPC response");
        case Failure::Kind::BadReply:
            return Error::serialization_error(failure.json);
        case Failure::Kind::Closed:
            return Error::client_closed();
        default:
            break;
    }
    return Error::connection_failed(failure.text);
}

rpc_client::Profile profile() {
    rpc_client::Profile profile;
    profile.log_target = "capability_service_client::connection";
    profile.established_prefix = "WebSocket connection established (id: ";
    profile.closed_text = "Connection closed";
    profile.reconnected_text = "Successfully reconnected";
    profile.reconnect_failed_prefix = "Reconnection failed: ";
    profile.trace_writes = true;
    return profile;
}

}  // namespace

ConnectionManager::ConnectionManager(ClientConfig config, asio::any_io_executor executor)
    : BasicConnectionManager(std::move(config), std::move(executor), profile(), &to_error) {}

}  // namespace zorvan::capability_service_client

// Instantiates the template's members here for this client's types. It stands outside the client's
// namespace because an explicit instantiation must sit in a namespace that encloses the template.
template class zorvan::rpc_client::BasicConnectionManager<
    zorvan::capability_service_client::ClientConfig,
    zorvan::capability_service_client::CapabilityClientError>;
