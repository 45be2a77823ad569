#pragma once
// The clients' stop signal, sleep and ticker live in the networking library.

#include "zorvan/net/stop_signal.hpp"

namespace zorvan::rpc_client {

using net::sleep_until;
using net::StopSignal;
using net::Ticker;

}  // namespace zorvan::rpc_client
