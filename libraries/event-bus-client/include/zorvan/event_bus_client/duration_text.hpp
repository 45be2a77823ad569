#pragma once

#include <string>

#include "zorvan/event_bus_client/config.hpp"

namespace zorvan::event_bus_client {

// The compact form the logs use: "4s", "1.5s", "100ms", "1.2µs", "7ns".
std::string format_duration(Duration duration);

// Whole milliseconds, rounded down, as the Timeout error carries them.
std::uint64_t whole_milliseconds(Duration duration);

}  // namespace zorvan::event_bus_client
