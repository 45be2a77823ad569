#pragma once

#include <string>

#include "zorvan/net/json_rpc.hpp"

namespace shellbridge {

// A JSON-RPC error answer: code and message, never a data member.
struct RpcError {
    int code = 0;
    std::string message;
};

inline constexpr int kParseError = zorvan::net::json_rpc::kParseError;
inline constexpr int kInvalidRequest = zorvan::net::json_rpc::kInvalidRequest;
inline constexpr int kMethodNotFound = zorvan::net::json_rpc::kMethodNotFound;
inline constexpr int kInvalidParams = zorvan::net::json_rpc::kInvalidParams;
inline constexpr int kInternalError = zorvan::net::json_rpc::kInternalError;

}  // namespace shellbridge
