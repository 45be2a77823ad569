#pragma once
// The refusals both clients' connections must make over wss://: a certificate for
// another name, one signed by an authority not trusted, and the system's store (which
// knows no test authority).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvan/net/testing/test_certificate.hpp"
#include "zorvan/testing/scripted_rpc_service.hpp"

namespace zorvan::rpc_client::testing {

// Service: a fake built on ScriptedRpcService, constructible from its Tls. secure serves the
// certificate the caller's authority signed, for 127.0.0.1. connect(endpoint,
// trusted) opens one connection with those trusted authorities and returns its
// result; each must fail with a display text starting with prefix.
template <typename Service, typename Connect>
void expect_tls_refusals(const Service& secure, Connect connect, const std::string& prefix) {
    auto other_name = net::testing::make_test_certificate("service.example");
    Service misnamed(zorvan::testing::ScriptedRpcService::Tls{other_name.certificate_pem,
                                                              other_name.private_key_pem});
    auto stranger = net::testing::make_test_certificate("127.0.0.1");
    struct Case {
        const char* name;
        std::string endpoint;
        std::vector<std::string> trusted;
        const char* says;  // OpenSSL's text; an authority of the same name but another key
                           // fails the signature check rather than the chain
    };
    const std::vector<Case> cases = {
        {"wrong host name",
         misnamed.endpoint(),
         {other_name.authority_pem},
         "certificate verify failed"},
        {"untrusted authority", secure.endpoint(), {stranger.authority_pem}, ""},
        {"system store", secure.endpoint(), {}, "certificate verify failed"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto r = connect(test.endpoint, test.trusted);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string().rfind(prefix, 0), 0u) << r.error();
        EXPECT_NE(r.error().to_string().find(test.says), std::string::npos) << r.error();
    }
    EXPECT_EQ(misnamed.connections(), 0u);
}

}  // namespace zorvan::rpc_client::testing
