/*
 * Runs one Boost.Asio io_context on a fixed set of worker threads and reports how many cores the
 * process may use. The work guard keeps run() from returning while nothing is queued, so workers
 * stay up until the destructor stops the context and joins them.
 */
#include "zorvan/net/runtime.hpp"

#include "zorvan/net/asio.hpp"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <thread>
#include <vector>

#include "zorvan/common/logging.hpp"

namespace zorvan::net {

// Prefers the affinity mask to the machine's core count: a process pinned to 2 of 16 cores gets 2.
// The fallback is at least 1, since hardware_concurrency() may return 0.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

struct Runtime::Impl {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::vector<std::thread> workers;
};

Runtime::Runtime(unsigned worker_threads) : impl_(std::make_unique<Impl>()) {
    if (worker_threads == 0) worker_threads = 1;
    impl_->workers.reserve(worker_threads);
    for (unsigned i = 0; i < worker_threads; ++i) {
        impl_->workers.emplace_back([io = &impl_->io] {
            // A task's exception must not take the process down; tasks turn their own
            // failures into errors, so anything arriving here is a bug worth a line.
            for (;;) {
                try {
                    // An exception leaves run() without stopping the context, so the loop can call
                    // it again with no restart(). A normal return means the context was stopped.
                    io->run();
                    return;
                } catch (const std::exception& e) {
                    zorvan::log::get("zorvan::net")
                        ->error("Unhandled exception in task: {}", e.what());
                } catch (...) {
                    zorvan::log::get("zorvan::net")->error("Unhandled exception in task");
                }
            }
        });
    }
}

Runtime::~Runtime() {
    // On a worker thread the join below would wait for itself.
    assert(!running_in_this_thread());
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    // Destroying the io_context destroys the suspended tasks with it.
}

boost::asio::io_context& Runtime::io_context() {
    return impl_->io;
}

bool Runtime::running_in_this_thread() const {
    auto self = std::this_thread::get_id();
    for (const auto& t : impl_->workers) {
        if (t.get_id() == self) return true;
    }
    return false;
}

}  // namespace zorvan::net
