#pragma once
// A client library's connection manager over ConnectionCore: the core's failures
// come back as the library's Error (by the library's to_error), and replies can be
// read as the library's records. Config carries the core's Settings under the same
// names. Each library instantiates it once, in its connection.cpp, and declares that
// instantiation extern in its connection.hpp.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"
#include "zorvan/rpc_client/connection_core.hpp"

namespace zorvan::rpc_client {

// The failures both libraries report with the same error and text: those of reaching
// the service, the service's own errors and unwritable requests. nullopt for the rest,
// which each library words its own way.
template <typename Error>
std::optional<Error> shared_error(const Failure& failure) {
    switch (failure.kind) {
        case Failure::Kind::ConnectFailed:
            return Error::connection_failed("WebSocket connection failed: " + failure.text);
        case Failure::Kind::NotConnected:
            return Error::connection_failed("Not connected");
        case Failure::Kind::SendFailed:
            return Error::connection_failed("Failed to send request");
        case Failure::Kind::ChannelClosed:
            return Error::connection_failed("Response channel closed");
        case Failure::Kind::ConnectionLost:
            return Error::connection_failed("Connection lost");
        case Failure::Kind::RpcError:
            return Error::json_rpc_error(failure.code, failure.text);
        case Failure::Kind::BadRequest:
            return Error::serialization_error(failure.json);
        default:
            return std::nullopt;
    }
}

template <typename Config, typename Error>
class BasicConnectionManager {
  public:
    using ToError = Error (*)(const Failure&, const Config&);

    // No I/O, no task. Tasks run on strands of executor, which must outlive them.
    // profile.describe is filled in from to_error.
    BasicConnectionManager(Config config, boost::asio::any_io_executor executor, Profile profile,
                           ToError to_error);
    // Ends the reconnection task and the connection, so nothing outlives the manager.
    ~BasicConnectionManager();
    BasicConnectionManager(const BasicConnectionManager&) = delete;
    BasicConnectionManager& operator=(const BasicConnectionManager&) = delete;

    // Opens a connection (replacing the one in use), or waits for the attempt that
    // is already running and then succeeds.
    boost::asio::awaitable<Result<void, Error>> connect();
    bool is_connected() const;

    // Sends one request (connecting first when needed) and returns the reply's result.
    boost::asio::awaitable<Result<nlohmann::json, Error>> send_request(
        std::string method, nlohmann::ordered_json params);

    // The same, with the result read as R (R::from_json); an unreadable result is a
    // serialization error.
    template <typename R>
    boost::asio::awaitable<Result<R, Error>> send_request_as(std::string method,
                                                             nlohmann::ordered_json params) {
        auto raw = co_await send_request(std::move(method), std::move(params));
        if (!raw) co_return unexpected(std::move(raw).error());
        auto decoded = R::from_json(*raw);
        if (!decoded) co_return unexpected(Error::serialization_error(decoded.error()));
        co_return std::move(decoded).value();
    }

    // Takes the connection out, which ends its task; logs the library's closed text
    // when there was one. A later request or the reconnection task may connect again.
    void close();
    // close() for good: no reconnection, and requests fail as the library says.
    void shutdown();

    void start_reconnection_task();

    const Config& config() const { return config_; }
    std::optional<std::uint64_t> connection_id() const;
    std::size_t pending_requests() const;

  private:
    Config config_;
    ToError to_error_;
    std::shared_ptr<ConnectionCore> core_;
};

// Definitions, instantiated explicitly by each library.

template <typename Config>
Settings settings_of(const Config& config) {
    Settings settings;
    settings.endpoint = config.endpoint;
    settings.connection_timeout = config.connection_timeout;
    settings.request_timeout = config.request_timeout;
    settings.ping_interval = config.ping_interval;
    settings.reconnect_interval = config.reconnect_interval;
    settings.trusted_authorities = config.trusted_authorities;
    if constexpr (requires { config.on_service_state; }) {
        settings.on_service_state = config.on_service_state;
    }
    return settings;
}

template <typename Config, typename Error>
BasicConnectionManager<Config, Error>::BasicConnectionManager(Config config,
                                                              boost::asio::any_io_executor executor,
                                                              Profile profile, ToError to_error)
    : config_(std::move(config)), to_error_(to_error) {
    profile.describe = [to_error, config = config_](const Failure& failure) {
        return to_error(failure, config).to_string();
    };
    core_ = std::make_shared<ConnectionCore>(std::move(executor), settings_of(config_),
                                             std::move(profile));
}

template <typename Config, typename Error>
BasicConnectionManager<Config, Error>::~BasicConnectionManager() {
    core_->shutdown();
}

template <typename Config, typename Error>
boost::asio::awaitable<Result<void, Error>> BasicConnectionManager<Config, Error>::connect() {
    auto core = core_;
    auto connected = co_await core->connect();
    if (!connected) co_return unexpected(to_error_(connected.error(), config_));
    co_return Result<void, Error>{};
}

template <typename Config, typename Error>
bool BasicConnectionManager<Config, Error>::is_connected() const {
    return core_->is_connected();
}

template <typename Config, typename Error>
boost::asio::awaitable<Result<nlohmann::json, Error>>
BasicConnectionManager<Config, Error>::send_request(std::string method,
                                                    nlohmann::ordered_json params) {
    auto core = core_;
    auto reply = co_await core->send_request(std::move(method), std::move(params));
    if (!reply) co_return unexpected(to_error_(reply.error(), config_));
    co_return std::move(reply).value();
}

template <typename Config, typename Error>
void BasicConnectionManager<Config, Error>::close() {
    core_->close();
}

template <typename Config, typename Error>
void BasicConnectionManager<Config, Error>::shutdown() {
    core_->shutdown();
}

template <typename Config, typename Error>
void BasicConnectionManager<Config, Error>::start_reconnection_task() {
    core_->start_reconnection_task();
}

template <typename Config, typename Error>
std::optional<std::uint64_t> BasicConnectionManager<Config, Error>::connection_id() const {
    return core_->connection_id();
}

template <typename Config, typename Error>
std::size_t BasicConnectionManager<Config, Error>::pending_requests() const {
    return core_->pending_requests();
}

}  // namespace zorvan::rpc_client
