#include "tools/loopback/loopback.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/scope_guard.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <random>

namespace pv_loopback {
namespace {

void check(bool ok, const char* what) {
    if (!ok) base::fail("making the test certificate failed at {}", what);
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::string pem_of(const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    auto free_bio = base::on_scope_exit([bio] { BIO_free(bio); });
    check(write(bio) == 1, "PEM writing");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key generation");
    auto free_key = base::on_scope_exit([key] { EVP_PKEY_free(key); });

    X509* cert = X509_new();
    auto free_cert = base::on_scope_exit([cert] { X509_free(cert); });
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert, NID_ext_key_usage, "serverAuth");
    add_extension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert, NID_subject_key_identifier, "hash");
    check(X509_sign(cert, key, EVP_sha256()) > 0, "signing");

    TestCertificate out{dir / "test-cert.pem", dir / "test-key.pem"};
    base::write_file_atomic(out.certificate, pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert); }));
    base::write_file_atomic(out.private_key,
                            pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); }),
                            base::AtomicWriteOptions{.mode = base::kPrivateFileMode, .before_rename = {}});
    return out;
}

http::ServerOptions tls_server_options(const TestCertificate& certificate) {
    http::ServerOptions options;
    options.tls_certificate = certificate.certificate;
    options.tls_private_key = certificate.private_key;
    return options;
}

}  // namespace pv_loopback
