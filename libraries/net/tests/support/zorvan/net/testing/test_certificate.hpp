#pragma once
// Certificates made on the spot for TLS tests on loopback: a throw-away authority and a
// server certificate it signs, so a test can trust the one and present the other.

#include <string>

namespace zorvan::net::testing {

struct TestCertificate {
    std::string certificate_pem;  // the server's certificate
    std::string private_key_pem;  // its key
    std::string authority_pem;    // the certificate that signed it: trust this one
};

// A server certificate for `host_name` (a DNS name, or an IP address such as 127.0.0.1,
// written into subjectAltName), valid from an hour ago for a day, signed by a fresh
// authority. Throws std::runtime_error when OpenSSL fails.
TestCertificate make_test_certificate(const std::string& host_name);

}  // namespace zorvan::net::testing
