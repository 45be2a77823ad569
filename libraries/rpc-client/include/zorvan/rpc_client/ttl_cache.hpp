#pragma once
// A bounded least-recently-used cache whose entries remember when they were stored
// and when they expire. get() answers only fresh entries and makes them most recent;
// get_stale() answers any entry stored no longer ago than a maximum age, fresh or
// not, without changing recency. An expired entry stays until a sweep
// (cleanup_expired) or a put removes it, so the stale read can still find it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "zorvan/rpc_client/duration_text.hpp"
#include "zorvan/rpc_client/wall_clock.hpp"

namespace zorvan::rpc_client {

template <typename V>
struct CacheEntry {
    V value;
    std::chrono::system_clock::time_point inserted_at;
    std::chrono::system_clock::time_point expires_at;
};

// Where a cache logs (trace level). The capability caches are verbose: they also log
// misses, hits, expiries, sweeps and clears; the credential cache logs only puts and
// stale reads.
struct CacheLog {
    std::shared_ptr<spdlog::logger> logger;
    bool verbose = false;
};

template <typename V>
class TtlCache {
  public:
    TtlCache(std::size_t capacity, std::chrono::nanoseconds default_ttl, CacheLog log,
             WallClock clock = {})
        : capacity_(capacity == 0 ? 1 : capacity),
          default_ttl_(default_ttl),
          log_(std::move(log)),
          clock_(clock ? std::move(clock) : WallClock(&std::chrono::system_clock::now)) {}

    std::optional<V> get(const std::string& key) {
        {
            // The entry already most recent needs no reordering: readers then share the
            // lock, so a key read over and over by many callers does not serialise them.
            std::shared_lock lock(mutex_);
            auto it = index_.find(key);
            if (it == index_.end()) {
                verbose("Cache miss");
                return std::nullopt;
            }
            if (it->second == order_.begin()) return fresh(it->second->second);
        }
        std::unique_lock lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) {
            verbose("Cache miss");
            return std::nullopt;
        }
        order_.splice(order_.begin(), order_, it->second);
        return fresh(it->second->second);
    }

    std::optional<V> get_stale(const std::string& key, std::chrono::nanoseconds max_age) const {
        std::shared_lock lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        const CacheEntry<V>& entry = it->second->second;
        if (clock_() <= saturating_add(entry.inserted_at, max_age)) {
            trace("Retrieved stale cache entry within max age");
            return entry.value;
        }
        verbose("Stale cache entry too old");
        return std::nullopt;
    }

    void insert(std::string key, V value) {
        insert_with_ttl(std::move(key), std::move(value), default_ttl_);
    }

    void insert_with_ttl(std::string key, V value, std::chrono::nanoseconds ttl) {
        auto now = clock_();
        CacheEntry<V> entry{std::move(value), now, saturating_add(now, ttl)};
        {
            std::unique_lock lock(mutex_);
            auto it = index_.find(key);
            if (it != index_.end()) {
                it->second->second = std::move(entry);
                order_.splice(order_.begin(), order_, it->second);
            } else {
                if (index_.size() >= capacity_) {
                    index_.erase(order_.back().first);
                    order_.pop_back();
                }
                order_.emplace_front(key, std::move(entry));
                index_.emplace(std::move(key), order_.begin());
            }
            if (log_.logger)
                log_.logger->trace("Inserted cache entry with TTL {}", format_duration(ttl));
        }
    }

    std::uint64_t cleanup_expired() {
        std::unique_lock lock(mutex_);
        std::vector<std::string> expired;
        for (const auto& [key, entry] : order_) {
            if (entry.expires_at < clock_()) expired.push_back(key);
        }
        for (const auto& key : expired) {
            auto it = index_.find(key);
            order_.erase(it->second);
            index_.erase(it);
        }
        auto count = static_cast<std::uint64_t>(expired.size());
        if (log_.verbose && log_.logger) log_.logger->trace("Cleaned up {} expired entries", count);
        return count;
    }

    void clear() {
        std::unique_lock lock(mutex_);
        order_.clear();
        index_.clear();
        verbose("Cache cleared");
    }

    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return index_.size();
    }
    // Whether the key is stored at all (fresh or not), without changing recency.
    bool contains(const std::string& key) const {
        std::shared_lock lock(mutex_);
        return index_.count(key) != 0;
    }
    std::size_t capacity() const { return capacity_; }
    std::chrono::nanoseconds default_ttl() const { return default_ttl_; }

  private:
    // The entry's value while it has not expired; under the lock.
    std::optional<V> fresh(const CacheEntry<V>& entry) const {
        if (clock_() > entry.expires_at) {
            verbose("Cache entry expired for key");
            return std::nullopt;
        }
        verbose("Cache hit");
        return entry.value;
    }

    void trace(const char* text) const {
        if (log_.logger) log_.logger->trace(text);
    }
    void verbose(const char* text) const {
        if (log_.verbose) trace(text);
    }

    using Order = std::list<std::pair<std::string, CacheEntry<V>>>;

    const std::size_t capacity_;
    const std::chrono::nanoseconds default_ttl_;
    const CacheLog log_;
    const WallClock clock_;
    mutable std::shared_mutex mutex_;
    Order order_;  // most recently used first
    std::unordered_map<std::string, typename Order::iterator> index_;
};

}  // namespace zorvan::rpc_client
