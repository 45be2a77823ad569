/*
 * Pins the JSON contract of the capability service types: what requests and permissions serialize
 * to, what responses are accepted, and which error text a bad reply produces. Most tests walk a
 * table of JSON texts, parse each one, pass it to a from_json function and compare either the
 * value or the error. Writing is checked by comparing dump() output byte for byte, so member order
 * matters as well as content. The last test covers required_right, which turns an operation name
 * and a resource into a permission.
 */
#include "zorvan/capability_service_client/types.hpp"

#include <gtest/gtest.h>

#include "zorvan/capability_service_client/client.hpp"

namespace zorvan::capability_service_client {
namespace {

using nlohmann::json;
using K = PermissionKind;

TEST(CapabilityTypesTest, PermissionsAreWrittenAndReadInTheirTwoForms) {
    struct Case {
        Permission permission;
        const char* text;
    };
    const Case cases[] = {
        {{K::Read, "user://u1/*"}, R"({"Read":"user://u1/*"})"},
        {{K::Write, "w"}, R"({"Write":"w"})"},
        {{K::Execute, "e"}, R"({"Execute":"e"})"},
        {{K::Delete, "d"}, R"({"Delete":"d"})"},
        {{K::ProcessCreate, ""}, R"("ProcessCreate")"},
        {{K::ProcessKill, "p"}, R"({"ProcessKill":"p"})"},
        {{K::ServiceInvoke, "user-manager://*"}, R"({"ServiceInvoke":"user-manager://*"})"},
        {{K::ServiceDelegate, ""}, R"("ServiceDelegate")"},
        {{K::SystemAdmin, ""}, R"("SystemAdmin")"},
        {{K::CapabilityManage, ""}, R"("CapabilityManage")"},
        {{K::AuditAccess, ""}, R"("AuditAccess")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.permission.to_json().dump(), c.text);
        auto read = Permission::from_json(json::parse(c.text));
        // The assertion leaves the test on failure, so *read is reached only with a value. The
        // streamed message is evaluated only when the check fails, which is why calling error()
        // there is valid.
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().to_string();
        EXPECT_EQ(*read, c.permission) << c.text;
    }
}

TEST(CapabilityTypesTest, PermissionsOutsideTheTableAreUnreadable) {
    struct Case {
        const char* text;
        // An empty optional marks text that must be refused.
        std::optional<Permission> read;
    };
    // A kind without a resource is also read from an object whose value is null, though it is
    // written back as a bare string. The refused rows cover a missing or non-string resource, a
    // resource given to a kind that takes none, wrong letter case, an unknown name, two keys, no
    // keys and a bare number.
    const Case cases[] = {
        {R"({"ProcessCreate":null})", Permission{K::ProcessCreate, ""}},
        {R"({"AuditAccess":null})", Permission{K::AuditAccess, ""}},
        {R"("Read")", std::nullopt},
        {R"({"Read":null})", std::nullopt},
        {R"({"Read":5})", std::nullopt},
        {R"({"ProcessCreate":"x"})", std::nullopt},
        {R"("read")", std::nullopt},
        {R"({"Admin":"x"})", std::nullopt},
        {R"({"Read":"a","Write":"b"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(7)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = Permission::from_json(json::parse(c.text));
        if (c.read) {
            ASSERT_TRUE(read.has_value()) << c.text;
            EXPECT_EQ(*read, *c.read);
        } else {
            EXPECT_FALSE(read.has_value()) << c.text;
        }
    }
    // An unknown name is reported together with the accepted names in a fixed order, so adding a
    // permission kind to that message means updating this text.
    EXPECT_EQ(Permission::from_json(json::parse(R"("Admin")")).error().message,
              "unknown variant `Admin`, expected one of `Read`, `Write`, `Execute`, `Delete`, "
              "`ProcessCreate`, `ProcessKill`, `ServiceInvoke`, `ServiceDelegate`, `SystemAdmin`, "
              "`CapabilityManage`, `AuditAccess`");
}

TEST(CapabilityTypesTest, RequestsAreWrittenWithTheirMembersInOrder) {
    ValidateRequest validate{
        "cap_t", {{K::ServiceInvoke, "user-manager://*"}}, "user-manager://*", "ServiceInvoke"};
    // The expected order is not alphabetical: resource_pattern comes before operation_type. A
    // default nlohmann::json object sorts its keys, so the writer has to use a form that keeps
    // insertion order.
    EXPECT_EQ(validate.to_json().dump(),
              R"({"capability":"cap_t","required_rights":[{"ServiceInvoke":"user-manager://*"}],)"
              R"("resource_pattern":"user-manager://*","operation_type":"ServiceInvoke"})");

    // Only max_duration is set in the scope. The expected text shows that unset limits are written
    // as null, the depth as 0 and the lists as [], rather than being left out.
    CreateRequest create;
    create.admin_capability = "cap_admin";
    create.rights = {{K::Read, "user://u1/*"},
                     {K::Write, "user://u1/*"},
                     {K::ServiceInvoke, "user-manager://*"}};
    create.resource_pattern = "user://u1/*";
    create.scope.max_duration = 3600;
    create.expires_at = 1700003600;
    create.issued_to = "u1";
    EXPECT_EQ(
        create.to_json().dump(),
        R"({"admin_capability":"cap_admin","rights":[{"Read":"user://u1/*"},{"Write":"user://u1/*"},)"
        R"({"ServiceInvoke":"user-manager://*"}],"resource_pattern":"user://u1/*","scope":)"
        R"({"max_duration":3600,"operation_limit":null,"bandwidth_limit":null,"max_delegation_depth":0,)"
        R"("ip_restrictions":[],"time_restrictions":[]},"expires_at":1700003600,"issued_to":"u1"})");

    // Fills the remaining scope members on the same request, so max_duration is still 3600. The
    // bandwidth limit is the largest 64-bit unsigned value and must not be rounded or turn
    // negative. A time restriction without a day writes day_of_week as null.
    create.scope.operation_limit = 10;
    create.scope.bandwidth_limit = 18446744073709551615u;
    create.scope.max_delegation_depth = 255;
    create.scope.ip_restrictions = {"127.0.0.1"};
    create.scope.time_restrictions = {{std::nullopt, 8, 17, "UTC"}, {1, 0, 23, "Europe/Berlin"}};
    EXPECT_EQ(create.scope.to_json().dump(),
              R"({"max_duration":3600,"operation_limit":10,"bandwidth_limit":18446744073709551615,)"
              R"("max_delegation_depth":255,"ip_restrictions":["127.0.0.1"],"time_restrictions":[)"
              R"({"day_of_week":null,"start_hour":8,"end_hour":17,"timezone":"UTC"},)"
              R"({"day_of_week":1,"start_hour":0,"end_hour":23,"timezone":"Europe/Berlin"}]})");
}

TEST(CapabilityTypesTest, ValidateResponsesTakeTheVerdictAndDefaults) {
    struct Case {
        const char* text;
        const char* outcome;  // "valid", "invalid" or the error text
    };
    // The verdict is accepted as is_valid or valid, and the whole response may also be an array
    // read by position: verdict, reason, remaining uses, expiry, rights, warnings. Null is allowed
    // for reason and remaining_uses but not for expires_in_seconds, which may only be absent. A
    // bad entry in granted_rights surfaces the permission's own error without naming the field.
    const Case cases[] = {
        {R"({"is_valid":true})", "valid"},
        {R"({"valid":false})", "invalid"},
        {R"({"is_valid":true,"reason":null,"remaining_uses":null,"expires_in_seconds":60,)"
         R"("granted_rights":[{"Read":"x"},"SystemAdmin"],"warnings":["w"],"other":{}})",
         "valid"},
        {R"([false,"why",3,10,[],[]])", "invalid"},
        {R"({"reason":"none"})", "missing field `is_valid`"},
        {R"({"is_valid":"yes"})",
         "invalid type for field `is_valid`: expected a boolean, found a string"},
        {R"({"is_valid":true,"expires_in_seconds":null})",
         "invalid type for field `expires_in_seconds`: expected an integer (u64), found null"},
        {R"({"is_valid":true,"expires_in_seconds":-1})",
         "invalid value for field `expires_in_seconds`: -1 is out of range for u64"},
        {R"({"is_valid":true,"remaining_uses":1.5})",
         "invalid type for field `remaining_uses`: expected an integer (u64), found a floating "
         "point number"},
        {R"({"is_valid":true,"granted_rights":["Read"]})",
         "invalid type: unit variant, expected newtype variant `Read`"},
        {R"({"is_valid":true,"warnings":[1]})",
         "invalid type for field `warnings`: expected an array of strings, found an integer"},
        {R"(true)", "invalid type: expected struct ValidateResponse, found a boolean"},
    };
    for (const auto& c : cases) {
        auto r = ValidateResponse::from_json(json::parse(c.text));
        // Folds the three possible results into one string, so a single comparison covers both
        // verdicts and failures. error() is called only when there is no value.
        std::string outcome = r ? (r->is_valid ? "valid" : "invalid") : r.error().to_string();
        EXPECT_EQ(outcome, c.outcome) << c.text;
    }
    // The result is dereferenced without a check, so this text must stay readable. It gives every
    // member a value different from its default, so a member that was skipped would show up.
    auto full = *ValidateResponse::from_json(json::parse(
        R"({"is_valid":false,"reason":"expired","remaining_uses":4,"expires_in_seconds":9,)"
        R"("granted_rights":["AuditAccess"],"warnings":["a","b"]})"));
    EXPECT_EQ(full.reason, "expired");
    EXPECT_EQ(full.remaining_uses, 4u);
    EXPECT_EQ(full.expires_in_seconds, 9u);
    EXPECT_EQ(full.granted_rights, (std::vector<Permission>{{K::AuditAccess, ""}}));
    EXPECT_EQ(full.warnings, (std::vector<std::string>{"a", "b"}));
    // With only the verdict present, the expiry falls back to 0 and the reason stays unset instead
    // of becoming an empty string.
    auto bare = *ValidateResponse::from_json(json::parse(R"({"is_valid":true})"));
    EXPECT_EQ(bare.expires_in_seconds, 0u);
    EXPECT_FALSE(bare.reason.has_value());
    EXPECT_TRUE(bare.granted_rights.empty());
}

TEST(CapabilityTypesTest, CapabilityInfoRequiresItsCoreMembers) {
    // The braces are left out so that cases can append members before the text is wrapped and
    // parsed.
    const std::string base =
        R"("token_id":"t1","rights":[{"Read":"user://u1/*"}],"expires_at":1700003600,"is_active":true,"issued_to":"u1")";
    auto info = CapabilityInfo::from_json(json::parse("{" + base + "}"));
    ASSERT_TRUE(info.has_value()) << info.error().to_string();
    EXPECT_EQ(info->token_id, "t1");
    EXPECT_EQ(info->expires_at, 1700003600);
    EXPECT_TRUE(info->is_active);
    EXPECT_EQ(info->issued_to, "u1");
    // Absent optional members take these defaults; a missing usage_limit stays unset, which is
    // distinct from a limit of 0.
    EXPECT_EQ(info->issued_by, "");
    EXPECT_EQ(info->delegation_depth, 0);
    EXPECT_EQ(info->usage_count, 0u);
    EXPECT_FALSE(info->usage_limit.has_value());

    struct Case {
        std::string members;
        const char* error;  // nullptr: readable
    };
    // Some rows repeat a key already in base. The parser keeps the last value, so the appended
    // expires_at or is_active is the one tested. The number rows sit on the limits: a depth of 255
    // fits u8 and 256 does not, and 9223372036854775808 is one past the largest i64. A negative
    // expiry is accepted.
    const Case cases[] = {
        {base +
             R"(,"issued_by":"svc","delegation_depth":255,"resource_pattern":"p","usage_count":2,"usage_limit":5)",
         nullptr},
        {base + R"(,"usage_limit":null,"expires_at":-5)", nullptr},
        {base + R"(,"delegation_depth":256)",
         "invalid value for field `delegation_depth`: 256 is out of range for u8"},
        {R"("token_id":"t1","rights":[],"expires_at":1,"is_active":true)",
         "missing field `issued_to`"},
        {R"("token_id":"t1","expires_at":1,"is_active":true,"issued_to":"u")",
         "missing field `rights`"},
        {base + R"(,"expires_at":9223372036854775808)",
         "invalid value for field `expires_at`: 9223372036854775808 is out of range for i64"},
        {base + R"(,"is_active":null)",
         "invalid type for field `is_active`: expected a boolean, found null"},
    };
    for (const auto& c : cases) {
        auto r = CapabilityInfo::from_json(json::parse("{" + c.members + "}"));
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.members << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value()) << c.members;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    // In array form issued_by comes before issued_to, so it cannot be skipped as it can in an
    // object. With five elements the last one fills issued_by, issued_to is missing and the read
    // fails.
    auto array = CapabilityInfo::from_json(json::parse(R"(["t2",[],5,false,"by","to"])"));
    ASSERT_TRUE(array.has_value()) << array.error().to_string();
    EXPECT_EQ(array->issued_by, "by");
    EXPECT_EQ(array->issued_to, "to");
    EXPECT_FALSE(CapabilityInfo::from_json(json::parse(R"(["t2",[],5,false,"by"])")).has_value());
}

TEST(CapabilityTypesTest, CreateResponsesRequireEveryMember) {
    auto created = CreateResponse::from_json(json::parse(
        R"({"token":"cap_new","expires_at":1700003600,"rights":["SystemAdmin"],"delegation_allowed":false,)"
        R"("usage_info":{"usage_count":3,"remaining_uses":null,"last_used":-1,"bandwidth_consumed":7}})"));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    EXPECT_EQ(created->token, "cap_new");
    EXPECT_EQ(created->expires_at, 1700003600);
    // The values follow the order usage_count, remaining_uses, last_used, bandwidth_consumed.
    // last_used is signed, so -1 is kept as given.
    EXPECT_EQ(created->usage_info, (UsageInfo{3, std::nullopt, -1, 7}));
    // An empty usage object is readable and yields zero counters and unset optionals, yet the
    // usage_info key itself is required in a CreateResponse, as the next check shows.
    EXPECT_EQ(*UsageInfo::from_json(json::object()), (UsageInfo{0, std::nullopt, std::nullopt, 0}));
    EXPECT_EQ(
        CreateResponse::from_json(
            json::parse(R"({"token":"t","expires_at":1,"rights":[],"delegation_allowed":true})"))
            .error()
            .to_string(),
        "missing field `usage_info`");
    EXPECT_EQ(CreateResponse::from_json(
                  json::parse(R"({"token":"t","expires_at":1,"rights":[],"usage_info":{}})"))
                  .error()
                  .to_string(),
              "missing field `delegation_allowed`");
    EXPECT_FALSE(
        CreateResponse::from_json(
            json::parse(
                R"({"token":"t","expires_at":1,"rights":[],"delegation_allowed":true,"usage_info":5})"))
            .has_value());
}

TEST(CapabilityTypesTest, TheRequiredRightFollowsTheOperationName) {
    struct Case {
        const char* operation;
        Permission right;
    };
    // Names are matched exactly, including case, and anything unmatched falls back to
    // ServiceInvoke on the given resource. That is why "read" does not give Read, and
    // "serviceinvoke" gives the expected kind only through the fallback. Kinds without a resource
    // drop "res" and keep an empty string.
    const Case cases[] = {
        {"Read", {K::Read, "res"}},
        {"Write", {K::Write, "res"}},
        {"Execute", {K::Execute, "res"}},
        {"Delete", {K::Delete, "res"}},
        {"ProcessKill", {K::ProcessKill, "res"}},
        {"ServiceInvoke", {K::ServiceInvoke, "res"}},
        {"ProcessCreate", {K::ProcessCreate, ""}},
        {"ServiceDelegate", {K::ServiceDelegate, ""}},
        {"SystemAdmin", {K::SystemAdmin, ""}},
        {"CapabilityManage", {K::CapabilityManage, ""}},
        {"AuditAccess", {K::AuditAccess, ""}},
        {"serviceinvoke", {K::ServiceInvoke, "res"}},
        {"read", {K::ServiceInvoke, "res"}},
        {"", {K::ServiceInvoke, "res"}},
        {"Launch", {K::ServiceInvoke, "res"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(required_right(c.operation, "res"), c.right) << c.operation;
}

}  // namespace
}  // namespace zorvan::capability_service_client
