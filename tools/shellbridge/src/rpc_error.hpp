#pragma once

#include <string>

namespace shellbridge {

// A JSON-RPC error answer: code and message, never a data member.
struct RpcError {
    int code = 0;
    std::string message;
};

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

}  // namespace shellbridge
