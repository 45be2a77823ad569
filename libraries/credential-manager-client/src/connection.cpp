#include "zorvan/credential_manager_client/connection.hpp"

#include "zorvan/net/asio.hpp"

#include "zorvan/rpc_client/connection_core.hpp"

namespace zorvan::credential_manager_client {

namespace asio = boost::asio;
using rpc_client::Failure;

namespace {

CredentialManagerError to_error(const Failure& failure, const ClientConfig& config) {
    using Error = CredentialManagerError;
    switch (failure.kind) {
        case Failure::Kind::ConnectFailed:
            return Error::connection_failed("WebSocket connection failed: " + failure.text);
        case Failure::Kind::ConnectTimeout:
            return Error::request_timeout(config.connection_timeout);
        case Failure::Kind::NotConnected:
            return Error::connection_failed("Not connected");
        case Failure::Kind::SendFailed:
            return Error::connection_failed("Failed to send request");
        case Failure::Kind::ChannelClosed:
            return Error::connection_failed("Response channel closed");
        case Failure::Kind::ReplyTimeout:
            return Error::request_timeout(config.request_timeout);
        case Failure::Kind::ConnectionLost:
            return Error::connection_failed("Connection lost");
        case Failure::Kind::RpcError:
            return Error::json_rpc_error(failure.code, failure.text);
        case Failure::Kind::Neither:
            return Error::protocol_error("Response has neither result nor error");
        case Failure::Kind::BadReply:
            return Error::protocol_error("Invalid JSON-RPC response: " + failure.json.to_string());
        case Failure::Kind::BadRequest:
            return Error::serialization_error(failure.json);
        case Failure::Kind::Closed:
            return Error::connection_failed("Client closed");
    }
    return Error::connection_failed(failure.text);
}

rpc_client::Settings settings_of(const ClientConfig& config) {
    rpc_client::Settings settings;
    settings.endpoint = config.endpoint;
    settings.connection_timeout = config.connection_timeout;
    settings.request_timeout = config.request_timeout;
    settings.ping_interval = config.ping_interval;
    settings.reconnect_interval = config.reconnect_interval;
    return settings;
}

rpc_client::Profile profile_of(const ClientConfig& config) {
    rpc_client::Profile profile;
    profile.log_target = "credential_manager_client::connection";
    profile.established_prefix = "Credential manager WebSocket connection established (id: ";
    profile.closed_text = "Credential manager connection closed";
    profile.reconnected_text = "Successfully reconnected to credential manager";
    profile.reconnect_failed_prefix = "Reconnection to credential manager failed: ";
    profile.trace_writes = false;
    profile.describe = [config](const Failure& failure) {
        return to_error(failure, config).to_string();
    };
    return profile;
}

}  // namespace

ConnectionManager::ConnectionManager(ClientConfig config, asio::any_io_executor executor)
    : config_(std::move(config)),
      core_(std::make_shared<rpc_client::ConnectionCore>(std::move(executor), settings_of(config_),
                                                         profile_of(config_))) {}

ConnectionManager::~ConnectionManager() {
    core_->shutdown();
}

asio::awaitable<Result<void, CredentialManagerError>> ConnectionManager::connect() {
    auto core = core_;
    auto connected = co_await core->connect();
    if (!connected) co_return unexpected(to_error(connected.error(), config_));
    co_return Result<void, CredentialManagerError>{};
}

bool ConnectionManager::is_connected() const {
    return core_->is_connected();
}

asio::awaitable<Result<nlohmann::json, CredentialManagerError>> ConnectionManager::send_request(
    std::string method, nlohmann::ordered_json params) {
    auto core = core_;
    auto reply = co_await core->send_request(std::move(method), std::move(params));
    if (!reply) co_return unexpected(to_error(reply.error(), config_));
    co_return std::move(reply).value();
}

void ConnectionManager::close() {
    core_->close();
}

void ConnectionManager::shutdown() {
    core_->shutdown();
}

void ConnectionManager::start_reconnection_task() {
    core_->start_reconnection_task();
}

std::optional<std::uint64_t> ConnectionManager::connection_id() const {
    return core_->connection_id();
}

std::size_t ConnectionManager::pending_requests() const {
    return core_->pending_requests();
}

}  // namespace zorvan::credential_manager_client
