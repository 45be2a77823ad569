#pragma once

namespace shellbridge {

// The whole life of the process: logging, the server state, serving standard input
// and output until the client goes away. Returns the exit status.
int run();

}  // namespace shellbridge
