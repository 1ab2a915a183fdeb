#pragma once
// Certificates made at test time: a root CA and server certificates it signs.
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace test_support {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct Issued {
    Key key;
    Cert cert;
    std::string cert_pem;
    std::string key_pem;
};

class TestCa {
public:
    explicit TestCa(const std::string& common_name = "Quorvin Test Root");

    // The root certificate, to trust it.
    const std::string& root_pem() const { return root_pem_; }

    // A server certificate for 127.0.0.1 and localhost (or the given names:
    // IP addresses and DNS names both work).
    Issued issue_server(const std::vector<std::string>& names = {"127.0.0.1", "localhost"}) const;

private:
    Key key_;
    Cert cert_;
    std::string root_pem_;
};

}  // namespace test_support
