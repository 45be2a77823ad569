#pragma once
// What a client tells its user about reaching its service: the service was lost (the
// connection ended, or an attempt to open one failed, while it was up) and it is back
// (a connection was opened after that). Each is told once per change; repeated failed
// attempts during one outage are not.

#include <functional>

namespace zorvan::rpc_client {

enum class ServiceState { Lost, Restored };

// Called on one of the client's threads with no lock of the slot held; calls come in
// the order of the changes and never two at a time. It must not block or call back
// into the client.
using ServiceStateObserver = std::function<void(ServiceState)>;

}  // namespace zorvan::rpc_client
