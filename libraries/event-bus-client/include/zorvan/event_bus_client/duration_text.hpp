#pragma once
// The log texts of durations come from the networking library.

#include <algorithm>
#include <string>

#include "zorvan/event_bus_client/config.hpp"
#include "zorvan/net/duration_text.hpp"

namespace zorvan::event_bus_client {

using net::whole_milliseconds;

// The compact form the logs use: "4s", "1.5s", "100ms", "1.2µs", "7ns"; this client
// never writes a negative duration, so one reads as "0ns".
inline std::string format_duration(Duration duration) {
    return net::format_duration(std::max(duration, Duration::zero()));
}

}  // namespace zorvan::event_bus_client
