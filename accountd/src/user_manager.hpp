#pragma once
// The service facade that the server dispatches to. Start-up fills it; a copy has its
// own configuration and shares the handles.

#include <memory>

#include "config.hpp"

namespace accountd {

class AuthProvider;
class BlockingPool;
class UserStore;
namespace capability {
class CapabilityClient;
}

struct UserManager {
    UserManagerConfig config;
    std::shared_ptr<UserStore> store;
    std::shared_ptr<AuthProvider> auth_provider;
    std::shared_ptr<capability::CapabilityClient> capability_client;
    // Where the store's blocking calls run, off the asynchronous worker threads.
    std::shared_ptr<BlockingPool> blocking;
};

}  // namespace accountd
