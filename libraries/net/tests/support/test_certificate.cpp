/*
 * Builds a small certificate chain in memory with OpenSSL and returns it as PEM text. For each
 * certificate the order is key, unsigned body, issuer name, extensions and last the signature,
 * which covers everything set before it. The authority comes first because its name and key go
 * into the server certificate. Owning pointers hold the OpenSSL objects, so an exception from a
 * failed check releases them.
 */
#include "zorvan/net/testing/test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace zorvan::net::testing {
namespace {

// Each deleter calls the OpenSSL free function that matches its type. unique_ptr skips the deleter
// for null, so a failed creation can simply be checked afterwards.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation failed");
    return key;
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. For the self-signed authority, issuer and cert are the same object.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension failed");
    // The certificate stores its own copy, and -1 appends it at the end. Ours is freed before the
    // result is checked, because check may throw.
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "extension not added");
}

// The result has no issuer and no signature yet; the caller adds both. Both certificates carry the
// same issuer name, so their serials must differ.
Cert new_certificate(EVP_PKEY* key, const std::string& common_name, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new failed");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Both offsets are seconds from now, so the end lies 86400 seconds ahead and the whole span is
    // 25 hours.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // This points into the certificate, so the entry added below changes it directly and nothing
    // is freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

std::string pem_of(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing the certificate failed");
    char* data = nullptr;
    // The data belongs to the BIO and has no terminator, so it is copied by length before the BIO
    // goes.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase the key is written unencrypted, and a test can load it
    // without a prompt.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing the key failed");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

bool is_ip_address(const std::string& host) {
    return host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos;
}

}  // namespace

TestCertificate make_test_certificate(const std::string& host_name) {
    Key authority_key = new_key();
    Cert authority = new_certificate(authority_key.get(), "zorvan test authority", 1);
    // Issuer and subject are the same name, which makes the authority self-signed.
    X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get()));
    add_extension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // X509_sign returns the signature's size, and zero on failure.
    check(X509_sign(authority.get(), authority_key.get(), EVP_sha256()) > 0, "signing the authority failed");

    Key server_key = new_key();
    Cert server = new_certificate(server_key.get(), host_name, 2);
    // Chain building looks for the issuer by name, so this must equal the authority's subject.
    X509_set_issuer_name(server.get(), X509_get_subject_name(authority.get()));
    const std::string san = (is_ip_address(host_name) ? "IP:" : "DNS:") + host_name;
    add_extension(server.get(), authority.get(), NID_subject_alt_name, san.c_str());
    add_extension(server.get(), authority.get(), NID_basic_constraints, "CA:FALSE");
    add_extension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
    // Signed with the authority's key, not the server's own; this is what links the two.
    check(X509_sign(server.get(), authority_key.get(), EVP_sha256()) > 0, "signing the server failed");

    return TestCertificate{pem_of(server.get()), pem_of(server_key.get()), pem_of(authority.get())};
}

}  // namespace zorvan::net::testing
