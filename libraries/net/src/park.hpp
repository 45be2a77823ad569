#pragma once
// A wake-up for waiting tasks that park their own completion handlers instead of a
// timer: a wake costs one deferred post and no timer queue update, and a wake from a
// worker thread runs the woken task on that thread once its handler returns rather
// than waking another thread for it. A parked handler holds work on its executor, as a
// pending timer would, and the context's shutdown destroys what is still parked, so an
// abandoned task goes with it.

#include "zorvan/net/asio.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zorvan::net::detail {

using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
// The same strand holding work, as a work guard's executor gives it.
using TrackedIoStrand =
    boost::asio::strand<boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>>;
using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;

// Asio 1.74's target() casts without checking the type, so the type is checked first.
template <typename T>
const T* target_of(const boost::asio::any_io_executor& executor) {
    if (!executor || executor.target_type() != typeid(T)) return nullptr;
    return executor.target<T>();
}

inline bool is_strand(const boost::asio::any_io_executor& executor) {
    return target_of<IoStrand>(executor) != nullptr ||
           target_of<TrackedIoStrand>(executor) != nullptr ||
           target_of<AnyStrand>(executor) != nullptr;
}

// True when executor is a strand whose handler is running on this thread: code here
// then has that strand's exclusive use.
inline bool running_here(const boost::asio::any_io_executor& executor) {
    if (const auto* strand = target_of<IoStrand>(executor)) return strand->running_in_this_thread();
    if (const auto* strand = target_of<TrackedIoStrand>(executor)) {
        return strand->running_in_this_thread();
    }
    if (const auto* strand = target_of<AnyStrand>(executor)) return strand->running_in_this_thread();
    return false;
}

class Wake;

class ParkService
    : public boost::asio::detail::execution_context_service_base<ParkService> {
  public:
    explicit ParkService(boost::asio::execution_context& context)
        : boost::asio::detail::execution_context_service_base<ParkService>(context) {}

    void add(Wake* wake) {
        std::lock_guard lock(mutex_);
        wakes_.push_back(wake);
    }
    void remove(Wake* wake) {
        std::lock_guard lock(mutex_);
        auto it = std::find(wakes_.begin(), wakes_.end(), wake);
        if (it != wakes_.end()) {
            *it = wakes_.back();
            wakes_.pop_back();
        }
    }
    inline void shutdown() override;

  private:
    std::mutex mutex_;
    std::vector<Wake*> wakes_;
};

class Wake {
  public:
    Wake() = default;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake() {
        ParkService* service = nullptr;
        {
            std::lock_guard lock(mutex_);
            service = std::exchange(service_, nullptr);
        }
        if (service) service->remove(this);
    }

    // Wakes every parked task, or the next wait when none is parked; from any thread.
    void notify() { notify(false); }

    // As notify(), but a task parked on the strand running this handler resumes here
    // and now, before notify_here() returns, instead of after a hand-off.
    void notify_here() { notify(true); }

    boost::asio::awaitable<void> wait() {
        {
            std::lock_guard lock(mutex_);
            if (fired_) {
                fired_ = false;
                co_return;
            }
        }
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) { park(std::move(handler)); }, boost::asio::use_awaitable);
    }

    struct Parked {
        virtual ~Parked() = default;
        virtual void resume() = 0;
        virtual void resume_here() = 0;
    };

    // The context is going: its tasks are destroyed, not resumed.
    std::vector<std::unique_ptr<Parked>> release() {
        std::lock_guard lock(mutex_);
        service_ = nullptr;
        return std::move(parked_);
    }

  private:
    void notify(bool here) {
        std::vector<std::unique_ptr<Parked>> parked;
        {
            std::lock_guard lock(mutex_);
            if (parked_.empty()) {
                fired_ = true;
                return;
            }
            parked.swap(parked_);
        }
        for (auto& p : parked) {
            if (here) {
                p->resume_here();
            } else {
                p->resume();
            }
        }
    }

    template <typename Handler>
    struct ParkedHandler final : Parked {
        using Executor = boost::asio::associated_executor_t<Handler>;
        ParkedHandler(Handler h, Executor ex)
            : handler(std::move(h)), work(boost::asio::make_work_guard(ex)) {}
        // Deferred, not posted: the woken task runs on the waking thread once its
        // handler returns, rather than waking another thread for it.
        void resume() override {
            auto executor = work.get_executor();
            boost::asio::defer(executor, std::move(handler));
            work.reset();
        }
        void resume_here() override {
            if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
                if (running_here(work.get_executor())) {
                    // The task's own strand runs this handler: no other of its handlers
                    // can run meanwhile, so it may go on right here.
                    Handler resumed(std::move(handler));
                    work.reset();
                    std::move(resumed)();
                    return;
                }
            }
            resume();
        }
        Handler handler;
        boost::asio::executor_work_guard<Executor> work;
    };

    template <typename Handler>
    void park(Handler handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto& service = boost::asio::use_service<ParkService>(executor.context());
        ParkService* old = nullptr;
        bool add = false;
        {
            std::lock_guard lock(mutex_);
            if (service_ != &service) {
                old = service_;
                service_ = &service;
                add = true;
            }
        }
        if (old) old->remove(this);
        if (add) service.add(this);
        std::unique_lock lock(mutex_);
        if (fired_) {
            fired_ = false;
            lock.unlock();
            boost::asio::defer(executor, std::move(handler));
            return;
        }
        parked_.push_back(std::make_unique<ParkedHandler<Handler>>(std::move(handler), executor));
    }

    std::mutex mutex_;
    bool fired_ = false;
    std::vector<std::unique_ptr<Parked>> parked_;
    ParkService* service_ = nullptr;
};

inline void ParkService::shutdown() {
    std::vector<std::unique_ptr<Wake::Parked>> parked;
    {
        std::lock_guard lock(mutex_);
        for (Wake* wake : wakes_) {
            for (auto& p : wake->release()) parked.push_back(std::move(p));
        }
        wakes_.clear();
    }
    // Destroying the tasks may destroy wakes too, which find themselves unregistered.
    parked.clear();
}

}  // namespace zorvan::net::detail
