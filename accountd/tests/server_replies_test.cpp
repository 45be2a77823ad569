/*
 * Compares JSON-RPC replies with their expected text byte for byte, so that member order and
 * escaping are pinned along with the values, and checks the length rule whose errors end up in
 * such replies. An error goes from validate_length or a UserError factory through code() and
 * to_string() into error_response, while success_response takes the result value directly. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "error.hpp"
#include "server/replies.hpp"
#include "validate_length.hpp"

namespace accountd {
namespace {

using nlohmann::json;

TEST(accountd_replies, MissingMethodErrorReply) {
    std::string reply = server::error_response(nullptr, -32600, "Missing method field");
    EXPECT_EQ(
        reply,
        R"({"error":{"code":-32600,"message":"Missing method field"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(reply.size(), 84u);
}

TEST(accountd_replies, LengthCheckErrorWithNumericId) {
    auto checked = validate_length("Username", std::string(129, 'a'), 128);
    ASSERT_FALSE(checked.has_value());
    const UserError& error = checked.error();
    std::string reply = server::error_response(7, error.code(), error.to_string());
    EXPECT_EQ(
        reply,
        R"({"error":{"code":-32009,"message":"Invalid input: Username exceeds maximum length of 128"},"id":7,"jsonrpc":"2.0"})");
}

TEST(accountd_replies, CodesOfPayloadlessKinds) {
    UserError credentials = UserError::invalid_credentials();
    EXPECT_EQ(
        server::error_response("x", credentials.code(), credentials.to_string()),
        R"({"error":{"code":-32004,"message":"Invalid credentials"},"id":"x","jsonrpc":"2.0"})");
    // An empty payload is enough here because the code depends on the kind of error and not on its
    // text.
    EXPECT_EQ(UserError::internal("").code(), -32014);
}

TEST(accountd_replies, SuccessReplyMemberOrder) {
    EXPECT_EQ(server::success_response("abc", nullptr),
              R"({"id":"abc","jsonrpc":"2.0","result":null})");
}

TEST(accountd_replies, ResultMembersSortedAtEveryDepth) {
    // Members go in out of order on purpose: created_at is added third and must come out first,
    // and the same holds for b before y two levels down.
    json result = json::object();
    result["username"] = "bob";
    result["id"] = "u1";
    result["created_at"] = 5;
    result["nested"] = json{{"z", 1}, {"a", json{{"y", true}, {"b", false}}}};
    EXPECT_EQ(
        server::success_response(1, result),
        R"({"id":1,"jsonrpc":"2.0","result":{"created_at":5,"id":"u1","nested":{"a":{"b":false,"y":true},"z":1},"username":"bob"}})");
}

TEST(accountd_replies, EscapesControlCharactersButNotLetters) {
    std::string reply = server::error_response(nullptr, -1, "say \"hi\"\nnow\t\x01\\ élan ß");
    EXPECT_EQ(reply,
              "{\"error\":{\"code\":-1,\"message\":\"say \\\"hi\\\"\\nnow\\t\\u0001\\\\ élan "
              "ß\"},\"id\":null,\"jsonrpc\":\"2.0\"}");
}

TEST(accountd_replies, InvalidUtf8NeverFails) {
    // The byte 0xFF cannot occur in UTF-8, and nlohmann's dump throws on it by default. Just the
    // code is checked, which leaves open what stands in for the byte.
    std::string reply = server::error_response(nullptr, -1, "bad \xff byte");
    EXPECT_NE(reply.find("\"code\":-1"), std::string::npos);
}

TEST(accountd_validate_length, BoundaryCases) {
    // The limit is inclusive: 6 of 6 passes and 7 of 6 fails. An empty value passes even when the
    // maximum is 0.
    struct Case {
        std::size_t length;
        std::size_t max;
        bool ok;
    } cases[] = {{0, 0, true}, {5, 6, true}, {6, 6, true}, {7, 6, false}, {129, 128, false}};
    for (const Case& c : cases) {
        auto r = validate_length("Field", std::string(c.length, 'x'), c.max);
        EXPECT_EQ(r.has_value(), c.ok) << c.length << " of " << c.max;
        if (!r) {
            EXPECT_EQ(r.error().kind(), UserError::Kind::InvalidInput);
            EXPECT_EQ(r.error().text(), "Field exceeds maximum length of " + std::to_string(c.max));
        }
    }
    // Bytes, not characters: three 2-byte letters are 6 bytes.
    EXPECT_TRUE(validate_length("P", "ééé", 6).has_value());
    EXPECT_FALSE(validate_length("P", "ééé", 5).has_value());
}

}  // namespace
}  // namespace accountd
