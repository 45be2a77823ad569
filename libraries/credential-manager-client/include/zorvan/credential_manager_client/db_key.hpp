#pragma once
// Where accountd's database key comes from. By default it is derived from a constant
// set at build time (ZORVAN_DEFAULT_DB_KEY_CONSTANT), which protects the file format
// only. With ZORVAN_ENCRYPTION=keychain it is a 256-bit credential that the credential
// manager keeps for the service, waited for without limit.
//
// A key is never generated for a database file that already exists: a new key could
// not open it. Then only an existing credential is accepted, and its absence is an
// error.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zorvan/common/result.hpp"
#include "zorvan/credential_manager_client/config.hpp"

namespace zorvan::credential_manager_client {

inline constexpr std::string_view kEncryptionVariable = "ZORVAN_ENCRYPTION";
inline constexpr std::string_view kKeychainMode = "keychain";
inline constexpr std::string_view kCredentialManagerEndpoint = "ws://127.0.0.1:8010";
inline constexpr std::uint64_t kDbKeyBits = 256;
inline constexpr std::chrono::seconds kKeyRetryDelay{5};

enum class DbKeySource { Default, Keychain };

// Keychain only for exactly "keychain"; unset (nullptr), empty and anything else
// select the default key.
DbKeySource db_key_source(const char* value);
DbKeySource db_key_source_from_environment();

// 64 lower-case hexadecimal digits: SHA-256 of the build's 32-byte constant.
std::string default_db_key();

// The database file exists but the credential manager has no key for it.
struct DbKeyError {
    std::string credential_id;
    std::string db_path;

    std::string to_string() const;
    bool operator==(const DbKeyError&) const = default;
};

struct DbKeyOptions {
    std::string endpoint = std::string(kCredentialManagerEndpoint);
    std::chrono::nanoseconds retry_delay = kKeyRetryDelay;
    // Applied to every attempt's client configuration (tests shorten its waits).
    std::function<void(ClientConfig&)> configure;
};

// Reads ZORVAN_ENCRYPTION and returns the key text; in keychain mode it waits until the
// credential manager delivers the key. Fails only with DbKeyError. Options has no default:
// GCC 12 destroys a default-argument temporary of an awaited call twice.
boost::asio::awaitable<Result<std::string, DbKeyError>> resolve_db_key(std::string service_id,
                                                                       std::string service_token,
                                                                       std::string credential_id,
                                                                       std::string db_path,
                                                                       DbKeyOptions options);

// One client per attempt, closed before the next: retrieve_or_generate until it
// gives a value, with `delay` between attempts. Never fails.
boost::asio::awaitable<std::string> retrieve_or_generate_with_retry(
    std::string endpoint, std::string service_id, std::string service_token,
    std::string credential_id, std::uint64_t bits, std::chrono::nanoseconds delay,
    std::function<void(ClientConfig&)> configure = {});

// The same with retrieve, which never creates the credential; a credential that is
// not there ends the wait with DbKeyError for db_path.
boost::asio::awaitable<Result<std::string, DbKeyError>> retrieve_with_retry(
    std::string endpoint, std::string service_id, std::string service_token,
    std::string credential_id, std::string db_path, std::chrono::nanoseconds delay,
    std::function<void(ClientConfig&)> configure = {});

}  // namespace zorvan::credential_manager_client
