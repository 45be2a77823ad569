#pragma once

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace accountd {

class BlockingPool;
class UserStore;

// The period the task really uses: at least one second, and small enough for the timer.
std::chrono::seconds cleanup_period(std::uint64_t interval_secs);

// Removes expired sessions every interval, the first time at once. Ticks that fall due
// during a slow run are delivered late, not skipped. A pass that fails, by an error or
// an exception, is logged ("Session cleanup failed: ...") and the next tick runs as
// usual. Runs until the runtime stops.
boost::asio::awaitable<void> session_cleanup_task(std::shared_ptr<UserStore> store,
                                                  std::shared_ptr<BlockingPool> blocking,
                                                  std::uint64_t interval_secs);

}  // namespace accountd
