#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fotaro::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    require(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for key with common name cn, valid from an hour ago for a day.
Certificate new_certificate(EVP_PKEY* key, const std::string& cn, long serial) {
    Certificate certificate(X509_new(), &X509_free);
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return certificate;
}

void write_pem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    require(file != nullptr, "cannot write file");
    const bool ok = key != nullptr ? PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                                   : PEM_write_X509(file, certificate) == 1;
    std::fclose(file);
    require(ok, "PEM output");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::vector<std::string>& dns_names) {
    const Key ca_key = new_key();
    const Certificate ca = new_certificate(ca_key.get(), "Fotaro Test CA", 1);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    const Key server_key = new_key();
    const Certificate server = new_certificate(server_key.get(), "localhost", 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    std::string names = "DNS:localhost,IP:127.0.0.1";
    for (const std::string& name : dns_names) {
        names += ",DNS:" + name;
    }
    add_extension(server.get(), ca.get(), NID_subject_alt_name, names);
    add_extension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    require(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    write_pem(files.ca_file, ca.get(), nullptr);
    write_pem(files.cert_file, server.get(), nullptr);
    write_pem(files.key_file, nullptr, server_key.get());
    return files;
}

}  // namespace fotaro::testing
