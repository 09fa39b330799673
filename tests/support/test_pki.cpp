/*
 * Builds a throwaway CA and a server certificate in memory with OpenSSL, for tests that need TLS
 * under chosen host names. make_test_pki creates each certificate unsigned, adds its extensions
 * and signs last, since the signature covers them. The CA certificate goes to a file for clients
 * to trust, while the server's certificate and key are returned as PEM text.
 */
#include "support/test_pki.hpp"

#include <arpa/inet.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qm::test {
namespace {

// One deleter with an overload per OpenSSL type, so Ptr works for all three and a throwing check()
// releases what was already made.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test PKI: ") + what);
}

Ptr<EVP_PKEY> make_key()
{
    Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives the extension code the two certificates it needs: "hash" is computed from
    // the subject's key, and "keyid" is copied from the issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // Adds a copy, so the local extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Ptr<X509> make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial)
{
    Ptr<X509> cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Offsets are in seconds from now. Starting an hour back tolerates small clock differences,
    // and the end is 24 hours ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself as issuer, as a root does.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string pem_of(X509* cert)
{
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // The data belongs to the BIO, so it is copied into the string before the BIO is freed on
    // return.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
}

std::string pem_of(EVP_PKEY* key)
{
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
}

} // namespace

TestPki make_test_pki(const std::string& dir, const std::vector<std::string>& dns_names)
{
    auto ca_key = make_key();
    auto ca = make_cert(ca_key.get(), "Quillmere test CA", nullptr, nullptr, 1);
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's authority key identifier is taken from this one, so it must be in
    // place first.
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

    auto key = make_key();
    auto cert = make_cert(key.get(), dns_names.empty() ? "server" : dns_names.front(), ca.get(), ca_key.get(), 2);
    std::string san;
    for (const auto& n : dns_names) {
        // Addresses go in as IP entries: a client checks an address only against those.
        unsigned char address[16];
        const bool is_ip = inet_pton(AF_INET, n.c_str(), address) == 1 || inet_pton(AF_INET6, n.c_str(), address) == 1;
        san += (san.empty() ? "" : ",") + std::string(is_ip ? "IP:" : "DNS:") + n;
    }
    if (!san.empty())
        add_ext(cert.get(), ca.get(), NID_subject_alt_name, san);
    add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

    TestPki pki;
    pki.ca_file = dir + "/ca.pem";
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function returns. The directory must already exist.
    std::ofstream(pki.ca_file) << pem_of(ca.get());
    pki.cert_pem = pem_of(cert.get());
    pki.key_pem = pem_of(key.get());
    return pki;
}

} // namespace qm::test
