/*
 * Reads the generated PEM text back with OpenSSL and verifies the server certificate against a
 * store that holds just the authority, once for an address and once for a name. Each host check is
 * paired with another host that must not match.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "zorvan/net/testing/test_certificate.hpp"

namespace {

// The caller owns the result, which is null when the text does not parse. The BIO reads the
// string's bytes in place, so the string must outlive it.
X509* read_pem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// The certificate chains to its authority and names the host it was made for, and only it.
TEST(TestCertificate, ChainsToItsAuthorityAndNamesItsHost) {
    struct Case {
        std::string host;
        bool ip;
    };
    for (const Case& c : {Case{"127.0.0.1", true}, Case{"localhost", false}}) {
        SCOPED_TRACE(c.host);
        const auto made = zorvan::net::testing::make_test_certificate(c.host);
        X509* server = read_pem(made.certificate_pem);
        X509* authority = read_pem(made.authority_pem);
        ASSERT_NE(server, nullptr);
        ASSERT_NE(authority, nullptr);

        X509_STORE* store = X509_STORE_new();
        // The store takes a reference of its own, so the authority is still freed below.
        X509_STORE_add_cert(store, authority);
        X509_STORE_CTX* context = X509_STORE_CTX_new();
        // No intermediate certificates are passed, so the server certificate must chain directly
        // to the stored authority.
        X509_STORE_CTX_init(context, store, server, nullptr);
        EXPECT_EQ(X509_verify_cert(context), 1)
            << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
        X509_STORE_CTX_free(context);
        X509_STORE_free(store);

        if (c.ip) {
            EXPECT_EQ(X509_check_ip_asc(server, c.host.c_str(), 0), 1);
            // Comparing with 0 keeps a mismatch apart from an error, which is negative.
            EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.2", 0), 0);
        } else {
            EXPECT_EQ(X509_check_host(server, c.host.c_str(), 0, 0, nullptr), 1);
            EXPECT_EQ(X509_check_host(server, "example.invalid", 0, 0, nullptr), 0);
        }
        EXPECT_NE(made.private_key_pem.find("PRIVATE KEY"), std::string::npos);
        X509_free(server);
        X509_free(authority);
    }
}

}  // namespace
