/*
 * Pins the JSON that the credential requests produce and the way replies are read back. Requests
 * are compared as dumped text, so a change in member order, a fixed value or a default shows up as
 * a failure. Replies go the other way: literal JSON is parsed and passed to from_json, which gives
 * either a value or an error whose text is checked. The tests share no state and need no running
 * service.
 */
#include "zorvan/credential_manager_client/types.hpp"

#include <gtest/gtest.h>

namespace zorvan::credential_manager_client {
namespace {

using nlohmann::json;

TEST(CredentialTypesTest, RequestsAreWrittenWithTheirFixedValuesInOrder) {
    RetrieveOrGenerateRequest combined{"cap_t", "user-manager-db-key", 256, "accountd"};
    // Comparing text instead of JSON values makes order count. An nlohmann::json object sorts its
    // keys, which would put bits ahead of capability, so to_json has to keep the written order.
    EXPECT_EQ(
        combined.to_json().dump(),
        R"({"capability":"cap_t","credential_id":"user-manager-db-key","bits":256,"service_id":"accountd"})");

    auto retrieve = RetrieveRequest::make("cap_t", "accountd", "user-manager-db-key");
    // A reference into retrieve, which therefore has to stay alive and unchanged while op is in
    // use.
    const std::string& op = retrieve.usage_context.operation_id;
    // Stops the test on a wrong length, because the next line indexes into the string. 36 is the
    // length of a hyphenated UUID.
    ASSERT_EQ(op.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 (8 + 1 + 4 + 1) is the version digit, and 4 marks a
    // random UUID.
    EXPECT_EQ(op[14], '4');
    // Another call to make has to yield a different id.
    EXPECT_NE(RetrieveRequest::make("cap_t", "accountd", "x").usage_context.operation_id, op);
    // The id changes from run to run, so it is spliced into the expected text.
    EXPECT_EQ(
        retrieve.to_json().dump(),
        R"({"capability":"cap_t","credential_id":"user-manager-db-key","usage_context":{"operation_id":")" +
            op +
            R"(","requesting_service":"accountd","purpose":"db_encryption_key_retrieval"},)"
            R"("refresh_if_expired":false,"audit_access":true})");

    auto store = StoreRequest::make("cap_t", "accountd", "user-manager-db-key", "00ff");
    // The caller supplies four strings and the rest is filled in by make and the defaults. The
    // service name lands twice, in service_identifier and inside display_name, and the secret 00ff
    // is passed through as text.
    EXPECT_EQ(
        store.to_json().dump(),
        R"({"capability":"cap_t","credential":{"credential_id":"user-manager-db-key",)"
        R"("credential_type":{"CustomSecret":{"schema_version":"1.0","custom_fields":{"purpose":"db_encryption_key"}}},)"
        R"("service_identifier":"accountd","credential_data":{"custom_data":{"value":"00ff"}},)"
        R"("metadata":{"display_name":"DB encryption key for accountd",)"
        R"("description":"Auto-generated database encryption key","tags":["db-encryption","auto-generated"],)"
        R"("classification":"Restricted","auto_refresh_enabled":false,"notification_preferences":)"
        R"({"notify_on_expiry":false,"notify_on_refresh_failure":false,"notify_on_access_anomaly":true,)"
        R"("notification_channels":[]}},"security_context":{"encryption_algorithm":"AES-256-GCM",)"
        R"("key_derivation_salt":[],"access_policy":"ServiceDelegated","required_capabilities":[],)"
        R"("audit_level":"Full"}}})");

    SecurityContextPayload salted;
    // Salt bytes are written as an array of numbers, and 255 shows that they stay unsigned.
    salted.key_derivation_salt = {0, 17, 255};
    EXPECT_EQ(salted.to_json()["key_derivation_salt"].dump(), "[0,17,255]");
    MetadataPayload bare;
    // An unset description is written as null, not left out.
    EXPECT_EQ(bare.to_json()["description"].dump(), "null");
}

TEST(CredentialTypesTest, ResultsRequireTheirMembers) {
    struct Case {
        const char* text;
        const char* outcome;  // the value read, or the error text
    };
    // Unknown members such as extra are ignored, and an array is accepted with its items taken in
    // the order credential_id, value, generated. A missing or mistyped member fails the whole
    // parse.
    const Case combined[] = {
        {R"({"credential_id":"k","value":"v","generated":true,"extra":1})", "v/generated"},
        {R"(["k","v",false])", "v/existing"},
        {R"({"credential_id":"k","value":"v"})", "missing field `generated`"},
        {R"({"value":"v","generated":true})", "missing field `credential_id`"},
        {R"({"credential_id":"k","value":7,"generated":true})",
         "invalid type for field `value`: expected a string, found an integer"},
        {R"("v")", "invalid type: expected struct RetrieveOrGenerateResponse, found a string"},
    };
    for (const auto& c : combined) {
        auto r = RetrieveOrGenerateResponse::from_json(json::parse(c.text));
        // Folds success and failure into one string, so a row that unexpectedly parses or fails
        // shows what came out instead.
        std::string outcome =
            r ? r->value + (r->generated ? "/generated" : "/existing") : r.error().to_string();
        EXPECT_EQ(outcome, c.outcome) << c.text;
    }

    // credential_data is required but custom_data inside it may be absent, which reads as an empty
    // map; an explicit null is still an error. A single value that is not a string rejects the
    // reply, and the error names custom_data, not the key.
    const Case retrieved[] = {
        {R"({"credential_id":"k","success":true,"credential_data":{"custom_data":{"value":"v","other":"o"}}})",
         "v"},
        {R"({"credential_id":"k","success":true,"credential_data":{}})", "-"},
        {R"({"credential_id":"k","success":false,"credential_data":{"custom_data":{}}})", "-"},
        {R"({"credential_id":"k","success":true})", "missing field `credential_data`"},
        {R"({"credential_id":"k","credential_data":{}})", "missing field `success`"},
        {R"({"credential_id":"k","success":true,"credential_data":{"custom_data":{"value":1}}})",
         "invalid type for field `custom_data`: expected an object of strings, found an integer"},
        {R"({"credential_id":"k","success":true,"credential_data":{"custom_data":null}})",
         "invalid type for field `custom_data`: expected an object, found null"},
        {R"({"credential_id":"k","success":true,"credential_data":"v"})",
         "invalid type: expected struct CredentialDataResponse, found a string"},
    };
    for (const auto& c : retrieved) {
        auto r = RetrieveResponse::from_json(json::parse(c.text));
        std::string outcome;
        if (!r) {
            outcome = r.error().to_string();
        } else {
            // Looks the key up with find, since operator[] would insert an empty string and hide
            // that it was absent; a dash marks that case.
            auto it = r->credential_data.custom_data.find("value");
            outcome = it == r->credential_data.custom_data.end() ? "-" : it->second;
        }
        EXPECT_EQ(outcome, c.outcome) << c.text;
    }

    EXPECT_TRUE(
        StoreResponse::from_json(json::parse(R"({"credential_id":"k","success":true})"))->success);
    // A reply of success false still parses: it is a value for the caller to check, not an error.
    EXPECT_FALSE(
        StoreResponse::from_json(json::parse(R"({"credential_id":"k","success":false})"))->success);
    EXPECT_EQ(StoreResponse::from_json(json::parse(R"({"success":true})")).error().to_string(),
              "missing field `credential_id`");
    // Strings are not converted to booleans.
    EXPECT_EQ(StoreResponse::from_json(json::parse(R"({"credential_id":"k","success":"yes"})"))
                  .error()
                  .to_string(),
              "invalid type for field `success`: expected a boolean, found a string");
}

}  // namespace
}  // namespace zorvan::credential_manager_client
