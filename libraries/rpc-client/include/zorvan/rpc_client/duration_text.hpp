#pragma once
// The clients' duration and instant texts live in the networking library.

#include "zorvan/net/duration_text.hpp"

namespace zorvan::rpc_client {

using net::format_duration;
using net::format_system_time;
using net::saturating_add;

}  // namespace zorvan::rpc_client
