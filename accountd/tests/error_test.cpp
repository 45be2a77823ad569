/*
 * Checks how UserError turns each failure kind into display text, a numeric code, a debug form and
 * an optional cause. A table drives the kinds that need only a text payload, while errors
 * converted from JsonError, DatabaseError and PoolError have their own tests, since their text is
 * assembled from the source error's fields. The tests share nothing but the constant table, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include "database_error.hpp"
#include "error.hpp"

namespace accountd {
namespace {

using Kind = UserError::Kind;

struct ErrorCase {
    Kind kind;
    const char* payload;
    const char* display;
    std::int32_t code;
    const char* debug;
};

// SerializationError has no row because it carries a cause, which the loop over this table
// requires to be null; its code, -32013, is the gap between the last two rows. Kinds without a
// payload in their text must drop it, as the "ignored" row shows, whereas InvalidInput keeps its
// colon and trailing space even when the payload is empty.
const ErrorCase kCases[] = {
    {Kind::UserNotFound, "u1", "User not found: u1", -32001, "UserNotFound(\"u1\")"},
    {Kind::UsernameExists, "alice", "Username already exists: alice", -32002,
     "UsernameExists(\"alice\")"},
    {Kind::EmailExists, "a@b", "Email already exists: a@b", -32003, "EmailExists(\"a@b\")"},
    {Kind::InvalidCredentials, "ignored", "Invalid credentials", -32004, "InvalidCredentials"},
    {Kind::InvalidSession, "", "Invalid session", -32005, "InvalidSession"},
    {Kind::SessionExpired, "", "Session expired", -32006, "SessionExpired"},
    {Kind::InvalidCapability, "x", "Invalid capability: x", -32007, "InvalidCapability(\"x\")"},
    {Kind::RegistrationNotSupported, "", "Registration not supported by auth provider", -32008,
     "RegistrationNotSupported"},
    {Kind::InvalidInput, "", "Invalid input: ", -32009, "InvalidInput(\"\")"},
    {Kind::StorageError, "disk", "Storage error: disk", -32010, "StorageError(\"disk\")"},
    {Kind::CapabilityServiceError, "down", "Capability service error: down", -32011,
     "CapabilityServiceError(\"down\")"},
    {Kind::AuthProviderError, "bad", "Auth provider error: bad", -32012,
     "AuthProviderError(\"bad\")"},
    {Kind::InternalError, "x", "Internal error: x", -32014, "InternalError(\"x\")"},
};

TEST(accountd_error, DisplayTextCodeAndDebugOfEveryKind) {
    for (const ErrorCase& c : kCases) {
        UserError error(c.kind, c.payload);
        EXPECT_EQ(error.to_string(), c.display) << c.display;
        EXPECT_EQ(error.code(), c.code) << c.display;
        EXPECT_EQ(error.debug(), c.debug) << c.display;
        EXPECT_EQ(error.source(), nullptr) << "only SerializationError has a cause";
    }
}

TEST(accountd_error, CodeIsMinus32001MinusPosition) {
    // Codes follow the declaration order of Kind: position 0 gives -32001 and position 13 gives
    // -32014. Inserting or reordering an enumerator shifts the codes after it and fails here; one
    // appended at the end also needs a higher bound.
    for (std::int32_t i = 0; i < 14; ++i) {
        UserError error(static_cast<Kind>(i), "t");
        EXPECT_EQ(error.code(), -32001 - i);
    }
}

TEST(accountd_error, SerializationErrorCarriesTheJsonErrorAsCause) {
    UserError plain = UserError::serialization(JsonError{"expected value", 0, 0});
    EXPECT_EQ(plain.to_string(), "Serialization error: expected value");
    EXPECT_EQ(plain.code(), -32013);
    // ASSERT rather than EXPECT, because the next check dereferences the pointer.
    ASSERT_NE(plain.source(), nullptr);
    EXPECT_EQ(plain.source()->message, "expected value");

    UserError positioned = UserError::from(JsonError{"expected value", 3, 14});
    EXPECT_EQ(positioned.to_string(), "Serialization error: expected value at line 3 column 14");
    EXPECT_EQ(positioned.debug(),
              "SerializationError(JsonError(\"expected value\", line: 3, column: 14))");
}

TEST(accountd_error, DatabaseErrorsAlwaysBecomeStorageError) {
    // A unique-constraint violation included: the store maps it before converting.
    UserError unique =
        UserError::from(DatabaseError{2067, "UNIQUE constraint failed: users.email"});
    EXPECT_EQ(unique.kind(), Kind::StorageError);
    EXPECT_EQ(unique.to_string(), "Storage error: UNIQUE constraint failed: users.email");
    UserError no_row = UserError::from(DatabaseError{0, "Query returned no rows"});
    EXPECT_EQ(no_row.to_string(), "Storage error: Query returned no rows");
}

TEST(accountd_error, PoolErrorsWithAndWithoutMessage) {
    // With no message, the separating colon must vanish too.
    EXPECT_EQ(UserError::from(PoolError{}).to_string(),
              "Storage error: timed out waiting for connection");
    EXPECT_EQ(UserError::from(PoolError{"unable to open database file"}).to_string(),
              "Storage error: timed out waiting for connection: unable to open database file");
}

TEST(accountd_error, DebugFormEscapesTheText) {
    UserError error = UserError::internal("a \"b\"\\\n\x01");
    EXPECT_EQ(error.debug(), "InternalError(\"a \\\"b\\\"\\\\\\n\\u{1}\")");
    EXPECT_EQ(UserError::internal("é").debug(), "InternalError(\"é\")");
}

TEST(accountd_error, OneLetterInternalError) {
    UserError error = UserError::internal("z");
    EXPECT_EQ(error.to_string(), "Internal error: z");
    EXPECT_EQ(error.code(), -32014);
}

}  // namespace
}  // namespace accountd
