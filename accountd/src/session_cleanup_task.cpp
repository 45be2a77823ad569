#include "session_cleanup_task.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking_pool.hpp"
#include "error.hpp"
#include "user_store.hpp"
#include "zorvan/common/logging.hpp"

namespace accountd {

namespace asio = boost::asio;

std::chrono::seconds cleanup_period(std::uint64_t interval_secs) {
    // About a century: far beyond any useful period, and no overflow in the timer.
    constexpr std::uint64_t kLongest = 100ULL * 365 * 86400;
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::clamp<std::uint64_t>(interval_secs, 1, kLongest)));
}

namespace {

// One pass; a pass that ends by an exception is a failure like any other: nobody waits
// for this task, so an exception leaving it would end it unheard.
asio::awaitable<zorvan::Result<std::uint32_t, UserError>> clean_once(UserStore& store,
                                                                     BlockingPool& blocking) {
    try {
        co_return co_await blocking.call([&store] { return store.cleanup_expired_sessions(); });
    } catch (const std::exception& e) {
        co_return zorvan::unexpected(UserError::internal(e.what()));
    } catch (...) {
        co_return zorvan::unexpected(UserError::internal("unexpected failure"));
    }
}

}  // namespace

asio::awaitable<void> session_cleanup_task(std::shared_ptr<UserStore> store,
                                           std::shared_ptr<BlockingPool> blocking,
                                           std::uint64_t interval_secs) {
    auto log = zorvan::log::get("accountd");
    const auto period = cleanup_period(interval_secs);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        due += period;
        auto removed = co_await clean_once(*store, *blocking);
        if (!removed) {
            log->error("Session cleanup failed: {}", removed.error().to_string());
        } else if (*removed > 0) {
            log->info("Cleaned up {} expired sessions", *removed);
        }
    }
}

}  // namespace accountd
