/*
 * Builds a throwaway certificate authority with OpenSSL: a self-signed P-256 root marked as a CA,
 * and server certificates it signs for a list of host names and addresses. Each certificate gets a
 * random serial and is valid from an hour ago to seven days ahead, and PEM text of certificates
 * and keys is kept for tests to pass around. Every OpenSSL step checked with check throws
 * std::runtime_error naming that step.
 */
#include "test_support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <stdexcept>

namespace test_support {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation");
    return k;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer without copying, so the string must be
    // built before BIO_free releases it.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no password, so the key is written unencrypted and readers need no passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* subject_key, const std::string& cn, X509* issuer) {
    Cert c(X509_new());
    // Version value 2 means X.509 v3, which the extensions added afterwards require.
    X509_set_version(c.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 16-byte serial positive, since a DER INTEGER with its high
    // bit set reads as negative.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
    X509_set_pubkey(c.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // With no issuer the certificate names itself as issuer, so signing it with its own key makes
    // it self-signed.
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    return c;
}

bool is_ip(const std::string& s) {
    unsigned char buf[16];
    // The 16-byte buffer holds either an IPv4 (4 bytes) or an IPv6 (16 bytes) address; a name that
    // parses as either becomes an IP entry.
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestCa::TestCa(const std::string& common_name) : key_(new_key()) {
    cert_ = new_cert(key_.get(), common_name, nullptr);
    add_ext(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "sign root");
    root_pem_ = pem_of(cert_.get());
}

Issued TestCa::issue_server(const std::vector<std::string>& names) const {
    Issued out;
    out.key = new_key();
    out.cert = new_cert(out.key.get(), names.empty() ? "server" : names.front(), cert_.get());
    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) san += ",";
        san += (is_ip(n) ? "IP:" : "DNS:") + n;
    }
    add_ext(out.cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(out.cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(out.cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    add_ext(out.cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) add_ext(out.cert.get(), cert_.get(), NID_subject_alt_name, san.c_str());
    // Signed with the root's key, not the server's own, so the certificate chains to the root.
    check(X509_sign(out.cert.get(), key_.get(), EVP_sha256()) > 0, "sign server");
    out.cert_pem = pem_of(out.cert.get());
    out.key_pem = pem_of(out.key.get());
    return out;
}

}  // namespace test_support
