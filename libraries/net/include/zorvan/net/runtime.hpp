#pragma once
// The asynchronous runtime shared by a program's service clients: one io_context
// served by a few worker threads. The main thread never runs it; it only starts
// tasks on it and drains channels without waiting.

#include <memory>

namespace boost::asio {
class io_context;
}

namespace zorvan::net {

// The processors this process may run on (its CPU affinity, which `taskset` narrows),
// at least 1: a runtime sized by the machine's count would have more threads than cores.
unsigned usable_cores();

class Runtime {
  public:
    explicit Runtime(unsigned worker_threads = 2);
    // Stops the workers and abandons every task where it is. Must not run on a worker.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io_context();

    // True on one of this runtime's worker threads.
    bool running_in_this_thread() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvan::net
