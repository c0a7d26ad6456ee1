/*
 * Makes two throwaway certificate authorities and one server certificate under each, in memory,
 * then writes the PEM files. The authorities are issued first because the server certificates are
 * signed with their keys. PEM text is filled in only after a certificate is signed, so empty text
 * marks a failure, and no file is written unless all four are complete.
 */
#include "tests/support/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace tarnvik::testing {
namespace {

constexpr const char* kNames =
    "DNS:localhost,DNS:db.test,DNS:sub.db.test,DNS:other.test,IP:127.0.0.1,IP:0.0.0.0,IP:::1";

// The handles stay beside the text because a CA's key and name are needed again to sign others.
// They can be set while ok() is false.
struct Issued {
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
  std::string cert, key;  // PEM
  [[nodiscard]] bool ok() const { return !cert.empty() && !key.empty(); }
};

std::string pem(const std::function<int(BIO*)>& write) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

// The context tells OpenSSL where to look: "hash" is computed from the public key of `cert`,
// "keyid" is taken from the key identifier of `issuer`, so each must be set beforehand.
bool extend(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed on success and failure alike.
  X509_EXTENSION_free(ext);
  return added;
}

// A self-signed CA when `issuer` is null, else a server certificate for `names`.
Issued issue(const char* commonName, const Issued* issuer, const char* names) {
  Issued out;
  out.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  out.cert_.reset(X509_new(), X509_free);
  X509* cert = out.cert_.get();
  if (!out.key_ || cert == nullptr) return out;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes in DER; a first byte of 0xff would need a zero
  // byte in front to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_set_version(cert, X509_VERSION_3);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A CA is its own signer, so its subject name has to be set before it is copied as the issuer
  // name.
  X509* signer = issuer != nullptr ? issuer->cert_.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  X509_set_pubkey(cert, out.key_.get());
  bool extended = extend(cert, cert, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    extended = extended && extend(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
               extend(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extended = extended && extend(cert, signer, NID_authority_key_identifier, "keyid") &&
               extend(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
               extend(cert, signer, NID_ext_key_usage, "serverAuth") &&
               extend(cert, signer, NID_subject_alt_name, names);
  }
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key_.get() : out.key_.get();
  // The signature covers the names, dates, key and extensions, so it comes last. X509_sign returns
  // the signature's size, not 1.
  if (!extended || X509_sign(cert, signingKey, EVP_sha256()) <= 0) return out;
  out.cert = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  out.key = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, out.key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

bool write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

TestCertificates::TestCertificates(const std::filesystem::path& dir) {
  const Issued ca = issue("tarnvik test CA", nullptr, nullptr);
  const Issued other = issue("nobody's CA", nullptr, nullptr);
  const Issued server = issue("localhost", &ca, kNames);
  const Issued untrusted = issue("localhost", &other, kNames);
  std::error_code ec;
  // create_directory also returns false when roots/ already exists, so `dir` must be fresh for
  // ok() to hold.
  ok_ = ca.ok() && other.ok() && server.ok() && untrusted.ok() && write(dir / "ca.pem", ca.cert) &&
        std::filesystem::create_directory(dir / "roots", ec) &&
        write(dir / "roots/ca.pem", ca.cert) && write(dir / "server.pem", server.cert) &&
        write(dir / "server-key.pem", server.key) && write(dir / "untrusted.pem", untrusted.cert) &&
        write(dir / "untrusted-key.pem", untrusted.key);
}

}  // namespace tarnvik::testing
