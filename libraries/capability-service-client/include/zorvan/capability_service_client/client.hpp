#pragma once
// The capability service client: validates a token for an operation on a resource,
// fetches the record behind a token and mints capabilities. Verdicts and records are
// cached; when the service cannot be reached a validation may be answered from an
// expired verdict younger than stale_max_age.
//
// Dropping the client ends its reconnection task and cache sweep, closes its
// connection and clears its caches.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "zorvan/capability_service_client/cache.hpp"
#include "zorvan/capability_service_client/config.hpp"
#include "zorvan/capability_service_client/connection.hpp"
#include "zorvan/capability_service_client/error.hpp"
#include "zorvan/capability_service_client/types.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::capability_service_client {

class CapabilityClient {
  public:
    // Validates the configuration, connects and starts the background tasks on the
    // calling task's executor, which must outlive the client.
    static boost::asio::awaitable<Result<CapabilityClient, CapabilityClientError>>
    connect_with_config(ClientConfig config);

    CapabilityClient(CapabilityClient&& other) noexcept = default;
    CapabilityClient& operator=(CapabilityClient&& other) noexcept;
    CapabilityClient(const CapabilityClient&) = delete;
    CapabilityClient& operator=(const CapabilityClient&) = delete;
    ~CapabilityClient();

    // The three may run concurrently from any number of tasks.
    boost::asio::awaitable<Result<bool, CapabilityClientError>> validate(
        std::string token, std::string operation, std::string resource) const;
    boost::asio::awaitable<Result<CapabilityInfo, CapabilityClientError>> get_capability_info(
        std::string token) const;
    boost::asio::awaitable<Result<CreateResponse, CapabilityClientError>> create_capability(
        CreateRequest request) const;

    const ClientConfig& config() const;
    ConnectionManager& connection_manager() const;
    CacheManager& cache_manager() const;

    struct Inner;

  private:
    explicit CapabilityClient(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    void release();

    std::shared_ptr<Inner> inner_;
};

// The right that validate() asks for: the Permission named by the operation (exact,
// case-sensitive), carrying the resource when it takes a pattern; ServiceInvoke on
// the resource for any other text.
Permission required_right(std::string_view operation, std::string_view resource);

}  // namespace zorvan::capability_service_client
