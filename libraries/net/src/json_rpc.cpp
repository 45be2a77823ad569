#include "zorvan/net/json_rpc.hpp"

#include <limits>

namespace zorvan::net::json_rpc {

namespace {

nlohmann::json envelope(nlohmann::json id, std::string_view method, nlohmann::json params) {
    nlohmann::json request = nlohmann::json::object();
    request["id"] = std::move(id);
    request["jsonrpc"] = "2.0";
    request["method"] = std::string(method);
    request["params"] = std::move(params);
    return request;
}

}  // namespace

nlohmann::json make_request(std::int64_t id, std::string_view method, nlohmann::json params) {
    return envelope(nlohmann::json(id), method, std::move(params));
}

nlohmann::json make_request(std::uint64_t id, std::string_view method, nlohmann::json params) {
    return envelope(nlohmann::json(id), method, std::move(params));
}

std::string serialize(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> parse(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

Reply classify_reply(const nlohmann::json& value) {
    Reply reply;
    if (!value.is_object()) return reply;
    if (auto it = value.find("id"); it != value.end()) reply.id = &*it;
    if (auto it = value.find("error"); it != value.end()) {
        reply.kind = Reply::Kind::Error;
        if (it->is_object()) {
            if (auto m = it->find("message"); m != it->end() && m->is_string()) {
                reply.error.message = m->get<std::string>();
            }
            if (auto c = it->find("code"); c != it->end() && c->is_number_integer()) {
                if (c->is_number_unsigned() &&
                    c->get<std::uint64_t>() >
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    // Not a JSON-RPC code; leave it unread.
                } else {
                    reply.error.code = c->get<std::int64_t>();
                }
            }
        }
        return reply;
    }
    if (auto it = value.find("result"); it != value.end()) {
        reply.kind = Reply::Kind::Result;
        reply.result = &*it;
    }
    return reply;
}

std::uint64_t id_as_u64(const nlohmann::json* id) {
    if (id == nullptr) return 0;
    if (id->is_number_unsigned()) return id->get<std::uint64_t>();
    if (id->is_number_integer()) {
        auto v = id->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    if (!id->is_string()) return 0;
    const auto& text = id->get_ref<const std::string&>();
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - d) / 10) return 0;
        value = value * 10 + d;
    }
    return value;
}

std::optional<std::string> tool_result_text(const nlohmann::json& result) {
    if (!result.is_object()) return std::nullopt;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array() || content->empty()) return std::nullopt;
    const auto& first = content->front();
    if (!first.is_object()) return std::nullopt;
    auto text = first.find("text");
    if (text == first.end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++n;
    }
    return n;
}

}  // namespace zorvan::net::json_rpc
