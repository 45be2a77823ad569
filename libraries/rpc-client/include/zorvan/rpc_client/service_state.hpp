#pragma once
// What a client tells its user about reaching its service: the service was lost (the
// connection ended, or an attempt to open one failed, while it was up), it stopped
// answering (a request got no reply within its time limit on the connection still
// open, while it was up), and it is back (a connection was opened after that, or a
// request on the open one was answered in time). Each is told once per change; repeated
// failures during one outage are not, nor the loss of a connection to a service that
// had stopped answering.

#include <functional>

namespace zorvan::rpc_client {

enum class ServiceState { Lost, Stalled, Restored };

// Called on one of the client's threads with no lock of the slot held; calls come in
// the order of the changes and never two at a time. It must not block or call back
// into the client.
using ServiceStateObserver = std::function<void(ServiceState)>;

}  // namespace zorvan::rpc_client
