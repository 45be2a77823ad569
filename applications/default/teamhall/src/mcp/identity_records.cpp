/*
 * Decodes the JSON texts and values of the MCP side into typed records, or returns nothing when
 * their shape is wrong. Each record may come as an object with named members or as an array in a
 * fixed order; gather brings both to one slot per field, and text, optional_text and texts then
 * check and copy the slots. List decoders are all or nothing: one bad item refuses the whole list.
 * The order of each key table is therefore part of the format and must agree with the slot numbers
 * used below it.
 */
#include "mcp/identity_records.hpp"

#include <array>
#include <cstddef>
#include <limits>

#include "zorvan/net/json_rpc.hpp"

namespace teamhall::mcp {

using nlohmann::json;

namespace {

// The members of a record by field position, from its object or its array form.
// `min_values`: values the array form needs at least. Unknown keys are skipped;
// duplicates never reach here (the parser refuses them).
template <std::size_t N>
bool gather(const json& value, const std::array<std::string_view, N>& keys, std::size_t min_values,
            std::array<const json*, N>& slots) {
    // A null slot means the field is missing, while a JSON null leaves a slot pointing at a null
    // value; the readers below treat the two differently. The slots point into the value, which
    // must outlive them.
    slots.fill(nullptr);
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            for (std::size_t i = 0; i < N; ++i) {
                if (it.key() == keys[i]) {
                    slots[i] = &it.value();
                    break;
                }
            }
        }
        // An object passes whatever it holds: min_values applies to arrays only, and missing
        // required members are refused later by the field readers.
        return true;
    }
    if (value.is_array()) {
        // Fields can be left out of an array only at its end. With 7 keys and a minimum of 3,
        // ["a", "b", "c"] fills slots 0 to 2 and leaves 3 to 6 null; 2 or 8 values are refused.
        if (value.size() < min_values || value.size() > N) return false;
        for (std::size_t i = 0; i < value.size(); ++i) slots[i] = &value[i];
        return true;
    }
    return false;
}

// A required text, or one that defaults to "" when missing; null is refused.
bool text(const json* value, bool required, std::string& out) {
    // A missing optional field leaves out untouched, so callers pass a freshly made record whose
    // text is still empty.
    if (value == nullptr) return !required;
    if (!value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

// An optional text: missing or null means absent.
bool optional_text(const json* value, std::optional<std::string>& out) {
    if (value == nullptr || value->is_null()) return true;
    if (!value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

// A required list may be empty but not missing. On a wrong item, out keeps the texts read so far,
// so the caller must discard the record, as the decoders here do.
bool texts(const json* value, bool required, std::vector<std::string>& out) {
    if (value == nullptr) return !required;
    if (!value->is_array()) return false;
    out.reserve(value->size());
    for (const auto& item : *value) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

std::optional<json> parse_document(std::string_view text) {
    return zorvan::net::json_rpc::parse_rejecting_nested_duplicates(text);
}

template <typename Record, typename Decode>
std::optional<std::vector<Record>> decode_list(std::string_view text, Decode decode) {
    auto document = parse_document(text);
    if (!document || !document->is_array()) return std::nullopt;
    std::vector<Record> out;
    out.reserve(document->size());
    for (const auto& item : *document) {
        auto record = decode(item);
        // A shortened list would look complete to the caller, so a single undecodable item fails
        // the whole document.
        if (!record) return std::nullopt;
        out.push_back(std::move(*record));
    }
    return out;
}

std::optional<DirectiveDetail> directive_detail(const json& value) {
    static constexpr std::array<std::string_view, 4> kKeys{"id", "name", "description", "body"};
    std::array<const json*, 4> s{};
    // Only id and name are needed. A missing description or body becomes "", but an explicit null
    // is refused, unlike in the tree records, where null means absent.
    if (!gather(value, kKeys, 2, s)) return std::nullopt;
    DirectiveDetail out;
    if (!text(s[0], true, out.id) || !text(s[1], true, out.name) ||
        !text(s[2], false, out.description) || !text(s[3], false, out.body)) {
        return std::nullopt;
    }
    return out;
}

std::optional<RoleDetail> role_detail(const json& value) {
    static constexpr std::array<std::string_view, 7> kKeys{
        "id", "name", "directive", "description", "autonomy", "tools", "body"};
    std::array<const json*, 7> s{};
    // id, name and directive come first in the key table because an array must hold at least these
    // three.
    if (!gather(value, kKeys, 3, s)) return std::nullopt;
    RoleDetail out;
    if (!text(s[0], true, out.id) || !text(s[1], true, out.name) ||
        !text(s[2], true, out.directive) || !text(s[3], false, out.description) ||
        !text(s[4], false, out.autonomy) || !texts(s[5], false, out.tools) ||
        !text(s[6], false, out.body)) {
        return std::nullopt;
    }
    return out;
}

std::optional<AvailableToolEntry> available_tool(const json& value) {
    // Here name comes before id, unlike in the other records; in array form, swapping the keys
    // would swap the two values unnoticed, as both are texts.
    static constexpr std::array<std::string_view, 3> kKeys{"name", "id", "description"};
    std::array<const json*, 3> s{};
    if (!gather(value, kKeys, 2, s)) return std::nullopt;
    AvailableToolEntry out;
    if (!text(s[0], true, out.name) || !text(s[1], true, out.id) ||
        !text(s[2], false, out.description)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<RoleEntry> decode_role_entry(const json& value) {
    static constexpr std::array<std::string_view, 7> kKeys{
        "id", "name", "directive", "description", "autonomy", "tools", "files"};
    std::array<const json*, 7> s{};
    // The array form needs all 7 values, so an absent description or autonomy has to be written as
    // null there. In an object it may simply be left out.
    if (!gather(value, kKeys, 7, s)) return std::nullopt;
    RoleEntry out;
    if (!text(s[0], true, out.id) || !text(s[1], true, out.name) ||
        !text(s[2], true, out.directive) || !optional_text(s[3], out.description) ||
        !optional_text(s[4], out.autonomy) || !texts(s[5], true, out.tools) ||
        !texts(s[6], true, out.files)) {
        return std::nullopt;
    }
    return out;
}

std::optional<DirectiveTree> decode_directive_tree(const json& value) {
    static constexpr std::array<std::string_view, 4> kKeys{"id", "name", "description", "roles"};
    std::array<const json*, 4> s{};
    if (!gather(value, kKeys, 4, s)) return std::nullopt;
    DirectiveTree out;
    if (!text(s[0], true, out.id) || !text(s[1], true, out.name) ||
        !optional_text(s[2], out.description)) {
        return std::nullopt;
    }
    // Roles are required, though the list may be empty; a missing or null value refuses the
    // directive.
    if (s[3] == nullptr || !s[3]->is_array()) return std::nullopt;
    out.roles.reserve(s[3]->size());
    for (const auto& item : *s[3]) {
        auto role = decode_role_entry(item);
        // A bad role refuses its directive and, through decode_list, the whole tree.
        if (!role) return std::nullopt;
        out.roles.push_back(std::move(*role));
    }
    return out;
}

std::optional<McpError> decode_mcp_error(const json& value) {
    static constexpr std::array<std::string_view, 2> kKeys{"code", "message"};
    std::array<const json*, 2> s{};
    if (!gather(value, kKeys, 2, s)) return std::nullopt;
    const json* code = s[0];
    if (code == nullptr) return std::nullopt;
    McpError out;
    // Unsigned is tested first because is_number_integer is true for unsigned values as well. Read
    // as signed, 18446744073709551615 would turn into -1 and pass the range check below; here it
    // is refused, as is 2147483648, one above the int32 maximum.
    if (code->is_number_unsigned()) {
        auto n = code->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return std::nullopt;
        }
        out.code = static_cast<std::int32_t>(n);
    } else if (code->is_number_integer()) {
        auto n = code->get<std::int64_t>();
        if (n < std::numeric_limits<std::int32_t>::min() ||
            n > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        out.code = static_cast<std::int32_t>(n);
    } else {
        // Fractions, texts and null are refused, and so is a number written as 1.0, which the
        // parser holds as floating point.
        return std::nullopt;
    }
    if (!text(s[1], true, out.message)) return std::nullopt;
    return out;
}

std::optional<std::vector<DirectiveTree>> decode_directive_trees(std::string_view text) {
    return decode_list<DirectiveTree>(text, decode_directive_tree);
}

std::optional<DirectiveDetail> decode_directive_detail(std::string_view text) {
    auto document = parse_document(text);
    if (!document) return std::nullopt;
    return directive_detail(*document);
}

std::optional<RoleDetail> decode_role_detail(std::string_view text) {
    auto document = parse_document(text);
    if (!document) return std::nullopt;
    return role_detail(*document);
}

std::optional<std::vector<AvailableToolEntry>> decode_available_tools(std::string_view text) {
    return decode_list<AvailableToolEntry>(text, available_tool);
}

}  // namespace teamhall::mcp
