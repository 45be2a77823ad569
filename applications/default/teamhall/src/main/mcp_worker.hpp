#pragma once
// The task that owns teamhall's connection to the MCP tool service: it serves the UI's
// requests one at a time through the identity tools and answers each on the response
// channel. A lost or refused connection is made again with back-off, which starts over
// only once the service has answered a call; meanwhile requests are answered with their
// error, except the updates, which wait and go out in order once connected.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "main/worker_messages.hpp"
#include "mcp/mcp_client.hpp"

namespace teamhall {

struct WorkerSettings {
    std::string endpoint = mcp::kDefaultEndpoint;
    mcp::ClientSettings client;
    // Waits between connect attempts of one outage; the last one repeats. A connection
    // lost after an answered call is made again at once.
    std::vector<std::chrono::milliseconds> backoff = {
        std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
        std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};
    // Updates kept while there is no connection; one more is answered with its error.
    std::size_t kept_updates = 256;
};

boost::asio::awaitable<void> run_mcp_worker(zorvan::net::Receiver<WorkerRequest> requests,
                                            zorvan::net::Sender<WorkerResponse> responses,
                                            WorkerSettings settings = {});

// One id of a role path: refused when empty, "." or "..", or when it holds "/", "\",
// NUL or another control character.
bool valid_role_path_part(std::string_view id);

// The error prefix of a request ("Load tree failed: " ...); for LoadRoleFiles, that
// of its tasks half.
std::string_view error_prefix(const WorkerRequest& request);

}  // namespace teamhall
