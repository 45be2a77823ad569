// Reading request records from params values and writing result records.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "types.hpp"

namespace accountd {
namespace {

using nlohmann::json;

// A request record as a JSON object, for comparing: absent optionals are left out, so an
// absent member and one holding null stay distinguishable.
void put(json& out, const char* name, const std::optional<std::string>& value) {
    // An empty string is a value and is written; only an unset optional leaves the name out. That
    // keeps a display name of "" apart from none at all.
    if (value) out[name] = *value;
}
void put(json& out, const char* name, const std::optional<std::uint32_t>& value) {
    // Zero is likewise written, so a limit of 0 stays distinct from no limit.
    if (value) out[name] = *value;
}

json shown(const LoginRequest& r) {
    // nlohmann turns a brace list into an object when each item is a pair starting with a string;
    // otherwise it would become an array. The overloads below rely on the same rule.
    return {{"username", r.username}, {"password", r.password}};
}
json shown(const LogoutRequest& r) {
    return {{"session_token", r.session_token}};
}
json shown(const RefreshRequest& r) {
    return {{"session_token", r.session_token}};
}
json shown(const RegisterRequest& r) {
    // Required members are written even when empty; the optional ones go through put.
    json out{{"username", r.username}, {"password", r.password}};
    put(out, "display_name", r.display_name);
    put(out, "email", r.email);
    put(out, "language", r.language);
    return out;
}
json shown(const ListUsersRequest& r) {
    // Without a limit and an offset the result is just the capability, which is what the rows with
    // nulls expect.
    json out{{"capability", r.capability}};
    put(out, "limit", r.limit);
    put(out, "offset", r.offset);
    return out;
}
json shown(const CapabilityRequest& r) {
    return {{"capability", r.capability}};
}
json shown(const UpdateUserRequest& r) {
    json out{{"capability", r.capability}};
    put(out, "display_name", r.display_name);
    put(out, "email", r.email);
    put(out, "language", r.language);
    return out;
}
json shown(const GetUserByIdRequest& r) {
    return {{"capability", r.capability}, {"user_id", r.user_id}};
}
json shown(const GetUserByUsernameRequest& r) {
    return {{"capability", r.capability}, {"username", r.username}};
}
json shown(const GetPreferenceRequest& r) {
    return {{"capability", r.capability}, {"key", r.key}};
}
json shown(const SetPreferenceRequest& r) {
    // The value is itself JSON and is written without put: null is a legitimate preference, so it
    // must show up as a member.
    return {{"capability", r.capability}, {"key", r.key}, {"value", r.value}};
}
json shown(const ChangePasswordRequest& r) {
    // Both passwords appear under their own names, so a reader that swapped the two positions
    // would fail the comparison.
    return {{"capability", r.capability},
            {"old_password", r.old_password},
            {"new_password", r.new_password}};
}

// The result of one read in a form common to all record types. read_as sets exactly one of the two
// members, so a test that finds one empty may use the other.
struct Outcome {
    std::optional<json> record;
    std::optional<JsonError> fault;
};

// Each instantiation has the same plain signature whatever the record type, which lets a single
// table hold them all.
template <typename R>
Outcome read_as(const json& params) {
    // The record type is chosen by the template argument, as nothing in the params names it.
    auto result = read_request<R>(params);
    if (!result) return {std::nullopt, result.error()};
    // Overload resolution picks the shown() for this record, so a new record type needs an
    // overload as well as a table entry.
    return {shown(*result), std::nullopt};
}

// Maps the names used in the case tables to their readers. The keys are views of string literals,
// which live as long as the program.
const std::map<std::string_view, Outcome (*)(const json&)> kReaders = {
    {"LoginRequest", &read_as<LoginRequest>},
    {"LogoutRequest", &read_as<LogoutRequest>},
    {"RefreshRequest", &read_as<RefreshRequest>},
    {"RegisterRequest", &read_as<RegisterRequest>},
    {"ListUsersRequest", &read_as<ListUsersRequest>},
    {"CapabilityRequest", &read_as<CapabilityRequest>},
    {"UpdateUserRequest", &read_as<UpdateUserRequest>},
    {"GetUserByIdRequest", &read_as<GetUserByIdRequest>},
    {"GetUserByUsernameRequest", &read_as<GetUserByUsernameRequest>},
    {"GetPreferenceRequest", &read_as<GetPreferenceRequest>},
    {"SetPreferenceRequest", &read_as<SetPreferenceRequest>},
    {"ChangePasswordRequest", &read_as<ChangePasswordRequest>},
};

Outcome read(std::string_view record, std::string_view params_text) {
    // An unknown record name makes at() throw and malformed JSON makes parse() throw, so a
    // mistyped row fails the test instead of being skipped.
    return kReaders.at(record)(json::parse(params_text));
}

// One input that must be accepted, with the record it must give.
struct GoodCase {
    // A key of kReaders, spelled exactly as there.
    std::string_view record;
    std::string_view params;  // request text, parsed as the server parses it
    std::string_view read;    // the record read, as shown() gives it
};

// Inputs are kept as text because some forms exist only there, such as a member given twice or the
// number -0. By position, ["u","p",null,"e@x",null] fills username, password, display_name, email
// and language in that order; the nulls leave the third and fifth unset, so the expected record
// has just three members.
const GoodCase kGoodCases[] = {
    // By name, by position, and both alike.
    {"LoginRequest", R"({"username":"alice","password":"pw"})",
     R"({"username":"alice","password":"pw"})"},
    {"LoginRequest", R"(["alice","pw"])", R"({"username":"alice","password":"pw"})"},
    {"LoginRequest", R"({"username":"","password":""})", R"({"username":"","password":""})"},
    // Unknown members are ignored, whatever their value.
    {"LoginRequest", R"({"username":"a","password":"b","remember":true,"zz":{"x":[1,null]}})",
     R"({"username":"a","password":"b"})"},
    // A duplicated member counts with its last value.
    {"LoginRequest", R"({"username":"first","password":"b","username":"last"})",
     R"({"username":"last","password":"b"})"},
    {"LogoutRequest", R"({"session_token":"t"})", R"({"session_token":"t"})"},
    {"RefreshRequest", R"(["t"])", R"({"session_token":"t"})"},
    // Optional strings: missing and null are both absent.
    {"RegisterRequest", R"({"username":"u","password":"p"})", R"({"username":"u","password":"p"})"},
    {"RegisterRequest", R"({"username":"u","password":"p","display_name":null})",
     R"({"username":"u","password":"p"})"},
    {"RegisterRequest", R"(["u","p",null,null,null])", R"({"username":"u","password":"p"})"},
    {"RegisterRequest", R"(["u","p",null,"e@x",null])",
     R"({"username":"u","password":"p","email":"e@x"})"},
    {"RegisterRequest",
     R"({"language":"de","email":"e@x","display_name":"","password":"p","username":"u"})",
     R"({"username":"u","password":"p","display_name":"","email":"e@x","language":"de"})"},
    // Optional u32: absent, null, the range edges, and plain integers by position.
    {"ListUsersRequest", R"({"capability":"c"})", R"({"capability":"c"})"},
    {"ListUsersRequest", R"({"capability":"c","limit":null,"offset":null})",
     R"({"capability":"c"})"},
    {"ListUsersRequest", R"({"capability":"c","limit":0,"offset":0})",
     R"({"capability":"c","limit":0,"offset":0})"},
    {"ListUsersRequest", R"({"capability":"c","limit":4294967295,"offset":4294967295})",
     R"({"capability":"c","limit":4294967295,"offset":4294967295})"},
    {"ListUsersRequest", R"({"capability":"c","limit":-0})", R"({"capability":"c","limit":0})"},
    {"ListUsersRequest", R"(["c",10,20])", R"({"capability":"c","limit":10,"offset":20})"},
    {"ListUsersRequest", R"(["c",null,7])", R"({"capability":"c","offset":7})"},
    {"CapabilityRequest", R"({"capability":""})", R"({"capability":""})"},
    {"CapabilityRequest", R"(["c"])", R"({"capability":"c"})"},
    {"UpdateUserRequest", R"({"capability":"c","language":"fr"})",
     R"({"capability":"c","language":"fr"})"},
    {"UpdateUserRequest", R"(["c","D",null,null])", R"({"capability":"c","display_name":"D"})"},
    {"GetUserByIdRequest", R"({"capability":"c","user_id":"u1"})",
     R"({"capability":"c","user_id":"u1"})"},
    {"GetUserByUsernameRequest", R"(["c","bob"])", R"({"capability":"c","username":"bob"})"},
    {"GetPreferenceRequest", R"({"key":"theme","capability":"c"})",
     R"({"capability":"c","key":"theme"})"},
    // Any JSON value: null is a value, and structured values come through unchanged.
    {"SetPreferenceRequest", R"({"capability":"c","key":"theme","value":"dark"})",
     R"({"capability":"c","key":"theme","value":"dark"})"},
    {"SetPreferenceRequest", R"({"capability":"c","key":"k","value":null})",
     R"({"capability":"c","key":"k","value":null})"},
    {"SetPreferenceRequest", R"({"capability":"c","key":"k","value":{"a":[1,2]}})",
     R"({"capability":"c","key":"k","value":{"a":[1,2]}})"},
    {"SetPreferenceRequest", R"(["c","k",null])", R"({"capability":"c","key":"k","value":null})"},
    {"SetPreferenceRequest", R"(["c","k",1e2])", R"({"capability":"c","key":"k","value":100.0})"},
    {"ChangePasswordRequest", R"({"capability":"c","old_password":"o","new_password":"n"})",
     R"({"capability":"c","old_password":"o","new_password":"n"})"},
    {"ChangePasswordRequest", R"(["c","o","n"])",
     R"({"capability":"c","old_password":"o","new_password":"n"})"},
};

TEST(accountd_records, GoodParamsAreRead) {
    for (const GoodCase& c : kGoodCases) {
        Outcome outcome = read(c.record, c.params);
        // Dereferencing an unset optional is undefined, so the row is reported and skipped. The
        // loop goes on, and one run shows all failing rows.
        if (!outcome.record) {
            ADD_FAILURE() << c.record << " " << c.params << ": " << outcome.fault->message;
            continue;
        }
        // Compared as JSON values, not text: member order does not matter, and numbers compare by
        // value, so 1e2 matches 100.0.
        EXPECT_EQ(*outcome.record, json::parse(c.read)) << c.record << " " << c.params;
    }
}

// One input that must be refused, with the complete message expected for it.
struct BadCase {
    std::string_view record;
    std::string_view params;
    // The reader's own text, without the prefix UserError puts before it.
    std::string_view fault;
};

// Several rows hold more than one fault and so fix which is reported. In
// {"username":5,"password":6} the password is named, because members are visited in name order and
// "password" sorts before "username". In ["a",5,"c"] the second position fails before the surplus
// third is noticed. For integers the edge is 4294967295, the largest u32: 4294967296 is refused as
// a value out of range, while 10.0 is refused for its type although it is a whole number.
const BadCase kBadCases[] = {
    // Params of a kind that is neither object nor array name the record.
    {"LoginRequest", "null", "invalid type: null, expected struct LoginRequest"},
    {"LoginRequest", "5", "invalid type: integer, expected struct LoginRequest"},
    {"LoginRequest", "1.5", "invalid type: floating point number, expected struct LoginRequest"},
    {"LoginRequest", "true", "invalid type: boolean, expected struct LoginRequest"},
    {"RefreshRequest", R"("t")", "invalid type: string, expected struct RefreshRequest"},
    // Missing required members, checked in declared order after all members were read.
    {"LoginRequest", "{}", "missing field `username`"},
    {"LoginRequest", R"({"password":"pw"})", "missing field `username`"},
    {"LoginRequest", R"({"username":"a"})", "missing field `password`"},
    {"LoginRequest", R"({"Username":"a","password":"b"})", "missing field `username`"},
    {"ChangePasswordRequest", R"({"capability":"c"})", "missing field `old_password`"},
    {"ChangePasswordRequest", R"({"capability":"c","old_password":"o"})",
     "missing field `new_password`"},
    {"GetUserByIdRequest", R"({"capability":"c"})", "missing field `user_id`"},
    {"GetUserByUsernameRequest", R"({"capability":"c","user_id":"n"})", "missing field `username`"},
    {"GetPreferenceRequest", R"({"key":"k"})", "missing field `capability`"},
    {"SetPreferenceRequest", R"({"capability":"c","key":"k"})", "missing field `value`"},
    {"SetPreferenceRequest", R"({"value":null})", "missing field `capability`"},
    // A wrong type is reported at once, before any missing member; the value itself is not
    // shown (this one might be a password).
    {"LoginRequest", R"({"password":987654})",
     "invalid type: integer, expected a string for field `password`"},
    {"LoginRequest", R"({"username":5,"password":6})",
     "invalid type: integer, expected a string for field `password`"},
    {"LoginRequest", R"({"username":null,"password":"b"})",
     "invalid type: null, expected a string for field `username`"},
    {"LoginRequest", R"({"username":true,"password":"b"})",
     "invalid type: boolean, expected a string for field `username`"},
    {"LoginRequest", R"({"username":[],"password":"b"})",
     "invalid type: array, expected a string for field `username`"},
    {"LoginRequest", R"({"username":{},"password":"b"})",
     "invalid type: object, expected a string for field `username`"},
    {"LoginRequest", R"({"username":"a","password":"b","username":0.5})",
     "invalid type: floating point number, expected a string for field `username`"},
    {"RegisterRequest", R"({"username":"u","password":"p","display_name":7})",
     "invalid type: integer, expected a string or null for field `display_name`"},
    {"RegisterRequest", R"({"email":[]})",
     "invalid type: array, expected a string or null for field `email`"},
    {"UpdateUserRequest", R"({"capability":"c","language":false})",
     "invalid type: boolean, expected a string or null for field `language`"},
    {"ChangePasswordRequest", R"({"new_password":1,"old_password":"o"})",
     "invalid type: integer, expected a string for field `new_password`"},
    // Members are visited in ascending name order: capability < limit < offset.
    {"ListUsersRequest", R"({"offset":2.5,"limit":-1,"capability":5})",
     "invalid type: integer, expected a string for field `capability`"},
    {"ListUsersRequest", R"({"offset":2.5,"limit":-1})",
     "invalid value: integer `-1`, expected u32 for field `limit`"},
    // u32 range and form.
    {"ListUsersRequest", R"({"capability":"c","limit":4294967296})",
     "invalid value: integer `4294967296`, expected u32 for field `limit`"},
    {"ListUsersRequest", R"({"capability":"c","offset":18446744073709551615})",
     "invalid value: integer `18446744073709551615`, expected u32 for field `offset`"},
    {"ListUsersRequest", R"({"capability":"c","offset":-9223372036854775808})",
     "invalid value: integer `-9223372036854775808`, expected u32 for field `offset`"},
    {"ListUsersRequest", R"({"capability":"c","limit":10.0})",
     "invalid type: floating point number, expected u32 or null for field `limit`"},
    {"ListUsersRequest", R"({"capability":"c","limit":1e2})",
     "invalid type: floating point number, expected u32 or null for field `limit`"},
    {"ListUsersRequest", R"({"capability":"c","limit":"5"})",
     "invalid type: string, expected u32 or null for field `limit`"},
    {"ListUsersRequest", R"(["c",-1,0])",
     "invalid value: integer `-1`, expected u32 for field `limit`"},
    // Positional arrays: too few elements name the record and its member count, too many
    // are reported once the declared positions were read.
    {"LoginRequest", "[]", "invalid length 0, expected struct LoginRequest with 2 elements"},
    {"LoginRequest", R"(["alice"])",
     "invalid length 1, expected struct LoginRequest with 2 elements"},
    {"LoginRequest", R"(["a","b","c"])",
     "trailing elements in struct LoginRequest: expected 2 elements"},
    {"LogoutRequest", R"(["t",null])",
     "trailing elements in struct LogoutRequest: expected 1 element"},
    {"RefreshRequest", "[]", "invalid length 0, expected struct RefreshRequest with 1 element"},
    {"RegisterRequest", R"(["u","p"])",
     "invalid length 2, expected struct RegisterRequest with 5 elements"},
    {"UpdateUserRequest", R"(["c",null,null])",
     "invalid length 3, expected struct UpdateUserRequest with 4 elements"},
    {"SetPreferenceRequest", R"(["c","k"])",
     "invalid length 2, expected struct SetPreferenceRequest with 3 elements"},
    {"CapabilityRequest", R"(["c",1])",
     "trailing elements in struct CapabilityRequest: expected 1 element"},
    // Each position is tested as it is reached, before the length is judged.
    {"LoginRequest", "[5]", "invalid type: integer, expected a string for field `username`"},
    {"LoginRequest", R"(["a",5,"c"])",
     "invalid type: integer, expected a string for field `password`"},
    {"GetPreferenceRequest", R"([null,"k"])",
     "invalid type: null, expected a string for field `capability`"},
};

TEST(accountd_records, BadParamsFailWithTheReadersDescription) {
    for (const BadCase& c : kBadCases) {
        Outcome outcome = read(c.record, c.params);
        // An input wrongly accepted has no fault to compare, so the record that was read is
        // printed instead.
        if (!outcome.fault) {
            ADD_FAILURE() << c.record << " " << c.params << " read as " << outcome.record->dump();
            continue;
        }
        // The whole message is compared, so any change of wording in the reader has to be made in
        // the table too.
        EXPECT_EQ(outcome.fault->message, c.fault) << c.record << " " << c.params;
        // The tree was parsed already: a record fault has no text position.
        EXPECT_EQ(outcome.fault->line, 0U);
        // Converts the fault as a caller would report it. The code is the same for all the rows,
        // and the text gains a prefix: for {} it becomes "Serialization error: missing field
        // `username`".
        UserError error = UserError::from(*outcome.fault);
        EXPECT_EQ(error.code(), -32013);
        EXPECT_EQ(error.to_string(), "Serialization error: " + std::string(c.fault));
    }
}

// A tree built in code may hold signed integers where the parser would give unsigned ones.
TEST(accountd_records, IntegersOfTreesBuiltInCodeAreRangeChecked) {
    // The 7 is stored as a signed integer, while parsing the text 7 would store an unsigned one;
    // both kinds must be accepted. The offset is the largest u32, the last value within range.
    const json within{{"capability", "c"}, {"limit", std::int64_t{7}}, {"offset", 4294967295U}};
    auto read_within = read_request<ListUsersRequest>(within);
    // ASSERT ends the test here, since the lines below dereference the result.
    ASSERT_TRUE(read_within);
    // Comparing an optional with a plain number also fails when the optional is unset.
    EXPECT_EQ(read_within->limit, 7U);
    EXPECT_EQ(read_within->offset, 4294967295U);

    // This is 2 to the power 32, one past the range. Narrowed to 32 bits without a check it would
    // become 0 and pass as a valid limit.
    const json too_big{{"capability", "c"}, {"limit", std::int64_t{4294967296}}};
    auto read_too_big = read_request<ListUsersRequest>(too_big);
    ASSERT_FALSE(read_too_big);
    // The message is the same as for the parsed number, so the signed and the unsigned path agree.
    EXPECT_EQ(read_too_big.error().message,
              "invalid value: integer `4294967296`, expected u32 for field `limit`");
}

// The smallest complete user: display_name, email and external_id stay unset. Changing a value
// here means changing kLocalUserText too.
User local_user() {
    User user;
    user.id = "u-1";
    user.username = "alice";
    user.auth_provider = "local";
    user.language = "en";
    // An explicit empty object, since a default json value is null.
    user.preferences = json::object();
    user.created_at = 1700000000;
    // Differs from created_at, so a writer that mixed up the two times would be caught.
    user.updated_at = 1700000100;
    return user;
}

// Starts from local_user() and sets each optional member, so both users share id, name and times.
User full_user() {
    User user = local_user();
    user.display_name = "Alice A.";
    user.email = "alice@example.org";
    user.external_id = "ext-9";
    user.auth_provider = "ldap";
    // Inserted zeta first; the written text has alpha first, nested objects included.
    user.preferences = json::object();
    // The null inside the preferences must survive writing: it is the user's data, unlike an unset
    // member of the record, which is left out.
    user.preferences["zeta"] = json{{"y", 1}, {"b", nullptr}};
    // json::array states the kind outright instead of leaving it to the rules for brace lists.
    user.preferences["alpha"] = json::array({1, "two"});
    return user;
}

// The exact text for local_user(), shared by three rows below: the plain user, the one with unset
// preferences and the page of one. Names are in alphabetical order and the unset members are
// missing.
const std::string kLocalUserText =
    R"({"auth_provider":"local","created_at":1700000000,"id":"u-1","language":"en",)"
    R"("preferences":{},"updated_at":1700000100,"username":"alice"})";

// One result record and the exact text it must be written as.
struct WrittenCase {
    // Names the row in a failure message.
    const char* what;
    json written;
    // Owns its text, because one row joins pieces around kLocalUserText; a view of that temporary
    // string would dangle.
    std::string text;
};

TEST(accountd_records, ResultRecordsAreWrittenWithSortedMembersAndNoNulls) {
    User unset_preferences = local_user();
    // A null preferences value must still be written as {}, so this user gives the same text as
    // the untouched one.
    unset_preferences.preferences = json();
    SetPreferenceResponse set_preference;
    // Takes over the nested preferences of the full user, so sorting and inner nulls are checked
    // in this response too.
    set_preference.preferences = full_user().preferences;

    // The rows pin down the edges of each record. A total of 3 beside an empty page shows that the
    // total is not counted from the users listed. Expiry times of -5 and 9223372036854775807 show
    // that signed 64-bit values are written without loss. A preference that was never set is
    // written as "value":null, although unset members of a user are dropped, and an import without
    // failures keeps its empty errors list.
    const WrittenCase cases[] = {
        {"local user without optional members", to_json(local_user()), kLocalUserText},
        {"user with a preferences value never set", to_json(unset_preferences), kLocalUserText},
        {"user with every member", to_json(full_user()),
         R"({"auth_provider":"ldap","created_at":1700000000,"display_name":"Alice A.",)"
         R"("email":"alice@example.org","external_id":"ext-9","id":"u-1","language":"en",)"
         R"("preferences":{"alpha":[1,"two"],"zeta":{"b":null,"y":1}},)"
         R"("updated_at":1700000100,"username":"alice"})"},
        {"auth response", to_json(AuthResponse{"u-1", "cap", "sess", -5}),
         R"({"capability_token":"cap","expires_at":-5,"session_token":"sess","user_id":"u-1"})"},
        {"refresh response", to_json(RefreshResponse{"cap", 9223372036854775807}),
         R"({"capability_token":"cap","expires_at":9223372036854775807})"},
        {"success response", to_json(SuccessResponse{}), R"({"success":true})"},
        {"empty page", to_json(ListUsersResponse{{}, 3}), R"({"total":3,"users":[]})"},
        {"page of one", to_json(ListUsersResponse{{local_user()}, 4294967295U}),
         R"({"total":4294967295,"users":[)" + kLocalUserText + "]}"},
        {"preference never set", to_json(PreferenceResponse{"theme", json()}),
         R"({"key":"theme","value":null})"},
        {"structured preference", to_json(PreferenceResponse{"k", json{{"a", {1, 2}}}}),
         R"({"key":"k","value":{"a":[1,2]}})"},
        {"preferences after a change", to_json(set_preference),
         R"({"preferences":{"alpha":[1,"two"],"zeta":{"b":null,"y":1}}})"},
        {"import without failures", to_json(ImportResponse{0, {}}),
         R"({"errors":[],"imported_count":0})"},
        {"import with failures", to_json(ImportResponse{2, {"bob: Storage error: x", "eve: y"}}),
         R"({"errors":["bob: Storage error: x","eve: y"],"imported_count":2})"},
        {"health", to_json(HealthResponse{"ok", 12, "local"}),
         R"({"auth_provider":"local","status":"ok","user_count":12})"},
    };
    for (const WrittenCase& c : cases) {
        // The text is compared, not the JSON value, since comparing values would hide differences
        // in member order. dump() without arguments writes no spaces or line breaks, so the
        // expected strings have none between members.
        EXPECT_EQ(c.written.dump(), c.text) << c.what;
    }
}

}  // namespace
}  // namespace accountd
