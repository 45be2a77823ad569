#include "server/replies.hpp"

#include "zorvan/net/json_rpc.hpp"

namespace accountd::server {

namespace json_rpc = zorvan::net::json_rpc;

// nlohmann::json keeps object members in a std::map, so members come out in byte order
// of their keys whatever the order of insertion.
std::string to_compact_json(const nlohmann::json& value) {
    return json_rpc::serialize(value);
}

std::string success_response(nlohmann::json id, nlohmann::json result) {
    return json_rpc::serialize(json_rpc::success_reply(std::move(id), std::move(result)));
}

std::string error_response(nlohmann::json id, std::int32_t code, std::string_view message) {
    return json_rpc::serialize(json_rpc::error_reply(std::move(id), code, message));
}

}  // namespace accountd::server
