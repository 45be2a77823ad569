#pragma once
// The records in which the identity tools answer, and the error member of a JSON-RPC
// reply. Decoding is strict: one JSON document, no key twice in any object, exact
// types; any failure rejects the whole document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace teamhall::mcp {

struct RoleEntry {
    std::string id;
    std::string name;
    std::string directive;
    std::optional<std::string> description;
    std::optional<std::string> autonomy;
    std::vector<std::string> tools;
    std::vector<std::string> files;

    bool operator==(const RoleEntry&) const = default;
};

struct DirectiveTree {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::vector<RoleEntry> roles;

    bool operator==(const DirectiveTree&) const = default;
};

struct DirectiveDetail {
    std::string id;
    std::string name;
    std::string description;
    std::string body;

    bool operator==(const DirectiveDetail&) const = default;
};

struct RoleDetail {
    std::string id;
    std::string name;
    std::string directive;
    std::string description;
    std::string autonomy;
    std::vector<std::string> tools;
    std::string body;

    bool operator==(const RoleDetail&) const = default;
};

struct AvailableToolEntry {
    std::string name;
    std::string id;
    std::string description;

    bool operator==(const AvailableToolEntry&) const = default;
};

struct McpError {
    std::int32_t code = 0;
    std::string message;

    bool operator==(const McpError&) const = default;
};

// Whole tool texts.
std::optional<std::vector<DirectiveTree>> decode_directive_trees(std::string_view text);
std::optional<DirectiveDetail> decode_directive_detail(std::string_view text);
std::optional<RoleDetail> decode_role_detail(std::string_view text);
std::optional<std::vector<AvailableToolEntry>> decode_available_tools(std::string_view text);

// Already parsed values (the reply's `error` member; one record).
std::optional<McpError> decode_mcp_error(const nlohmann::json& value);
std::optional<DirectiveTree> decode_directive_tree(const nlohmann::json& value);
std::optional<RoleEntry> decode_role_entry(const nlohmann::json& value);

}  // namespace teamhall::mcp
