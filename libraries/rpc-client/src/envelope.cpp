/*
 * Writes JSON-RPC requests and reads replies, turning JSON exceptions and malformed replies into
 * JsonError results. A reply that arrives as text is parsed first and then goes through the same
 * checks as one that is already a JSON value. Those checks settle whether it carries an error, a
 * result or neither.
 */
#include "zorvan/rpc_client/envelope.hpp"

#include "zorvan/common/random.hpp"
#include "zorvan/net/json_rpc.hpp"
#include "zorvan/rpc_client/json_read.hpp"

namespace zorvan::rpc_client {

std::string new_request_id() {
    return zorvan::uuid_v4_text();
}

Result<std::string, JsonError> write_request(std::string_view method,
                                             const nlohmann::ordered_json& params,
                                             std::string_view id) {
    // nlohmann throws when it serializes a string that is not valid UTF-8; the caller gets that as
    // an error result.
    try {
        return net::json_rpc::write_request(id, method, params);
    } catch (const nlohmann::json::exception& e) {
        return unexpected(describe_json_exception(e));
    }
}

Result<ParsedReply, JsonError> parse_reply(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return unexpected(value.error());
    return read_reply(*value);
}

Result<ParsedReply, JsonError> read_reply(const nlohmann::json& v) {
    return json_read::decode([&] {
        if (!v.is_object()) {
            json_read::fail("invalid type: expected struct JsonRpcResponse, found " +
                            json_read::describe(v));
        }
        // A missing member becomes a null pointer, which the json_read functions report as a
        // missing field.
        auto member = [&](const char* name) -> const nlohmann::json* {
            auto it = v.find(name);
            return it == v.end() ? nullptr : &*it;
        };
        // The jsonrpc member must be present and a string, but its value is not compared with a
        // version.
        ParsedReply reply;
        (void)json_read::string(member("jsonrpc"), "jsonrpc");
        reply.id = json_read::string(member("id"), "id");
        const nlohmann::json* error = member("error");
        const nlohmann::json* result = member("result");
        // A null error counts as absent, so {"error": null, "result": 5} is read as a result. With
        // both members missing or null, kind keeps its initial value and the reply is still
        // returned, id included.
        if (error != nullptr && !error->is_null()) {
            if (!error->is_object()) {
                json_read::fail(
                    "invalid type for field `error`: expected struct JsonRpcError, found " +
                    json_read::describe(*error));
            }
            auto code = error->find("code");
            auto message = error->find("message");
            reply.kind = ParsedReply::Kind::Error;
            reply.code = json_read::i64(code == error->end() ? nullptr : &*code, "code");
            reply.message =
                json_read::string(message == error->end() ? nullptr : &*message, "message");
        } else if (result != nullptr && !result->is_null()) {
            reply.kind = ParsedReply::Kind::Result;
            reply.result = *result;
        }
        return reply;
    });
}

}  // namespace zorvan::rpc_client
