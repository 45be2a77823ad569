#pragma once

#include <chrono>
#include <functional>

namespace zorvan::rpc_client {

// The wall clock of the caches; an empty function means the system clock. Tests
// substitute their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

}  // namespace zorvan::rpc_client
