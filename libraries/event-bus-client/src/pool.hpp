#pragma once
// The client's owner of connections: lends them as PooledConnection values that give
// themselves back when dropped, creates them on demand up to the limit, keeps the
// idle ones tested (health task) and reconnects when none is left (reconnection loop).

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async_mutex.hpp"
#include "connection.hpp"
#include "zorvan/event_bus_client/clock.hpp"
#include "zorvan/event_bus_client/config.hpp"
#include "zorvan/event_bus_client/events.hpp"
#include "zorvan/net/channel.hpp"

namespace zorvan::event_bus_client {

using StateSender = net::Sender<ConnectionStateChange>;

struct PoolSettings {
    std::string url;
    std::optional<std::string> auth_token;
    Duration min_backoff{};
    Duration max_backoff{};
    bool auto_reconnect = false;
    bool unlimited_retries = false;
    std::size_t max_connections = 1;
    Duration connection_timeout{};
    Duration health_check_interval{};
    Duration idle_timeout{};

    // Fixed by the protocol of the pool, not by the configuration.
    Duration health_check_timeout = std::chrono::seconds(5);
    Duration reconnect_poll = std::chrono::seconds(5);
    Duration capacity_poll = std::chrono::milliseconds(100);

    static PoolSettings from_config(const EventBusConfig& config);
};

struct PoolStats {
    std::size_t total = 0;
    std::size_t active = 0;
    std::size_t idle = 0;
    std::size_t max = 0;
    bool operator==(const PoolStats&) const = default;
};

class ConnectionPool;

class PooledConnection {
  public:
    PooledConnection(std::string id, ConnectionHandle handle, std::shared_ptr<ConnectionPool> pool);
    PooledConnection(PooledConnection&& other) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    // Gives the connection back to the pool, without waiting for any lock.
    ~PooledConnection();

    boost::asio::awaitable<Result<nlohmann::json, EventBusError>> send_request(
        std::string method, nlohmann::json params, Duration timeout, ResultHook hook = {});

    const std::string& id() const { return id_; }
    const std::shared_ptr<Connection>& connection() const;

  private:
    void give_back();

    std::string id_;
    std::optional<ConnectionHandle> handle_;
    std::shared_ptr<ConnectionPool> pool_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    // Background tasks and asynchronous returns run on `executor`.
    static std::shared_ptr<ConnectionPool> create(PoolSettings settings, StateSender state_sender,
                                                  std::shared_ptr<Clock> clock,
                                                  boost::asio::any_io_executor executor);

    // Stores the event sender and starts the health task and, when configured, the
    // reconnection loop; a second start is ignored.
    void start(EventSender events);

    boost::asio::awaitable<Result<PooledConnection, EventBusError>> get_connection();
    boost::asio::awaitable<PoolStats> stats();
    boost::asio::awaitable<std::optional<ConnectionHandle>> take_idle();

    // One pass of the health task.
    boost::asio::awaitable<void> health_pass();

    std::size_t total_count() const { return total_count_.load(); }
    // How many counted connections the pool has thrown out so far; only grows.
    std::uint64_t losses() const { return losses_.load(); }
    std::size_t active_count() const { return active_count_.load(); }
    const PoolSettings& settings() const { return settings_; }

  private:
    friend class PooledConnection;
    struct Reservation;

    ConnectionPool(PoolSettings settings, StateSender state_sender, std::shared_ptr<Clock> clock,
                   boost::asio::any_io_executor executor);

    boost::asio::awaitable<Result<ConnectionHandle, EventBusError>> get_shared_connection();
    // Nothing when no place is left.
    boost::asio::awaitable<std::optional<Result<ConnectionHandle, EventBusError>>>
    create_connection();
    Result<std::shared_ptr<Connection>, EventBusError> build_connection() const;
    void give_back(std::string id, ConnectionHandle handle);
    // Counts n connections as lost and no longer in the pool; the total before.
    std::size_t uncount_lost(std::size_t n);

    static boost::asio::awaitable<void> health_check_task(std::shared_ptr<ConnectionPool> pool);
    static boost::asio::awaitable<void> reconnection_loop(std::shared_ptr<ConnectionPool> pool,
                                                          EventSender events);
    static boost::asio::awaitable<void> pool_cleanup_task(std::string id, ConnectionHandle handle,
                                                          std::shared_ptr<ConnectionPool> pool);

    const PoolSettings settings_;
    const std::shared_ptr<Clock> clock_;
    const boost::asio::any_io_executor executor_;

    AsyncMutex idle_mutex_;
    std::deque<ConnectionHandle> idle_;  // guarded by idle_mutex_
    std::atomic<std::size_t> active_count_{0};
    std::atomic<std::size_t> total_count_{0};
    std::atomic<std::uint64_t> losses_{0};
    // Makes a loss and the lower count it leaves one step for the reconnection loop,
    // which must not take a pool about to be empty for one that still has connections.
    std::mutex loss_mutex_;

    std::mutex mutex_;  // guards the three below
    bool running_ = false;
    std::optional<EventSender> event_sender_;
    StateSender state_sender_;
};

}  // namespace zorvan::event_bus_client
