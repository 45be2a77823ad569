/*
 * Decides which key a database is opened with. Unless the environment selects keychain mode, the
 * key is derived from a constant built into the program and no service is contacted. In keychain
 * mode the presence of the database file decides: an existing file needs its existing key, while a
 * new one may have a key generated. Both requests repeat with a fixed pause and a fresh client per
 * attempt, so the caller waits until the credential manager answers usefully.
 */
#include "zorvan/credential_manager_client/db_key.hpp"

#include "zorvan/net/asio.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/credential_manager_client/client.hpp"
#include "zorvan/rpc_client/digest.hpp"
#include "zorvan/rpc_client/duration_text.hpp"

#ifndef ZORVAN_DEFAULT_DB_KEY_CONSTANT
#error "ZORVAN_DEFAULT_DB_KEY_CONSTANT (64 hexadecimal digits) must be set by the build"
#endif

namespace zorvan::credential_manager_client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDefaultKeyConstant = ZORVAN_DEFAULT_DB_KEY_CONSTANT;
// Together with the digit check below, this stops the build on a malformed constant, so
// default_db_key can decode it without checks.
static_assert(kDefaultKeyConstant.size() == 64,
              "the default key constant is 32 bytes in hexadecimal");

constexpr unsigned hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    // One more than the largest digit value, so that a single comparison with 15 finds invalid
    // characters.
    return 16;
}

constexpr bool all_hex(std::string_view text) {
    for (char c : text) {
        if (hex_digit(c) > 15) return false;
    }
    return true;
}
static_assert(all_hex(kDefaultKeyConstant), "the default key constant must be hexadecimal");

// Suspends only this coroutine. The timer runs on the steady clock, so changes of the system time
// do not affect the delay.
asio::awaitable<void> pause(std::chrono::nanoseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(delay));
    boost::system::error_code ec;
    // The error goes into ec and is ignored: a cancelled timer ends the pause early instead of
    // throwing.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

ClientConfig attempt_config(const std::string& endpoint, const std::string& service_id,
                            const std::string& service_token,
                            const std::function<void(ClientConfig&)>& configure) {
    ClientConfig config(service_id, endpoint, service_token);
    // Runs last, so the caller's function can override anything set above. It is called again for
    // each attempt, and an empty function is skipped.
    if (configure) configure(config);
    return config;
}

enum class KeyRequest { RetrieveOrGenerate, Retrieve };

struct AttemptOutcome {
    bool connected = false;  // false: the error is the connection's
    Result<std::string, CredentialManagerError> value;
};

// One attempt with a fresh client, which is closed and released before it returns.
asio::awaitable<AttemptOutcome> attempt(ClientConfig config, KeyRequest what,
                                        std::string credential_id, std::uint64_t bits) {
    auto client = co_await CredentialManagerClient::connect_with_config(std::move(config));
    // The flag tells the retry loops that no request was made, which changes their log message and
    // keeps this error from being read as an answer about the credential.
    if (!client) co_return AttemptOutcome{false, unexpected(std::move(client).error())};
    Result<std::string, CredentialManagerError> value;
    if (what == KeyRequest::Retrieve) {
        value = co_await client->retrieve(credential_id);
    } else {
        value = co_await client->retrieve_or_generate(credential_id, bits);
    }
    // Reached after a failed request too. The result is already held outside the client, so
    // closing does not affect it.
    co_await client->close();
    co_return AttemptOutcome{true, std::move(value)};
}

// An empty path counts as no file. The error_code form of exists reports trouble through ec and
// does not throw.
bool file_exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

}  // namespace

DbKeySource db_key_source(const char* value) {
    // Only the exact mode text selects the keychain. An unset variable or any other text, even one
    // differing just in letter case, gives the default.
    return value != nullptr && std::string_view(value) == kKeychainMode ? DbKeySource::Keychain
                                                                        : DbKeySource::Default;
}

DbKeySource db_key_source_from_environment() {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    return db_key_source(std::getenv(std::string(kEncryptionVariable).c_str()));
}

// Decodes the built-in constant and returns its SHA-256 as 64 hexadecimal digits. The result
// depends on nothing else, so each call in the same build gives the same key.
std::string default_db_key() {
    std::array<unsigned char, 32> constant{};
    for (std::size_t i = 0; i < constant.size(); ++i) {
        // Two digits make one byte, high half first: "a3" gives 10 * 16 + 3 = 163.
        constant[i] = static_cast<unsigned char>(hex_digit(kDefaultKeyConstant[2 * i]) << 4 |
                                                 hex_digit(kDefaultKeyConstant[2 * i + 1]));
    }
    return rpc_client::sha256_hex(constant.data(), constant.size());
}

std::string DbKeyError::to_string() const {
    return "Database file " + db_path + " exists but the credential manager has no key " +
           credential_id + " for it; a new key would not open it";
}

// Repeats until a key arrives and has no error result, so with a wrong token or endpoint it keeps
// waiting and logging. The parameters are taken by value because the coroutine uses them long
// after the call expression has ended.
asio::awaitable<std::string> retrieve_or_generate_with_retry(
    std::string endpoint, std::string service_id, std::string service_token,
    std::string credential_id, std::uint64_t bits, std::chrono::nanoseconds delay,
    std::function<void(ClientConfig&)> configure) {
    auto log = zorvan::log::get("credential_manager_client::client");
    const std::string wait = rpc_client::format_duration(delay);
    for (;;) {
        auto outcome =
            co_await attempt(attempt_config(endpoint, service_id, service_token, configure),
                             KeyRequest::RetrieveOrGenerate, credential_id, bits);
        if (outcome.value) co_return std::move(outcome.value).value();
        log->warn("{}{}: {}",
                  outcome.connected ? "Key retrieval failed, retrying in "
                                    : "Credential manager unavailable, retrying in ",
                  wait, zorvan::log_escaped(outcome.value.error().to_string()));
        // The delay is the same after each failure and does not grow.
        co_await pause(delay);
    }
}

// Like the loop above, but it never asks for a new key and has one final error: the service was
// reached and does not have the credential.
asio::awaitable<Result<std::string, DbKeyError>> retrieve_with_retry(
    std::string endpoint, std::string service_id, std::string service_token,
    std::string credential_id, std::string db_path, std::chrono::nanoseconds delay,
    std::function<void(ClientConfig&)> configure) {
    auto log = zorvan::log::get("credential_manager_client::client");
    const std::string wait = rpc_client::format_duration(delay);
    for (;;) {
        auto outcome =
            co_await attempt(attempt_config(endpoint, service_id, service_token, configure),
                             KeyRequest::Retrieve, credential_id, 0);
        if (outcome.value) co_return std::move(outcome.value).value();
        // Waiting would not bring back a missing key, so this ends the loop. Other errors,
        // including denied access, are retried.
        if (outcome.connected &&
            outcome.value.error().kind() == CredentialManagerError::Kind::CredentialNotFound) {
            co_return unexpected(DbKeyError{credential_id, db_path});
        }
        log->warn("{}{}: {}",
                  outcome.connected ? "Key retrieval failed, retrying in "
                                    : "Credential manager unavailable, retrying in ",
                  wait, zorvan::log_escaped(outcome.value.error().to_string()));
        co_await pause(delay);
    }
}

// Only the branch for an existing database can return an error; the other two end with a key.
asio::awaitable<Result<std::string, DbKeyError>> resolve_db_key(std::string service_id,
                                                                std::string service_token,
                                                                std::string credential_id,
                                                                std::string db_path,
                                                                DbKeyOptions options) {
    auto log = zorvan::log::get("credential_manager_client");
    if (db_key_source_from_environment() == DbKeySource::Default) {
        log->info("Using default DB encryption key (file-format protection)");
        co_return default_db_key();
    }
    log->info("ZORVAN_ENCRYPTION=keychain — waiting for DB key from credential manager...");
    // This must be settled before any request: the combined method could create a new key, which
    // would not open a file written with the old one.
    if (file_exists(db_path)) {
        auto key =
            co_await retrieve_with_retry(options.endpoint, service_id, service_token, credential_id,
                                         db_path, options.retry_delay, options.configure);
        co_return key;
    }
    auto key = co_await retrieve_or_generate_with_retry(options.endpoint, service_id, service_token,
                                                        credential_id, kDbKeyBits,
                                                        options.retry_delay, options.configure);
    co_return key;
}

}  // namespace zorvan::credential_manager_client
