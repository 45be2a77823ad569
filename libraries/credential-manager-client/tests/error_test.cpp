/*
 * Checks that errors built through the CredentialManagerError factories report the expected kind
 * and the exact display text, by walking a table of cases.
 */
#include "zorvan/credential_manager_client/error.hpp"

#include <gtest/gtest.h>

#include "zorvan/rpc_client/test_support.hpp"

namespace zorvan::credential_manager_client {
namespace {

using namespace std::chrono_literals;
using Error = CredentialManagerError;

TEST(CredentialErrorTest, EveryVariantHasItsDisplayText) {
    // Runs the texts that are not specific to this error type through a helper templated on it, so
    // the table below holds this client's own cases.
    rpc_client::testing::expect_shared_error_texts<Error>();
    struct Case {
        Error error;
        Error::Kind kind;
        const char* text;
    };
    // The timeout rows pin the unit: whole seconds print as 5s, while 250ms stays in milliseconds.
    const Case cases[] = {
        {Error::request_timeout(5s), Error::Kind::RequestTimeout, "Request timeout after 5s"},
        {Error::request_timeout(10s), Error::Kind::RequestTimeout, "Request timeout after 10s"},
        {Error::request_timeout(250ms), Error::Kind::RequestTimeout, "Request timeout after 250ms"},
        {Error::credential_not_found("user-manager-db-key"), Error::Kind::CredentialNotFound,
         "Credential not found: user-manager-db-key"},
        {Error::access_denied("k"), Error::Kind::AccessDenied, "Access denied: k"},
        {Error::service_unavailable(), Error::Kind::ServiceUnavailable,
         "Credential manager unavailable"},
        {Error::protocol_error("Response has neither result nor error"), Error::Kind::ProtocolError,
         "Protocol error: Response has neither result nor error"},
    };
    for (const auto& c : cases) {
        // The streamed text names the failing row.
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
    }
    // Pins the enumerator's number, so adding or removing a kind ahead of it fails here.
    EXPECT_EQ(static_cast<int>(Error::Kind::InvalidConfiguration), 9);
}

}  // namespace
}  // namespace zorvan::credential_manager_client
