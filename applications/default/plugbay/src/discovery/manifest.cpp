/*
 * Turns the text of one manifest into typed records. toml++ first builds a tree of nodes; readers
 * then walk it from the top, each taking one node and giving back a value or an error with a
 * position. Records are described by lists of fields, which pair a key with the reader for its
 * value, so one routine serves every record type. The first error stops the walk and is passed up
 * unchanged, and only `read_manifest` turns it into the final message.
 */
#include "discovery/manifest.hpp"

#include <algorithm>
#include <functional>
#include <sstream>
#include <toml++/toml.h>

#include "zorvan/common/debug_text.hpp"

namespace plugbay {
namespace {

using zorvan::unexpected;

// The position stays apart from the text until the end, because `read_manifest` leaves it out in
// one case. It is the start of the failing value, or of the enclosing table or array when
// something is missing.
struct ReadError {
    std::string message;
    toml::source_position position;
};

template <typename T>
using Read = zorvan::Result<T, ReadError>;

ReadError error_at(const toml::node& node, std::string message) {
    return ReadError{std::move(message), node.source().begin};
}

std::string quoted(std::string_view text) { return zorvan::debug_quoted(text); }

// How a found value is named inside a message.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + quoted(node.as_string()->get());
        case toml::node_type::integer:
            return "integer `" + std::to_string(node.as_integer()->get()) + "`";
        case toml::node_type::floating_point: {
            // A stream drops trailing zeros, where `std::to_string` would print six decimals: 2.5
            // is shown as `2.5`, not `2.500000`.
            std::ostringstream s;
            s << node.as_floating_point()->get();
            return "floating point `" + s.str() + "`";
        }
        case toml::node_type::boolean:
            return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        // Dates, times and date-times all land here and share one name.
        default:
            return "date-time";
    }
}

ReadError invalid_type(const toml::node& node, std::string_view expected) {
    return error_at(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

Read<std::string> read_string(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return unexpected(invalid_type(node, "a string"));
}

// Runs only when the key is present, so a success holds a string, even an empty one. An absent key
// leaves the member at its initial `nullopt`.
Read<std::optional<std::string>> read_optional_string(const toml::node& node) {
    auto s = read_string(node);
    if (!s) return unexpected(std::move(s).error());
    return std::optional<std::string>(std::move(*s));
}

// Paths from the manifest stay inside the folder they are joined to.
Read<std::string> read_plain_name(const toml::node& node, bool may_be_empty) {
    auto s = read_string(node);
    if (!s) return s;
    if ((may_be_empty && s->empty()) || is_plain_file_name(*s)) return s;
    return unexpected(error_at(node, "invalid value: " + describe(node) +
                                         ", expected a plain file name"));
}

Read<bool> read_bool(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    return unexpected(invalid_type(node, "a boolean"));
}

// TOML integers are signed 64-bit values, so the range is checked before the cast; without that,
// 300 would turn into 44.
Read<std::uint8_t> read_u8(const toml::node& node) {
    const auto* i = node.as_integer();
    if (!i) return unexpected(invalid_type(node, "u8"));
    if (i->get() < 0 || i->get() > 255) {
        return unexpected(error_at(node, "invalid value: " + describe(node) + ", expected u8"));
    }
    return static_cast<std::uint8_t>(i->get());
}

// The first bad element ends the reading and its own error is returned, so the position names the
// element and not the list. An empty array gives an empty vector.
template <typename T, typename F>
Read<std::vector<T>> read_list(const toml::node& node, F&& element) {
    const auto* array = node.as_array();
    if (!array) return unexpected(invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(array->size());
    for (const auto& item : *array) {
        auto value = element(item);
        if (!value) return unexpected(std::move(value).error());
        out.push_back(std::move(*value));
    }
    return out;
}

// One field of a record: its name, whether the record needs it, what it takes when
// absent, and how its value is read into the record under construction.
template <typename R>
struct Field {
    std::string_view name;
    // The kind counts differently in the two forms of a record. A table may leave out defaulted
    // and optional fields; an array may leave out only defaulted ones.
    enum class Kind { required, defaulted, optional } kind;
    // Hides the type of the member, so that fields of different types fit in one vector.
    std::function<zorvan::Result<void, ReadError>(R&, const toml::node&)> read;
};

// Joins a reader to the member it fills. The member is assigned only after the reader succeeds.
template <typename R, typename V, typename F>
Field<R> field(std::string_view name, typename Field<R>::Kind kind, V R::*member, F reader) {
    return Field<R>{name, kind, [member, reader](R& record, const toml::node& node)
                                    -> zorvan::Result<void, ReadError> {
                        auto value = reader(node);
                        if (!value) return unexpected(std::move(value).error());
                        record.*member = std::move(*value);
                        return {};
                    }};
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The table's keys in the order they stand in the document (toml++ keeps them sorted).
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> keys;
    keys.reserve(table.size());
    for (const auto& [key, value] : table) keys.emplace_back(&key, &value);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });
    return keys;
}

// Present values are read before missing fields are looked for, so a bad value is reported ahead
// of a missing one. Missing fields are then reported in the order of the field list.
template <typename R>
Read<R> read_record_table(const toml::table& table, const std::vector<Field<R>>& fields) {
    R record{};
    std::vector<bool> set(fields.size(), false);
    for (const auto& [key, value] : in_document_order(table)) {
        auto it = std::find_if(fields.begin(), fields.end(),
                               [&](const Field<R>& f) { return f.name == key->str(); });
        if (it == fields.end()) continue;  // unknown keys are ignored at every level
        auto index = static_cast<std::size_t>(it - fields.begin());
        if (set[index]) {
            return unexpected(
                error_at(*value, "duplicate field `" + std::string(it->name) + "`"));
        }
        if (auto read = it->read(record, *value); !read) return unexpected(std::move(read).error());
        set[index] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!set[i] && fields[i].kind == Field<R>::Kind::required) {
            return unexpected(
                error_at(table, "missing field `" + std::string(fields[i].name) + "`"));
        }
    }
    return record;
}

// Reads a record written as an array, matching elements to fields by position. The order of a
// field list is therefore part of the format: moving an entry changes what existing arrays mean.
// For `McpAction`, `["a", "b"]` fills `id` and `label`, then fails at index 2 with "invalid length
// 2, expected struct McpAction with 3 elements". Elements beyond the last field are not looked at.
template <typename R>
Read<R> read_record_array(const toml::array& array, const std::vector<Field<R>>& fields,
                          std::string_view length_text) {
    R record{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i >= array.size()) {
            if (fields[i].kind == Field<R>::Kind::defaulted) continue;
            return unexpected(error_at(array, "invalid length " + std::to_string(i) +
                                                  ", expected " + std::string(length_text)));
        }
        if (auto read = fields[i].read(record, *array.get(i)); !read) {
            return unexpected(std::move(read).error());
        }
    }
    return record;
}

// Accepts either form of a record; a value of another type is an error that names the struct.
template <typename R>
Read<R> read_record(const toml::node& node, const std::vector<Field<R>>& fields,
                    std::string_view struct_name) {
    if (const auto* table = node.as_table()) return read_record_table(*table, fields);
    if (const auto* array = node.as_array()) {
        return read_record_array(*array, fields,
                                 std::string(struct_name) + " with " +
                                     std::to_string(fields.size()) + " elements");
    }
    return unexpected(invalid_type(node, struct_name));
}

template <typename R>
using Kind = typename Field<R>::Kind;

Read<McpTools> read_tools(const toml::node& node) {
    // Built on the first call and shared by later ones; the list is const, so calls do not affect
    // each other. In array form the list itself is the first element: `[["a", "b"]]` gives two
    // tools, while `["a", "b"]` fails because a string stands where a sequence is expected.
    static const std::vector<Field<McpTools>> fields{
        field("list", Kind<McpTools>::defaulted, &McpTools::list, [](const toml::node& n) {
            return read_list<std::string>(n, read_string);
        })};
    return read_record(node, fields, "struct McpTools");
}

Read<McpAction> read_action(const toml::node& node) {
    static const std::vector<Field<McpAction>> fields{
        field("id", Kind<McpAction>::required, &McpAction::id, read_string),
        field("label", Kind<McpAction>::required, &McpAction::label, read_string),
        field("arg", Kind<McpAction>::required, &McpAction::arg, read_string)};
    return read_record(node, fields, "struct McpAction");
}

Read<McpConfigField> read_config_field(const toml::node& node) {
    using F = McpConfigField;
    static const std::vector<Field<F>> fields{
        field("label", Kind<F>::required, &F::label, read_string),
        field("yaml_key", Kind<F>::required, &F::yaml_key, read_string),
        field("is_secret", Kind<F>::defaulted, &F::is_secret, read_bool),
        field("credential_id", Kind<F>::optional, &F::credential_id, read_optional_string)};
    return read_record(node, fields, "struct McpConfigField");
}

Read<McpConfigSection> read_config_section(const toml::node& node) {
    using S = McpConfigSection;
    // `file` may not be empty, since `disconnect_task` joins it to the user's folder and removes
    // the result.
    static const std::vector<Field<S>> fields{
        field("file", Kind<S>::required, &S::file,
              [](const toml::node& n) { return read_plain_name(n, false); }),
        field("no_oauth_step", Kind<S>::defaulted, &S::no_oauth_step, read_bool),
        field("fields", Kind<S>::defaulted, &S::fields, [](const toml::node& n) {
            return read_list<McpConfigField>(n, read_config_field);
        })};
    return read_record(node, fields, "struct McpConfigSection");
}

Read<McpConfig> read_config(const toml::node& node) {
    using C = McpConfig;
    // `binary` may be empty, which equals leaving it out; a non-empty value must be a plain file
    // name.
    static const std::vector<Field<C>> fields{
        field("id", Kind<C>::required, &C::id, read_string),
        field("name", Kind<C>::required, &C::name, read_string),
        field("description", Kind<C>::required, &C::description, read_string),
        field("binary", Kind<C>::defaulted, &C::binary,
              [](const toml::node& n) { return read_plain_name(n, true); }),
        field("tools", Kind<C>::defaulted, &C::tools, read_tools),
        field("icon", Kind<C>::optional, &C::icon, read_optional_string),
        field("accent_color", Kind<C>::optional, &C::accent_color,
              [](const toml::node& n) -> Read<std::optional<std::vector<std::uint8_t>>> {
                  // The number of elements is not checked, so users of the record cannot count on
                  // a fixed length. `accent_color = []` gives a present but empty list, unlike an
                  // absent key.
                  auto list = read_list<std::uint8_t>(n, read_u8);
                  if (!list) return unexpected(std::move(list).error());
                  return std::optional<std::vector<std::uint8_t>>(std::move(*list));
              }),
        field("category", Kind<C>::optional, &C::category, read_optional_string),
        field("setup_hint", Kind<C>::optional, &C::setup_hint, read_optional_string),
        field("config", Kind<C>::optional, &C::config,
              [](const toml::node& n) -> Read<std::optional<McpConfigSection>> {
                  auto section = read_config_section(n);
                  if (!section) return unexpected(std::move(section).error());
                  return std::optional<McpConfigSection>(std::move(*section));
              }),
        field("actions", Kind<C>::defaulted, &C::actions, [](const toml::node& n) {
            return read_list<McpAction>(n, read_action);
        })};
    return read_record(node, fields, "struct McpConfig");
}

// A position tests false when toml++ has none to give; the message then stands alone.
std::string with_position(std::string message, const toml::source_position& position) {
    if (!position) return message;
    return message + " at line " + std::to_string(position.line) + ", column " +
           std::to_string(position.column);
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

zorvan::Result<McpFile, std::string> read_manifest(std::string_view text) {
    // A UTF-8 byte order mark is optional: its three bytes are dropped before parsing.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    toml::table document;
    try {
        // Syntax errors arrive as exceptions and leave as the same kind of message as errors from
        // the readers.
        document = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return unexpected(with_position(std::string(e.description()), e.source().begin));
    }
    // The whole document is read as a record with the single field `mcp`, so other top-level keys
    // are ignored.
    static const std::vector<Field<McpFile>> fields{
        field("mcp", Kind<McpFile>::required, &McpFile::mcp, read_config)};
    auto file = read_record_table(document, fields);
    if (!file) {
        // The text compared below must match what `read_record_table` builds for a missing field.
        // No nested record has a field named `mcp`, so only the top level can produce it.
        const auto& e = file.error();
        // The document itself has no position worth naming.
        if (e.message == "missing field `mcp`") return unexpected(e.message);
        return unexpected(with_position(e.message, e.position));
    }
    return std::move(*file);
}

}  // namespace plugbay
