#pragma once
// The credential manager client's one WebSocket connection: requests matched to
// replies by id within the request time-out, a connection task per WebSocket that
// pings the service, and a reconnection task. Failures come back as
// CredentialManagerError with this library's texts.

#include "zorvan/credential_manager_client/config.hpp"
#include "zorvan/credential_manager_client/error.hpp"
#include "zorvan/rpc_client/connection_manager.hpp"

namespace zorvan::rpc_client {
extern template class BasicConnectionManager<credential_manager_client::ClientConfig,
                                             credential_manager_client::CredentialManagerError>;
}

namespace zorvan::credential_manager_client {

// close() logs "Credential manager connection closed" when there was a connection;
// after shutdown() requests fail with ConnectionFailed "Client closed".
class ConnectionManager
    : public rpc_client::BasicConnectionManager<ClientConfig, CredentialManagerError> {
  public:
    // No I/O, no task. Tasks run on strands of executor, which must outlive them.
    ConnectionManager(ClientConfig config, boost::asio::any_io_executor executor);
};

}  // namespace zorvan::credential_manager_client
