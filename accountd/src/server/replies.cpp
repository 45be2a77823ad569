#include "server/replies.hpp"

namespace accountd::server {

// nlohmann::json keeps object members in a std::map, so members come out in byte order
// of their keys whatever the order of insertion.
std::string to_compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string success_response(nlohmann::json id, nlohmann::json result) {
    nlohmann::json reply = nlohmann::json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["result"] = std::move(result);
    return to_compact_json(reply);
}

std::string error_response(nlohmann::json id, std::int32_t code, std::string_view message) {
    nlohmann::json error = nlohmann::json::object();
    error["code"] = code;
    error["message"] = std::string(message);
    nlohmann::json reply = nlohmann::json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["error"] = std::move(error);
    return to_compact_json(reply);
}

}  // namespace accountd::server
