/*
 * Reads typed values out of parsed JSON and reports the first mismatch by throwing DecodeFailure
 * with a message that names the problem. Record first maps an object's members or an array's
 * elements to numbered fields; the typed readers then take the pointers it hands out. A null
 * pointer stands for a missing field throughout, which the plain readers refuse and the nullable
 * ones turn into an empty optional.
 */
#include "zorvan/rpc_client/json_read.hpp"

#include <limits>

namespace zorvan::rpc_client::json_read {

using nlohmann::json;

// The position is 0 because a value that is already parsed no longer knows where it stood in the
// text.
void fail(std::string message) {
    throw DecodeFailure{JsonError{std::move(message), 0, 0}};
}

std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "an integer";
        case json::value_t::number_float:
            return "a floating point number";
        case json::value_t::string:
            return "a string";
        case json::value_t::array:
            return "an array";
        case json::value_t::object:
            return "an object";
        default:
            return "a value";
    }
}

namespace {

[[noreturn]] void wrong_type(const json& value, std::string_view field, std::string_view expected) {
    fail("invalid type for field `" + std::string(field) + "`: expected " + std::string(expected) +
         ", found " + describe(value));
}

// Only an absent field fails here. A JSON null passes and is refused by the caller's type check,
// so the message says "found null" rather than "missing field".
const json& required(const json* value, std::string_view field) {
    if (value == nullptr) fail("missing field `" + std::string(field) + "`");
    return *value;
}

[[noreturn]] void out_of_range(const json& value, std::string_view field, std::string_view type) {
    fail("invalid value for field `" + std::string(field) + "`: " + value.dump() +
         " is out of range for " + std::string(type));
}

}  // namespace

// Keeps pointers into value, which must therefore outlive the record and stay unchanged. In an
// object, unknown members are ignored and missing ones stay null, even required ones; the reader
// of that field reports them.
Record::Record(const json& value, std::string_view record, std::initializer_list<Field> fields)
    : fields_(fields), values_(fields.size(), nullptr) {
    if (value.is_object()) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            auto it = value.find(std::string(fields_[i].name));
            // The alias is tried only when the main name is absent, so the main name wins if both
            // are present, even when it holds null.
            if (it == value.end() && !fields_[i].alias.empty())
                it = value.find(std::string(fields_[i].alias));
            if (it != value.end()) values_[i] = &*it;
        }
        return;
    }
    if (value.is_array()) {
        auto length_error = [&] {
            fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                 std::string(record) + " with " + std::to_string(fields_.size()) + " elements");
        };
        // Array elements are matched by position, and only optional fields may be left off the
        // end. With three fields of which the last is optional, two or three elements pass, while
        // one or four fail.
        if (value.size() > fields_.size()) length_error();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i < value.size()) {
                values_[i] = &value[i];
            } else if (fields_[i].required) {
                length_error();
            }
        }
        return;
    }
    fail("invalid type: expected struct " + std::string(record) + ", found " + describe(value));
}

// An index beyond the declared fields throws std::out_of_range, not DecodeFailure.
const json* Record::get(std::size_t index) const {
    return values_.at(index);
}

bool boolean(const json* value, std::string_view field) {
    const json& v = required(value, field);
    if (!v.is_boolean()) wrong_type(v, field, "a boolean");
    return v.get<bool>();
}

std::string string(const json* value, std::string_view field) {
    const json& v = required(value, field);
    if (!v.is_string()) wrong_type(v, field, "a string");
    return v.get<std::string>();
}

std::int64_t i64(const json* value, std::string_view field) {
    const json& v = required(value, field);
    // The unsigned case comes first because is_number_integer is also true for unsigned numbers,
    // and reading 9223372036854775808 as signed would wrap to a negative value. Floating point
    // numbers are refused, even 2.0.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out_of_range(v, field, "i64");
        }
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (!v.is_number_integer()) wrong_type(v, field, "an integer (i64)");
    return v.get<std::int64_t>();
}

std::uint64_t unsigned_int(const json* value, std::string_view field, std::uint64_t max,
                           std::string_view type) {
    const json& v = required(value, field);
    std::uint64_t out = 0;
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        auto signed_value = v.get<std::int64_t>();
        // Refused before the cast, which would turn -1 into 18446744073709551615. The upper limit
        // is checked below for both kinds of integer.
        if (signed_value < 0) out_of_range(v, field, type);
        out = static_cast<std::uint64_t>(signed_value);
    } else {
        wrong_type(v, field, "an integer (" + std::string(type) + ")");
    }
    if (out > max) out_of_range(v, field, type);
    return out;
}

// Absent and null give the same empty result, but a value of another type still fails.
std::optional<std::string> nullable_string(const json* value, std::string_view field) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    return string(value, field);
}

std::optional<std::uint64_t> nullable_u64(const json* value, std::string_view field) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    return unsigned_int(value, field);
}

std::optional<std::int64_t> nullable_i64(const json* value, std::string_view field) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    return i64(value, field);
}

// The reference points into the caller's JSON and is valid only as long as that is.
const json& array(const json* value, std::string_view field) {
    const json& v = required(value, field);
    if (!v.is_array()) wrong_type(v, field, "an array");
    return v;
}

std::vector<std::string> strings(const json* value, std::string_view field) {
    const json& v = array(value, field);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        // One bad element fails the whole list. The message names the field and the element's
        // type, not its index.
        if (!item.is_string()) wrong_type(item, field, "an array of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::map<std::string, std::string> string_map(const json* value, std::string_view field) {
    const json& v = required(value, field);
    if (!v.is_object()) wrong_type(v, field, "an object");
    std::map<std::string, std::string> out;
    for (const auto& [key, item] : v.items()) {
        if (!item.is_string()) wrong_type(item, field, "an object of strings");
        out.emplace(key, item.get<std::string>());
    }
    return out;
}

}  // namespace zorvan::rpc_client::json_read
