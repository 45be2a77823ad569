/*
 * Runs blocking work on a thread pool and resumes the waiting coroutine on its own executor. The
 * job, its exception and the posted flag are shared between run and the pool thread through the
 * suspended coroutine's frame. A null pool pointer marks shutdown, and the mutex keeps that change
 * from overlapping a post.
 */
#include "blocking_pool.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace accountd {

namespace asio = boost::asio;

struct BlockingPool::Impl {
    // The thread count is stored apart from the pool so that size() still answers after shutdown.
    explicit Impl(unsigned n) : threads(n), pool(std::make_unique<asio::thread_pool>(n)) {}
    unsigned threads;
    std::mutex mutex;  // guards the end of pool against concurrent posts
    std::unique_ptr<asio::thread_pool> pool;
};

BlockingPool::BlockingPool(unsigned threads) {
    // hardware_concurrency may return 0 when the count is unknown; the maximum then gives 2.
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    impl_ = std::make_unique<Impl>(threads);
}

BlockingPool::~BlockingPool() {
    shutdown();
}

void BlockingPool::shutdown() {
    std::unique_ptr<asio::thread_pool> pool;
    {
        // The pool is taken out under the lock but joined outside it, because a running job that
        // calls run or running_in_this_thread needs the same mutex and would otherwise deadlock
        // with the join. A later call finds null and returns.
        std::lock_guard lock(impl_->mutex);
        if (!impl_->pool) return;
        impl_->pool->stop();
        pool.swap(impl_->pool);
    }
    pool->join();
    pool.reset();
}

unsigned BlockingPool::size() const {
    return impl_->threads;
}

bool BlockingPool::running_in_this_thread() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pool && impl_->pool->get_executor().running_in_this_thread();
}

asio::awaitable<void> BlockingPool::run(std::function<void()> work) {
    std::exception_ptr failure;
    bool posted = false;
    auto initiate = [this, &work, &failure, &posted](auto handler) {
        // The handler resumes the awaiting task; the guard keeps its executor alive
        // while the work runs elsewhere.
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        std::lock_guard lock(impl_->mutex);
        if (!impl_->pool) {
            asio::post(guard.get_executor(), std::move(handler));
            return;
        }
        // Set before the post, since the job may finish and resume the coroutine on another thread
        // before post returns.
        posted = true;
        asio::post(*impl_->pool, [handler = std::move(handler), guard = std::move(guard), &work,
                                  &failure]() mutable {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            // Posting the handler, not calling it, moves the coroutine off the pool thread. The
            // guard is released only once the handler is queued, so its executor does not run out
            // of work in between.
            auto executor = guard.get_executor();
            asio::post(executor, std::move(handler));
            guard.reset();
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate,
                                                                         asio::use_awaitable);
    // Reached without a post only after shutdown; the work then runs here and its exceptions
    // propagate directly.
    if (!posted) work();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace accountd
