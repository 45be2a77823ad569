#pragma once
// The records of one integration's manifest (mcp.toml) and the reader that fills them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan/common/result.hpp"

namespace plugbay {

struct McpTools {
    std::vector<std::string> list;
    friend bool operator==(const McpTools&, const McpTools&) = default;
};

struct McpAction {
    std::string id;
    std::string label;
    std::string arg;
    friend bool operator==(const McpAction&, const McpAction&) = default;
};

struct McpConfigField {
    std::string label;
    std::string yaml_key;
    bool is_secret = false;
    std::optional<std::string> credential_id;
    friend bool operator==(const McpConfigField&, const McpConfigField&) = default;
};

struct McpConfigSection {
    std::string file;
    bool no_oauth_step = false;
    std::vector<McpConfigField> fields;
    friend bool operator==(const McpConfigSection&, const McpConfigSection&) = default;
};

struct McpConfig {
    std::string id;
    std::string name;
    std::string description;
    std::string binary;
    McpTools tools;
    std::optional<std::string> icon;
    std::optional<std::vector<std::uint8_t>> accent_color;
    std::optional<std::string> category;
    std::optional<std::string> setup_hint;
    std::optional<McpConfigSection> config;
    std::vector<McpAction> actions;
    friend bool operator==(const McpConfig&, const McpConfig&) = default;
};

struct McpFile {
    McpConfig mcp;
    friend bool operator==(const McpFile&, const McpFile&) = default;
};

// A name that stands for one file directly inside a folder: not empty, no "/", not "."
// or "..", no NUL.
bool is_plain_file_name(std::string_view name);

// The whole text of one mcp.toml: the record, or one message with the position of the
// failing value ("... at line L, column C").
zorvan::Result<McpFile, std::string> read_manifest(std::string_view text);

}  // namespace plugbay
