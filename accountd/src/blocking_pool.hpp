#pragma once
// Threads for work that blocks: Argon2id and the user store's database calls. Tasks on
// the asynchronous runtime hand such work over and are resumed on their own executor
// when it is done, so the runtime's worker threads never block on it.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace accountd {

class BlockingPool {
  public:
    // 0 threads: one per processor core, at least two.
    explicit BlockingPool(unsigned threads = 0);
    // Waits for the work in progress; work still queued is dropped.
    ~BlockingPool();
    // The same, ahead of destruction: the runtime's io_context must still exist while
    // queued work is dropped, since dropping it destroys the tasks that wait for it.
    void shutdown();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    unsigned size() const;
    // True on one of this pool's threads.
    bool running_in_this_thread() const;

    // Runs work on a pool thread; the awaiting task resumes on its own executor. An
    // exception thrown by the work is rethrown in the awaiting task. After shutdown the
    // work runs on the caller's thread.
    boost::asio::awaitable<void> run(std::function<void()> work);

    // The same, for work with a result.
    template <typename F, typename R = std::invoke_result_t<F&>>
    boost::asio::awaitable<R> call(F work) {
        std::optional<R> result;
        std::function<void()> job = [&result, &work] { result.emplace(work()); };
        co_await run(std::move(job));
        co_return std::move(*result);
    }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace accountd
