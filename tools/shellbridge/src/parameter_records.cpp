/*
 * Turns the JSON arguments of a tool call into typed records and produces the matching JSON
 * schemas. Both jobs work from one table per record, in which each entry ties a JSON name to a
 * kind, a required flag, an optional schema default and a setter for the field. Reading checks a
 * value against its kind, then converts and stores it, and looks for missing required members
 * last. Schema generation walks the same table, so a renamed member changes in both places at
 * once. Failures come back as message strings for the caller.
 */
#include "parameter_records.hpp"

#include <functional>
#include <string_view>

namespace shellbridge {
namespace {

using nlohmann::json;

// The kind decides three things: which JSON values check_kind accepts, what the error text
// expects, and which schema fragment member_schema gives. Size and Unsigned64 accept the same
// values and differ in wording and schema format.
enum class Kind { Text, OptionalText, Unsigned64, Size, OptionalSize, OptionalSizeList, Flag };

// These kinds accept an explicit null as well as an absent member. A Text, Size or Flag member may
// be left out if it is not required, but null for it is a type error.
bool is_optional(Kind kind) {
    return kind == Kind::OptionalText || kind == Kind::OptionalSize ||
           kind == Kind::OptionalSizeList;
}

// How a JSON value is named in reader messages.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            // The dump supplies the quotes and escapes. The replace handler matters because the
            // default one throws on invalid UTF-8, which would turn an error message into an
            // exception.
            return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// Checks one unsigned integer; `expected` names the kind ("u64" or "usize").
std::optional<ReadError> check_unsigned(const json& value, std::string_view expected) {
    // The library's parser stores non-negative integers as unsigned, so this is the usual way to
    // succeed. A signed value can still be non-negative when the JSON was built in code, hence the
    // second test. For -5 the result is "invalid value: integer `-5`, expected u64", while 3.0 is
    // a float and fails as an invalid type.
    if (value.is_number_unsigned()) return std::nullopt;
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() >= 0) return std::nullopt;
        return "invalid value: " + describe(value) + ", expected " + std::string(expected);
    }
    return invalid_type(value, expected);
}

// Returns nothing when the value fits, otherwise the message for the caller. It has to accept a
// value before convert sees it, because the library's get throws on a mismatched type.
std::optional<ReadError> check_kind(Kind kind, const json& value) {
    if (value.is_null() && is_optional(kind)) return std::nullopt;
    switch (kind) {
        case Kind::Text:
        case Kind::OptionalText:
            if (value.is_string()) return std::nullopt;
            return invalid_type(value, "a string");
        case Kind::Unsigned64:
            return check_unsigned(value, "u64");
        case Kind::Size:
        case Kind::OptionalSize:
            return check_unsigned(value, "usize");
        case Kind::OptionalSizeList:
            if (!value.is_array()) return invalid_type(value, "a sequence");
            for (const auto& element : value) {
                // The first bad element ends the check. Null is allowed for the list as a whole
                // but not inside it: [1, null] gives "invalid type: null, expected usize".
                if (auto error = check_unsigned(element, "usize")) return error;
            }
            return std::nullopt;
        case Kind::Flag:
            if (value.is_boolean()) return std::nullopt;
            return invalid_type(value, "a boolean");
    }
    // Each enumerator returns inside the switch, so only a value outside the enumeration gets
    // here.
    return std::nullopt;
}

// Mirrors check_kind in schema form and has to change together with it, or clients would be told
// of values that the reader refuses. The description and default are added later by record_schema.
json member_schema(Kind kind) {
    json size_schema = {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
    switch (kind) {
        case Kind::Text:
            return {{"type", "string"}};
        case Kind::OptionalText:
            return {{"type", "string"}, {"nullable", true}};
        case Kind::Unsigned64:
            return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}};
        case Kind::Size:
            return size_schema;
        case Kind::OptionalSize: {
            json schema = size_schema;
            schema["nullable"] = true;
            return schema;
        }
        case Kind::OptionalSizeList:
            // Here nullable belongs to the array; the items keep the plain size schema, matching
            // the element check.
            return {{"type", "array"}, {"items", size_schema}, {"nullable", true}};
        case Kind::Flag:
            return {{"type", "boolean"}};
    }
    return json::object();
}

// Converts a value already accepted by its kind into the member's type.
template <typename T>
T convert(const json& value);

// The general template has no body, so a field of a type without a specialisation fails to build.
// The specialisations must stand before the layouts, whose member calls instantiate them.
template <>
std::string convert<std::string>(const json& value) {
    return value.get<std::string>();
}
template <>
std::optional<std::string> convert<std::optional<std::string>>(const json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}
// There is no separate std::size_t version. The count field of GetCommandHistoryRequest comes
// through here, which works where std::size_t and std::uint64_t are the same type.
template <>
std::uint64_t convert<std::uint64_t>(const json& value) {
    return value.get<std::uint64_t>();
}
template <>
std::optional<std::size_t> convert<std::optional<std::size_t>>(const json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::size_t>();
}
// Elements keep their order and duplicates, so [4, 4] arrives as two entries.
template <>
std::optional<std::vector<std::size_t>> convert<std::optional<std::vector<std::size_t>>>(
    const json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::vector<std::size_t>>();
}
template <>
bool convert<bool>(const json& value) {
    return value.get<bool>();
}

// One row of a record's table. The default_value goes only into the schema; the value a record
// really gets comes from its initialiser in the header, so a changed default needs an edit in both
// places. The views point at string literals, which live as long as the program.
template <typename Record>
struct Member {
    std::string_view name;
    Kind kind;
    bool required;
    std::optional<json> default_value;
    std::string_view description;
    std::function<void(Record&, const json&)> assign;
};

// Deduces the field type from the member pointer and hides it behind a std::function, so that
// fields of different types fit in one vector. The compiler does not compare kind with that type:
// OptionalText on a plain std::string would let null through the check and then throw in convert.
template <typename Record, typename T>
Member<Record> member(std::string_view name, Kind kind, T Record::*field, bool required,
                      std::optional<json> default_value, std::string_view description) {
    return {name,
            kind,
            required,
            std::move(default_value),
            description,
            [field](Record& record, const json& value) { record.*field = convert<T>(value); }};
}

// The order of members is visible outside: it sets which missing field is reported first and the
// order of the schema's required list.
template <typename Record>
struct RecordLayout {
    std::string_view title;
    std::vector<Member<Record>> members;
};

// Each record supplies its own specialisation. The table inside is a function-local static, built
// on first use and valid until the program ends, so callers may keep the reference.
template <typename Record>
const RecordLayout<Record>& layout();

constexpr bool kRequired = true;
constexpr bool kOptional = false;

template <>
const RecordLayout<ExecuteCommandRequest>& layout() {
    using R = ExecuteCommandRequest;
    static const RecordLayout<R> s{"ExecuteCommandRequest",
                                   {member("command", Kind::Text, &R::command, kRequired,
                                           std::nullopt, "The command to execute"),
                                    member("timeout", Kind::Unsigned64, &R::timeout, kOptional,
                                           json(30), "Timeout in seconds (default: 30)")}};
    return s;
}

// The figure 50 stands only in the description; the reader accepts a larger count and the schema
// states no maximum.
template <>
const RecordLayout<GetCommandHistoryRequest>& layout() {
    using R = GetCommandHistoryRequest;
    static const RecordLayout<R> s{
        "GetCommandHistoryRequest",
        {member("count", Kind::Size, &R::count, kOptional, json(10),
                "Number of history entries to retrieve (default: 10, max: 50)")}};
    return s;
}

template <>
const RecordLayout<ChangeDirectoryRequest>& layout() {
    using R = ChangeDirectoryRequest;
    static const RecordLayout<R> s{
        "ChangeDirectoryRequest",
        {member("path", Kind::Text, &R::path, kRequired, std::nullopt, "The path to change to")}};
    return s;
}

// An absent path and a null path both leave the field empty, so the user of the record sees no
// difference.
template <>
const RecordLayout<ListDirectoryRequest>& layout() {
    using R = ListDirectoryRequest;
    static const RecordLayout<R> s{
        "ListDirectoryRequest",
        {member("path", Kind::OptionalText, &R::path, kOptional, std::nullopt,
                "The path to list (defaults to current directory)")}};
    return s;
}

// The two row bounds are checked one by one and not against each other: start_row 5 with end_row 2
// is read without error.
template <>
const RecordLayout<ReadFileRequest>& layout() {
    using R = ReadFileRequest;
    static const RecordLayout<R> s{
        "ReadFileRequest",
        {member("path", Kind::Text, &R::path, kRequired, std::nullopt, "Path to the file to read"),
         member("start_row", Kind::OptionalSize, &R::start_row, kOptional, std::nullopt,
                "Starting row (0-based, optional)"),
         member("end_row", Kind::OptionalSize, &R::end_row, kOptional, std::nullopt,
                "Ending row (0-based, inclusive, optional)"),
         member("as_json", Kind::Flag, &R::as_json, kOptional, json(false),
                "Parse content as JSON and pretty-print")}};
    return s;
}

// The reader takes any string as mode; the two named values appear only in the description.
template <>
const RecordLayout<WriteFileRequest>& layout() {
    using R = WriteFileRequest;
    static const RecordLayout<R> s{
        "WriteFileRequest",
        {member("path", Kind::Text, &R::path, kRequired, std::nullopt, "Path to the file to write"),
         member("content", Kind::Text, &R::content, kRequired, std::nullopt, "Content to write"),
         member("mode", Kind::Text, &R::mode, kOptional, json("overwrite"),
                "Write mode: \"overwrite\" or \"append\" (default: \"overwrite\")")}};
    return s;
}

// Neither, one or both of row and rows may be given. The reader does not choose between them,
// which leaves that to the code using the record.
template <>
const RecordLayout<InsertFileContentRequest>& layout() {
    using R = InsertFileContentRequest;
    static const RecordLayout<R> s{
        "InsertFileContentRequest",
        {member("path", Kind::Text, &R::path, kRequired, std::nullopt, "Path to the file"),
         member("content", Kind::Text, &R::content, kRequired, std::nullopt, "Content to insert"),
         member("row", Kind::OptionalSize, &R::row, kOptional, std::nullopt,
                "Single row number to insert at (0-based)"),
         member("rows", Kind::OptionalSizeList, &R::rows, kOptional, std::nullopt,
                "Multiple row numbers to insert at (0-based)")}};
    return s;
}

// An empty substring stays distinct from an absent one, and delete_rows treats them differently:
// absent removes whole rows, empty leaves the rows as they are.
template <>
const RecordLayout<DeleteFileContentRequest>& layout() {
    using R = DeleteFileContentRequest;
    static const RecordLayout<R> s{
        "DeleteFileContentRequest",
        {member("path", Kind::Text, &R::path, kRequired, std::nullopt, "Path to the file"),
         member("row", Kind::OptionalSize, &R::row, kOptional, std::nullopt,
                "Single row number to delete (0-based)"),
         member("rows", Kind::OptionalSizeList, &R::rows, kOptional, std::nullopt,
                "Multiple row numbers to delete (0-based)"),
         member("substring", Kind::OptionalText, &R::substring, kOptional, std::nullopt,
                "Substring to delete within the specified rows")}};
    return s;
}

template <>
const RecordLayout<UpdateFileContentRequest>& layout() {
    using R = UpdateFileContentRequest;
    static const RecordLayout<R> s{
        "UpdateFileContentRequest",
        {member("path", Kind::Text, &R::path, kRequired, std::nullopt, "Path to the file"),
         member("content", Kind::Text, &R::content, kRequired, std::nullopt,
                "New content to replace with"),
         member("row", Kind::OptionalSize, &R::row, kOptional, std::nullopt,
                "Single row number to update (0-based)"),
         member("rows", Kind::OptionalSizeList, &R::rows, kOptional, std::nullopt,
                "Multiple row numbers to update (0-based)"),
         member("substring", Kind::OptionalText, &R::substring, kOptional, std::nullopt,
                "Substring to replace within the specified rows")}};
    return s;
}

}  // namespace

template <typename Record>
zorvan::Result<Record, ReadError> read_record(const json& arguments) {
    const RecordLayout<Record>& s = layout<Record>();
    // Null stands for a call without arguments and goes on to the required check. An array for
    // ReadFileRequest gives "invalid type: sequence, expected struct ReadFileRequest".
    if (!arguments.is_null() && !arguments.is_object()) {
        return zorvan::unexpected(invalid_type(arguments, "struct " + std::string(s.title)));
    }
    // Defaults come from the record's own initialisers; the schema shows the same values.
    Record record{};
    // Tracks presence rather than content, so a required text given as "" counts as present.
    std::vector<bool> given(s.members.size(), false);
    if (arguments.is_object()) {
        // nlohmann::json keeps object members in ascending byte order of their names.
        for (const auto& [name, value] : arguments.items()) {
            for (std::size_t i = 0; i < s.members.size(); ++i) {
                const Member<Record>& m = s.members[i];
                // A name that matches no member falls through the loop, so unknown arguments are
                // ignored.
                if (m.name != name) continue;
                if (auto error = check_kind(m.kind, value)) return zorvan::unexpected(*error);
                m.assign(record, value);
                given[i] = true;
            }
        }
    }
    // Runs after the type checks, so a wrongly typed member is reported before a missing one. An
    // empty object for WriteFileRequest names only `path`, the first required member in its table.
    for (std::size_t i = 0; i < s.members.size(); ++i) {
        if (s.members[i].required && !given[i]) {
            return zorvan::unexpected("missing field `" + std::string(s.members[i].name) + "`");
        }
    }
    return record;
}

// Each record type has its own static, initialised once even when threads race for it. Callers
// share one const object and cannot alter the schema for each other.
template <typename Record>
std::shared_ptr<const json> record_schema() {
    static const std::shared_ptr<const json> schema = [] {
        const RecordLayout<Record>& s = layout<Record>();
        json out = {{"type", "object"}};
        for (const Member<Record>& m : s.members) {
            json property = member_schema(m.kind);
            property["description"] = m.description;
            if (m.default_value) property["default"] = *m.default_value;
            out["properties"][std::string(m.name)] = std::move(property);
            // The first push_back creates the array, so a record without required members, such as
            // ListDirectoryRequest, has no required key at all.
            if (m.required) out["required"].push_back(m.name);
        }
        out["title"] = s.title;
        out["$schema"] = "https://json-schema.org/draft/2020-12/schema";
        return std::make_shared<const json>(std::move(out));
    }();
    return schema;
}

// The template bodies live in this source file while the header only declares them, so other
// sources can link only against the instantiations listed below. A new record needs a layout
// specialisation and a line in this list.
#define SHELLBRIDGE_RECORD(Record)                                               \
    template zorvan::Result<Record, ReadError> read_record<Record>(const json&); \
    template std::shared_ptr<const json> record_schema<Record>();

SHELLBRIDGE_RECORD(ExecuteCommandRequest)
SHELLBRIDGE_RECORD(GetCommandHistoryRequest)
SHELLBRIDGE_RECORD(ChangeDirectoryRequest)
SHELLBRIDGE_RECORD(ListDirectoryRequest)
SHELLBRIDGE_RECORD(ReadFileRequest)
SHELLBRIDGE_RECORD(WriteFileRequest)
SHELLBRIDGE_RECORD(InsertFileContentRequest)
SHELLBRIDGE_RECORD(DeleteFileContentRequest)
SHELLBRIDGE_RECORD(UpdateFileContentRequest)

#undef SHELLBRIDGE_RECORD

}  // namespace shellbridge
