/*
 * Fits the general JSON-RPC connection to the credential manager. The constructor hands the base
 * class two things: a profile with the log texts, and to_error, which turns transport failures
 * into this client's errors. Those error kinds later decide whether the client may answer from its
 * cache.
 */
#include "zorvan/credential_manager_client/connection.hpp"

#include "zorvan/net/asio.hpp"

namespace zorvan::credential_manager_client {

namespace asio = boost::asio;
using rpc_client::Failure;

namespace {

CredentialManagerError to_error(const Failure& failure, const ClientConfig& config) {
    using Error = CredentialManagerError;
    // Failures with a common translation are settled first; the switch sees only the rest.
    if (auto shared = rpc_client::shared_error<Error>(failure)) return *std::move(shared);
    switch (failure.kind) {
        // Both timeouts become the same kind and differ only in the duration they report.
        case Failure::Kind::ConnectTimeout:
            return Error::request_timeout(config.connection_timeout);
        case Failure::Kind::ReplyTimeout:
            return Error::request_timeout(config.request_timeout);
        case Failure::Kind::Neither:
            return Error::protocol_error("Response has neither result nor error");
        case Failure::Kind::BadReply:
            return Error::protocol_error("Invalid JSON-RPC response: " + failure.json.to_string());
        // As a connection failure this counts as unreachable for the client, unlike the two
        // protocol errors above.
        case Failure::Kind::Closed:
            return Error::connection_failed("Client closed");
        default:
            break;
    }
    return Error::connection_failed(failure.text);
}

rpc_client::Profile profile() {
    rpc_client::Profile profile;
    profile.log_target = "credential_manager_client::connection";
    profile.established_prefix = "Credential manager WebSocket connection established (id: ";
    profile.closed_text = "Credential manager connection closed";
    profile.reconnected_text = "Successfully reconnected to credential manager";
    profile.reconnect_failed_prefix = "Reconnection to credential manager failed: ";
    profile.trace_writes = false;
    return profile;
}

}  // namespace

ConnectionManager::ConnectionManager(ClientConfig config, asio::any_io_executor executor)
    : BasicConnectionManager(std::move(config), std::move(executor), profile(), &to_error) {}

}  // namespace zorvan::credential_manager_client

// Instantiates the base class's members here for this pair of types.
template class zorvan::rpc_client::BasicConnectionManager<
    zorvan::credential_manager_client::ClientConfig,
    zorvan::credential_manager_client::CredentialManagerError>;
