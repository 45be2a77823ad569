/*
 * Checks the display text and kind of errors built through the CapabilityClientError factories.
 * The shared rpc_client helper runs first, then a table pairs each constructed error with its
 * expected kind and exact string, and one loop compares both. The last assertions pin two numeric
 * kind values and the stored timeout. The strings are compared in full, so a change of punctuation
 * or number format fails here.
 */
#include "zorvan/capability_service_client/error.hpp"

#include <gtest/gtest.h>

#include "zorvan/rpc_client/test_support.hpp"

namespace zorvan::capability_service_client {
namespace {

using namespace std::chrono_literals;
using Error = CapabilityClientError;

TEST(CapabilityErrorTest, EveryVariantHasItsDisplayText) {
    // Instantiates the shared text checks for this error type. JsonRpcError, whose number is
    // pinned further down, has no row in the table here.
    rpc_client::testing::expect_shared_error_texts<Error>();
    using tp = std::chrono::system_clock::time_point;
    struct Case {
        Error error;
        Error::Kind kind;
        const char* text;
    };
    // Rows with the same kind cover formatting edges. A timeout of 1500ms prints as 1.5s while 10s
    // keeps its zero, an empty list of held rights prints as [], and a quote inside a right is
    // escaped. For the depth error the first argument is printed left of >=, so (3, 2) gives "3 >=
    // 2".
    const Case cases[] = {
        {Error::service_unavailable("x"), Error::Kind::ServiceUnavailable,
         "Service unavailable: x"},
        {Error::token_not_found("t"), Error::Kind::TokenNotFound, "Token not found: t"},
        {Error::token_revoked("t"), Error::Kind::TokenRevoked, "Token revoked: t"},
        {Error::token_expired(tp(std::chrono::duration_cast<tp::duration>(1700000000s + 250ms))),
         Error::Kind::TokenExpired,
         "Token expired at SystemTime { tv_sec: 1700000000, tv_nsec: 250000000 }"},
        {Error::insufficient_permissions("Write", {"Read", "say \"hi\""}),
         Error::Kind::InsufficientPermissions,
         R"(Insufficient permissions: required Write, have ["Read", "say \"hi\""])"},
        {Error::insufficient_permissions("Write", {}), Error::Kind::InsufficientPermissions,
         "Insufficient permissions: required Write, have []"},
        {Error::validation_timeout(5s), Error::Kind::ValidationTimeout,
         "Validation timeout after 5s"},
        {Error::validation_timeout(10s), Error::Kind::ValidationTimeout,
         "Validation timeout after 10s"},
        {Error::validation_timeout(1500ms), Error::Kind::ValidationTimeout,
         "Validation timeout after 1.5s"},
        {Error::invalid_token_format("Token cannot be empty"), Error::Kind::InvalidTokenFormat,
         "Invalid token format: Token cannot be empty"},
        {Error::delegation_error("d"), Error::Kind::DelegationError, "Delegation error: d"},
        {Error::max_delegation_depth_exceeded(3, 2), Error::Kind::MaxDelegationDepthExceeded,
         "Maximum delegation depth exceeded: 3 >= 2"},
        {Error::max_delegation_depth_exceeded(255, 0), Error::Kind::MaxDelegationDepthExceeded,
         "Maximum delegation depth exceeded: 255 >= 0"},
        {Error::invalid_resource_pattern("p"), Error::Kind::InvalidResourcePattern,
         "Invalid resource pattern: p"},
        {Error::cache_error("c"), Error::Kind::CacheError, "Cache error: c"},
        {Error::client_closed(), Error::Kind::ClientClosed, "Client already closed"},
        {Error::authentication_failed("Admin token is required"), Error::Kind::AuthenticationFailed,
         "Authentication failed: Admin token is required"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
    }
    // These numbers hold only while the enumerators keep their values, so inserting or reordering
    // kinds ahead of them can break this check.
    EXPECT_EQ(static_cast<int>(Error::Kind::AuthenticationFailed), 17);
    EXPECT_EQ(static_cast<int>(Error::Kind::JsonRpcError), 7);
    // The timeout stays readable as a duration as well as being part of the text.
    EXPECT_EQ(Error::validation_timeout(5s).duration(), 5s);
}

}  // namespace
}  // namespace zorvan::capability_service_client
