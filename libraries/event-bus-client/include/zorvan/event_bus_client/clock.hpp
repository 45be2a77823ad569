#pragma once
// The client's clock is the networking library's injectable one.

#include "zorvan/event_bus_client/config.hpp"
#include "zorvan/net/clock.hpp"

namespace zorvan::event_bus_client {

using net::Clock;
using net::ManualClock;
using net::steady_clock;

}  // namespace zorvan::event_bus_client
