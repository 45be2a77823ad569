#pragma once
// The credential manager client's one WebSocket connection: requests matched to
// replies by id within the request time-out, a connection task per WebSocket that
// pings the service, and a reconnection task. Failures come back as
// CredentialManagerError with this library's texts.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"
#include "zorvan/credential_manager_client/config.hpp"
#include "zorvan/credential_manager_client/error.hpp"

namespace zorvan::rpc_client {
class ConnectionCore;
}

namespace zorvan::credential_manager_client {

class ConnectionManager {
  public:
    // No I/O, no task. Tasks run on strands of executor, which must outlive them.
    ConnectionManager(ClientConfig config, boost::asio::any_io_executor executor);
    // Ends the reconnection task and the connection, so nothing outlives the manager.
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    boost::asio::awaitable<Result<void, CredentialManagerError>> connect();
    bool is_connected() const;

    // Sends one request (connecting first when needed) and returns the reply's result.
    boost::asio::awaitable<Result<nlohmann::json, CredentialManagerError>> send_request(
        std::string method, nlohmann::ordered_json params);

    // The same, with the result read as R (R::from_json); an unreadable result is a
    // SerializationError.
    template <typename R>
    boost::asio::awaitable<Result<R, CredentialManagerError>> send_request_as(
        std::string method, nlohmann::ordered_json params) {
        auto raw = co_await send_request(std::move(method), std::move(params));
        if (!raw) co_return unexpected(std::move(raw).error());
        auto decoded = R::from_json(*raw);
        if (!decoded)
            co_return unexpected(CredentialManagerError::serialization_error(decoded.error()));
        co_return std::move(decoded).value();
    }

    // Takes the connection out, which ends its task; logs "Credential manager
    // connection closed" when there was one.
    void close();
    // close() for good: no reconnection, and requests fail with ConnectionFailed
    // "Client closed".
    void shutdown();

    void start_reconnection_task();

    const ClientConfig& config() const { return config_; }
    std::optional<std::uint64_t> connection_id() const;
    std::size_t pending_requests() const;

  private:
    ClientConfig config_;
    std::shared_ptr<rpc_client::ConnectionCore> core_;
};

}  // namespace zorvan::credential_manager_client
