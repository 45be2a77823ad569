// accountd: the account service. The service client libraries and the WebSocket server
// are bound into ServiceBindings here as they become part of the build.

#include "service.hpp"

int main() {
    return accountd::run_process(accountd::ServiceBindings{});
}
