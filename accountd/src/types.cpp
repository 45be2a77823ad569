/*
 * Reads request records out of a JSON params value and writes users and responses back as JSON.
 * Each request record has a table of member names and pointers to members. read_request picks the
 * walk over that table from the shape of the params: by name for an object, by position for an
 * array. Both walks hand each matched value to read_member, which tests its kind and stores it,
 * and the first fault ends the read as a JsonError. The to_json overloads go the other way and
 * build a new tree from a finished record.
 */
#include "types.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

namespace accountd {
namespace {

using nlohmann::json;

// Where a member of a request record goes. The kind of the pointer decides how the JSON
// value is tested: a plain string or a JSON value is required, an optional is not.
template <typename R>
using Target = std::variant<std::string R::*, std::optional<std::string> R::*,
                            std::optional<std::uint32_t> R::*, json R::*>;

// One row of a record's table. Adding a request member takes a row here as well as the member
// itself, or the reader ignores it by name and counts it as surplus by position.
template <typename R>
struct Field {
    // Both the key looked up in an object and the name shown in faults. It is a view, so it must
    // refer to text that lives as long as the table, as the string literals below do.
    std::string_view name;
    Target<R> target;
};

// Used by the reading by name only; by position every member needs an element. Required means
// present: a JSON member whose value is null still counts as given.
template <typename R>
constexpr bool is_required(const Field<R>& field) {
    return std::holds_alternative<std::string R::*>(field.target) ||
           std::holds_alternative<json R::*>(field.target);
}

// One specialisation per record: its name for faults and its members in declared order,
// which is also the order of a positional params array.
template <typename R>
struct Schema;

// The object {"username": a, "password": b} and the array [a, b] fill the same members. Reordering
// the rows would silently change what an array means.
template <>
struct Schema<LoginRequest> {
    static constexpr std::string_view name = "LoginRequest";
    // The size must equal the number of rows. One row too few would still compile and leave a
    // field with an empty name and a null member pointer, which read_member must not follow.
    static constexpr std::array<Field<LoginRequest>, 2> fields{{
        {"username", &LoginRequest::username},
        {"password", &LoginRequest::password},
    }};
};

template <>
struct Schema<LogoutRequest> {
    static constexpr std::string_view name = "LogoutRequest";
    static constexpr std::array<Field<LogoutRequest>, 1> fields{{
        {"session_token", &LogoutRequest::session_token},
    }};
};

template <>
struct Schema<RefreshRequest> {
    static constexpr std::string_view name = "RefreshRequest";
    static constexpr std::array<Field<RefreshRequest>, 1> fields{{
        {"session_token", &RefreshRequest::session_token},
    }};
};

// As an array this takes exactly five elements. Four acceptable ones end with "invalid length 4,
// expected struct RegisterRequest with 5 elements"; a null can stand in for a member of an
// optional type.
template <>
struct Schema<RegisterRequest> {
    static constexpr std::string_view name = "RegisterRequest";
    static constexpr std::array<Field<RegisterRequest>, 5> fields{{
        {"username", &RegisterRequest::username},
        {"password", &RegisterRequest::password},
        {"display_name", &RegisterRequest::display_name},
        {"email", &RegisterRequest::email},
        {"language", &RegisterRequest::language},
    }};
};

// The reader applies no default and no page limit to limit and offset; such rules are up to the
// code that uses the record.
template <>
struct Schema<ListUsersRequest> {
    static constexpr std::string_view name = "ListUsersRequest";
    static constexpr std::array<Field<ListUsersRequest>, 3> fields{{
        {"capability", &ListUsersRequest::capability},
        {"limit", &ListUsersRequest::limit},
        {"offset", &ListUsersRequest::offset},
    }};
};

template <>
struct Schema<CapabilityRequest> {
    static constexpr std::string_view name = "CapabilityRequest";
    static constexpr std::array<Field<CapabilityRequest>, 1> fields{{
        {"capability", &CapabilityRequest::capability},
    }};
};

// A new member belongs at the end of the table, so that the positions of the existing ones stay
// the same. Arrays of the old length are then refused all the same.
template <>
struct Schema<UpdateUserRequest> {
    static constexpr std::string_view name = "UpdateUserRequest";
    static constexpr std::array<Field<UpdateUserRequest>, 4> fields{{
        {"capability", &UpdateUserRequest::capability},
        {"display_name", &UpdateUserRequest::display_name},
        {"email", &UpdateUserRequest::email},
        {"language", &UpdateUserRequest::language},
    }};
};

template <>
struct Schema<GetUserByIdRequest> {
    static constexpr std::string_view name = "GetUserByIdRequest";
    static constexpr std::array<Field<GetUserByIdRequest>, 2> fields{{
        {"capability", &GetUserByIdRequest::capability},
        {"user_id", &GetUserByIdRequest::user_id},
    }};
};

template <>
struct Schema<GetUserByUsernameRequest> {
    static constexpr std::string_view name = "GetUserByUsernameRequest";
    static constexpr std::array<Field<GetUserByUsernameRequest>, 2> fields{{
        {"capability", &GetUserByUsernameRequest::capability},
        {"username", &GetUserByUsernameRequest::username},
    }};
};

template <>
struct Schema<GetPreferenceRequest> {
    static constexpr std::string_view name = "GetPreferenceRequest";
    static constexpr std::array<Field<GetPreferenceRequest>, 2> fields{{
        {"capability", &GetPreferenceRequest::capability},
        {"key", &GetPreferenceRequest::key},
    }};
};

template <>
struct Schema<SetPreferenceRequest> {
    static constexpr std::string_view name = "SetPreferenceRequest";
    static constexpr std::array<Field<SetPreferenceRequest>, 3> fields{{
        {"capability", &SetPreferenceRequest::capability},
        {"key", &SetPreferenceRequest::key},
        {"value", &SetPreferenceRequest::value},
    }};
};

// In an array the old password comes before the new one. The two are not compared while reading.
template <>
struct Schema<ChangePasswordRequest> {
    static constexpr std::string_view name = "ChangePasswordRequest";
    static constexpr std::array<Field<ChangePasswordRequest>, 3> fields{{
        {"capability", &ChangePasswordRequest::capability},
        {"old_password", &ChangePasswordRequest::old_password},
        {"new_password", &ChangePasswordRequest::new_password},
    }};
};

// Faults made here carry a message and two zeros; what tells them apart is the text alone.
JsonError fault(std::string message) {
    return JsonError{std::move(message), 0, 0};
}

// The kind of a JSON value as faults name it. Values themselves are not shown: a value of
// the wrong type may well be a mistyped secret.
std::string_view kind_of(const json& value) {
    // Signed and unsigned numbers share one name, so -1 and 1 are both reported as an integer. A
    // discarded value leaves the switch and gets the name after it.
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer";
        case json::value_t::number_float:
            return "floating point number";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "array";
        case json::value_t::object:
            return "object";
        case json::value_t::binary:
            return "binary";
        case json::value_t::discarded:
            break;
    }
    return "discarded value";
}

// A number 5 with the expectation "a string" and the member username gives: invalid type: integer,
// expected a string for field `username`.
std::string wrong_type(const json& found, std::string_view expected, std::string_view member) {
    std::string message = "invalid type: ";
    message += kind_of(found);
    message += ", expected ";
    message += expected;
    message += " for field `";
    message += member;
    message += '`';
    return message;
}

// Unlike wrong_type, this shows the value. It is called only with text made from an integer, such
// as 4294967296.
std::string out_of_range(const std::string& value, std::string_view member) {
    return "invalid value: integer `" + value + "`, expected u32 for field `" +
           std::string(member) + '`';
}

// Gives "1 element" but "0 elements" and "2 elements".
std::string elements(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Tests one member's value and stores it; a fault leaves the record half-filled, which
// does not matter because the record is then thrown away.
template <typename R>
std::optional<JsonError> read_member(const Field<R>& field, const json& value, R& record) {
    // The visit hands over the stored member pointer with its exact type, and T becomes the type
    // of the member it points to. The branch is then chosen at compile time, so each kind of
    // member gets just its own test.
    return std::visit(
        [&](auto target) -> std::optional<JsonError> {
            using T = std::remove_reference_t<decltype(record.*target)>;
            if constexpr (std::is_same_v<T, std::string>) {
                // Nothing is converted: the number 5 is refused, not read as "5". An empty string
                // passes, since only the kind is tested.
                if (!value.is_string()) return fault(wrong_type(value, "a string", field.name));
                record.*target = value.template get<std::string>();
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                // An explicit null clears the member, so it also replaces a default the record may
                // have started with.
                if (value.is_null()) {
                    (record.*target).reset();
                } else if (value.is_string()) {
                    record.*target = value.template get<std::string>();
                } else {
                    return fault(wrong_type(value, "a string or null", field.name));
                }
            } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
                // The largest u32, 4294967295, kept in 64 bits so that the comparison comes before
                // the narrowing. Without that test 4294967296 would be stored as 0.
                constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
                if (value.is_null()) {
                    (record.*target).reset();
                } else if (value.is_number_unsigned()) {
                    // Unsigned numbers are handled before the is_number_integer test, which is
                    // true for them too. Read as a signed 64-bit number, 9223372036854775808 would
                    // turn negative and be reported wrongly.
                    const auto number = value.template get<std::uint64_t>();
                    if (number > max) {
                        return fault(out_of_range(std::to_string(number), field.name));
                    }
                    record.*target = static_cast<std::uint32_t>(number);
                } else if (value.is_number_integer()) {
                    // The parser gives signed integers only for negative texts, but a tree
                    // built in code may hold a non-negative one.
                    const auto number = value.template get<std::int64_t>();
                    // A value of -1 stops at the first test, so the cast is applied only to
                    // non-negative numbers and loses nothing.
                    if (number < 0 || static_cast<std::uint64_t>(number) > max) {
                        return fault(out_of_range(std::to_string(number), field.name));
                    }
                    record.*target = static_cast<std::uint32_t>(number);
                } else {
                    // Floating point covers every number written with a fraction or an
                    // exponent, 10.0 and 1e2 included.
                    return fault(wrong_type(value, "u32 or null", field.name));
                }
            } else {
                // A new kind added to Target without a branch of its own ends up here and stops
                // the build.
                static_assert(std::is_same_v<T, json>);
                // Takes any JSON value as it is, null and nested trees included, by copying it.
                record.*target = value;
            }
            return std::nullopt;
        },
        field.target);
}

// Reads members by name: what the object holds is tested and stored first, then absent members are
// looked for. A value of the wrong type is therefore reported ahead of a missing field, wherever
// the two stand in the table.
template <typename R>
zorvan::Result<R, JsonError> read_by_name(const json& params) {
    constexpr auto& fields = Schema<R>::fields;
    // Tracks which names were met, because the record cannot tell: an empty string or a null may
    // have been sent or may be the starting value.
    std::array<bool, fields.size()> present{};
    R record{};
    // The tree's objects are ordered by name, so members are met in ascending byte order.
    for (const auto& [name, value] : params.items()) {
        // A name that matches no row runs through this loop without effect, so unknown members are
        // ignored, not refused.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != name) continue;
            if (auto error = read_member(fields[i], value, record)) {
                return zorvan::unexpected(std::move(*error));
            }
            present[i] = true;
            break;
        }
    }
    // Goes through the table in declared order, so with several required members absent the first
    // declared one is named. Absent optional members keep the value the record started with.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!present[i] && is_required(fields[i])) {
            return zorvan::unexpected(fault("missing field `" + std::string(fields[i].name) + '`'));
        }
    }
    return record;
}

// Reads members by position. The array must have as many elements as the table has rows, so an
// optional member cannot be left off the end as it can be left out of an object.
template <typename R>
zorvan::Result<R, JsonError> read_by_position(const json& params) {
    constexpr auto& fields = Schema<R>::fields;
    const std::string name(Schema<R>::name);
    R record{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Checked before the element is read, because indexing a constant JSON array past its end
        // is undefined. An element of the wrong type earlier in a short array is reported before
        // the length.
        if (i >= params.size()) {
            return zorvan::unexpected(fault("invalid length " + std::to_string(params.size()) +
                                            ", expected struct " + name + " with " +
                                            elements(fields.size())));
        }
        if (auto error = read_member(fields[i], params[i], record)) {
            return zorvan::unexpected(std::move(*error));
        }
    }
    // Reached only when all the members were read without a fault, so surplus elements are the
    // last thing to be reported. They are not ignored the way unknown names are.
    if (params.size() > fields.size()) {
        return zorvan::unexpected(
            fault("trailing elements in struct " + name + ": expected " + elements(fields.size())));
    }
    return record;
}

// Preferences are always an object on the wire, even for a record built without any.
json preferences_of(const json& preferences) {
    // Only null is replaced, by {}; any other value is copied unchanged.
    return preferences.is_null() ? json::object() : preferences;
}

}  // namespace

// Params that are neither object nor array are refused, null included: for LoginRequest a null
// gives "invalid type: null, expected struct LoginRequest". Empty containers go to the readers,
// which decide whether a member is missing.
template <typename Request>
zorvan::Result<Request, JsonError> read_request(const nlohmann::json& params) {
    if (params.is_object()) return read_by_name<Request>(params);
    if (params.is_array()) return read_by_position<Request>(params);
    return zorvan::unexpected(fault("invalid type: " + std::string(kind_of(params)) +
                                    ", expected struct " + std::string(Schema<Request>::name)));
}

// The template's body is in this .cpp, so other sources can link only to the instantiations listed
// here. A new request record needs a Schema specialisation and a line in this list.
template zorvan::Result<LoginRequest, JsonError> read_request<LoginRequest>(const nlohmann::json&);
template zorvan::Result<LogoutRequest, JsonError> read_request<LogoutRequest>(
    const nlohmann::json&);
template zorvan::Result<RefreshRequest, JsonError> read_request<RefreshRequest>(
    const nlohmann::json&);
template zorvan::Result<RegisterRequest, JsonError> read_request<RegisterRequest>(
    const nlohmann::json&);
template zorvan::Result<ListUsersRequest, JsonError> read_request<ListUsersRequest>(
    const nlohmann::json&);
template zorvan::Result<CapabilityRequest, JsonError> read_request<CapabilityRequest>(
    const nlohmann::json&);
template zorvan::Result<UpdateUserRequest, JsonError> read_request<UpdateUserRequest>(
    const nlohmann::json&);
template zorvan::Result<GetUserByIdRequest, JsonError> read_request<GetUserByIdRequest>(
    const nlohmann::json&);
template zorvan::Result<GetUserByUsernameRequest, JsonError> read_request<GetUserByUsernameRequest>(
    const nlohmann::json&);
template zorvan::Result<GetPreferenceRequest, JsonError> read_request<GetPreferenceRequest>(
    const nlohmann::json&);
template zorvan::Result<SetPreferenceRequest, JsonError> read_request<SetPreferenceRequest>(
    const nlohmann::json&);
template zorvan::Result<ChangePasswordRequest, JsonError> read_request<ChangePasswordRequest>(
    const nlohmann::json&);

// Members without a value are left out instead of written as null, which is why the object is
// filled key by key. A reader must expect display_name, email and external_id to be absent.
nlohmann::json to_json(const User& user) {
    json out = json::object();
    out["id"] = user.id;
    out["username"] = user.username;
    if (user.display_name) out["display_name"] = *user.display_name;
    if (user.email) out["email"] = *user.email;
    out["auth_provider"] = user.auth_provider;
    if (user.external_id) out["external_id"] = *user.external_id;
    out["language"] = user.language;
    out["preferences"] = preferences_of(user.preferences);
    out["created_at"] = user.created_at;
    out["updated_at"] = user.updated_at;
    return out;
}

// A braced list whose elements are all pairs starting with a string becomes a JSON object, here
// with all four keys present.
nlohmann::json to_json(const AuthResponse& response) {
    return json{{"user_id", response.user_id},
                {"capability_token", response.capability_token},
                {"session_token", response.session_token},
                {"expires_at", response.expires_at}};
}

// Has neither the user id nor a session token, unlike the answer above.
nlohmann::json to_json(const RefreshResponse& response) {
    return json{{"capability_token", response.capability_token},
                {"expires_at", response.expires_at}};
}

nlohmann::json to_json(const SuccessResponse& response) {
    // The double braces matter: a single pair in one set of braces would become the array
    // ["success", true].
    return json{{"success", response.success}};
}

nlohmann::json to_json(const ListUsersResponse& response) {
    // Starting from an array makes an empty list come out as [] and not as null.
    json users = json::array();
    for (const User& user : response.users) users.push_back(to_json(user));
    // The total is taken from the response and not counted from the list, so the two may differ.
    // The list is moved to spare a copy of the whole tree.
    return json{{"users", std::move(users)}, {"total", response.total}};
}

nlohmann::json to_json(const PreferenceResponse& response) {
    // The key is repeated next to its value, so the answer can be read without the request.
    return json{{"key", response.key}, {"value", response.value}};
}

nlohmann::json to_json(const SetPreferenceResponse& response) {
    // A null here is written as {}, the same rule that to_json applies to a user.
    return json{{"preferences", preferences_of(response.preferences)}};
}

nlohmann::json to_json(const ImportResponse& response) {
    // With no errors the key is still written, as an empty array.
    json errors = json::array();
    for (const std::string& error : response.errors) errors.push_back(error);
    return json{{"imported_count", response.imported_count}, {"errors", std::move(errors)}};
}

nlohmann::json to_json(const HealthResponse& response) {
    return json{{"status", response.status},
                {"user_count", response.user_count},
                {"auth_provider", response.auth_provider}};
}

}  // namespace accountd
