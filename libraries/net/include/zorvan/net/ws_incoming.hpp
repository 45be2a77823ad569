#pragma once
// What one read of a server-side WebSocket connection gives.

#include <string>

namespace zorvan::net {

struct WsIncoming {
    enum class Kind {
        Text,    // data: the message
        Binary,  // data: the message
        Closed,  // the peer sent a close message; data: its status code, empty when none
        Ended,   // the stream ended without a close message
        Error,   // data: the error's description
    };
    Kind kind;
    std::string data;
};

}  // namespace zorvan::net
