#pragma once
// The capability client's one WebSocket connection to the service: requests matched
// to replies by id within the request time-out, a connection task per WebSocket that
// pings the service, and a reconnection task. Failures come back as
// CapabilityClientError with this library's texts.

#include "zorvan/capability_service_client/config.hpp"
#include "zorvan/capability_service_client/error.hpp"
#include "zorvan/rpc_client/connection_manager.hpp"

namespace zorvan::rpc_client {
extern template class BasicConnectionManager<capability_service_client::ClientConfig,
                                             capability_service_client::CapabilityClientError>;
}

namespace zorvan::capability_service_client {

// close() logs "Connection closed" when there was a connection; after shutdown()
// requests fail with ClientClosed.
class ConnectionManager
    : public rpc_client::BasicConnectionManager<ClientConfig, CapabilityClientError> {
  public:
    // No I/O, no task. Tasks run on strands of executor, which must outlive them.
    ConnectionManager(ClientConfig config, boost::asio::any_io_executor executor);
};

}  // namespace zorvan::capability_service_client
