#pragma once
// accountd's start-up and shutdown: wire the service together in a fixed order, start
// the background tasks, wait for the interrupt signal.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "capability/capability_client.hpp"
#include "config.hpp"
#include "error.hpp"
#include "server/server.hpp"
#include "user_manager.hpp"
#include "zorvan/common/result.hpp"

namespace accountd {

inline constexpr const char* kServiceId = "accountd";
inline constexpr const char* kDbKeyCredentialId = "user-manager-db-key";

// The fixed inputs of database key resolution, and the file the key is for.
struct KeyRequest {
    std::string service_id;
    std::string identity_capability;
    std::string credential_id;
    std::string db_path;
};

// The credential manager client's key resolution: the default key, or in keychain mode
// the service's credential, waited for without limit. A database file that exists but
// whose key the credential manager does not hold is a StorageError.
boost::asio::awaitable<zorvan::Result<std::string, UserError>> resolve_db_key(KeyRequest request);

// The operating system's error, for instance when the signal handler cannot be installed.
struct IoError {
    std::string message;
};

// Why start-up failed: the configuration, an account error, or the operating system.
class ServiceError {
  public:
    ServiceError(ConfigError error) : error_(std::move(error)) {}  // NOLINT
    ServiceError(UserError error) : error_(std::move(error)) {}    // NOLINT
    ServiceError(IoError error) : error_(std::move(error)) {}      // NOLINT

    std::string to_string() const;
    // Written after "Error: " when the process ends with status 1.
    std::string debug() const;
    const UserError* user_error() const { return std::get_if<UserError>(&error_); }

  private:
    std::variant<ConfigError, UserError, IoError> error_;
};

// What start-up takes from outside: key resolution and the server, and for tests the
// environment, the capability client's waits and a hook once serving.
struct ServiceBindings {
    std::function<boost::asio::awaitable<zorvan::Result<std::string, UserError>>(KeyRequest)>
        resolve_db_key = accountd::resolve_db_key;
    capability::ConfigureClient configure_capability;
    // Serves until cancelled; an error (the address cannot be bound) or an exception
    // ends the service.
    std::function<boost::asio::awaitable<zorvan::Result<void, UserError>>(std::string address,
                                                                          UserManager manager)>
        serve = server::start;
    EnvLookup env = process_environment();
    bool init_logging = true;
    std::function<void()> on_serving;  // called once the interrupt handler is installed
    unsigned blocking_threads = 0;     // 0: one per processor core
};

// The listen address text: the host, a colon and the port in decimal.
std::string listen_address(const UserManagerConfig& config);

// Start-up, the wait for SIGINT and shutdown, on the asynchronous runtime.
boost::asio::awaitable<zorvan::Result<void, ServiceError>> run_service(
    ServiceBindings bindings, std::shared_ptr<BlockingPool> blocking);

// The process entry's body: builds the runtime, runs the service on it, and returns the
// exit status (0, 1 after an "Error: " line, 101 when the runtime cannot be built).
int run_process(ServiceBindings bindings);

}  // namespace accountd
