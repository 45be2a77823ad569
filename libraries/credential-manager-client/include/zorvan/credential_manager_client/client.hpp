#pragma once
// The credential manager client: fetches, generates on first use and stores
// credentials. Values it receives or stores are cached; while the credential manager
// cannot be reached a cached value stored no longer than stale_max_age ago is served.
// It also works with credential managers that lack "credentials.retrieve_or_generate".
//
// close() (and dropping the client) ends its reconnection task and cache sweep,
// closes its connection for good and empties its cache.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "zorvan/common/result.hpp"
#include "zorvan/credential_manager_client/cache.hpp"
#include "zorvan/credential_manager_client/config.hpp"
#include "zorvan/credential_manager_client/connection.hpp"
#include "zorvan/credential_manager_client/error.hpp"
#include "zorvan/credential_manager_client/types.hpp"

namespace zorvan::credential_manager_client {

class CredentialManagerClient {
  public:
    // Validates the configuration, connects and starts the background tasks on the
    // calling task's executor, which must outlive the client.
    static boost::asio::awaitable<Result<CredentialManagerClient, CredentialManagerError>>
    connect_with_config(ClientConfig config);

    CredentialManagerClient(CredentialManagerClient&& other) noexcept = default;
    CredentialManagerClient& operator=(CredentialManagerClient&& other) noexcept;
    CredentialManagerClient(const CredentialManagerClient&) = delete;
    CredentialManagerClient& operator=(const CredentialManagerClient&) = delete;
    ~CredentialManagerClient();

    // The credential's value, created with `bits` random bits (at least 8) when the
    // credential manager has none.
    boost::asio::awaitable<Result<std::string, CredentialManagerError>> retrieve_or_generate(
        std::string credential_id, std::uint64_t bits) const;
    boost::asio::awaitable<Result<std::string, CredentialManagerError>> retrieve(
        std::string credential_id) const;
    boost::asio::awaitable<Result<void, CredentialManagerError>> store(std::string credential_id,
                                                                       std::string value) const;
    boost::asio::awaitable<void> close() const;

    const ClientConfig& config() const;
    ConnectionManager& connection_manager() const;
    CacheManager& cache_manager() const;

    struct Inner;

  private:
    explicit CredentialManagerClient(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    void release();

    std::shared_ptr<Inner> inner_;
};

}  // namespace zorvan::credential_manager_client
