/*
 * Uses OpenSSL to build a self-signed TLS identity in memory and to handle the certificate text
 * exchanged with the peer. MakeServerIdentity generates a key, fills in and signs a certificate,
 * and returns both as PEM plus the certificate as DER; CheckServerIdentity parses that PEM again
 * and confirms that the two belong together. ReadClientAuthorities reduces the peer's PEM to its
 * certificates, and Base64NoPadding turns raw bytes into text. The functions keep no state of
 * their own, but they share OpenSSL's per-thread error queue, so sslError and
 * ReadClientAuthorities empty it.
 */
#include "host/serve/auto_tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tarnvik::serve {
namespace {

// One deleter serves every OpenSSL type held here: the pointer type selects the matching free
// function, so a further type needs an overload before Owned can release it.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The most recent OpenSSL failure as "what: reason".
std::string sslError(std::string_view what) {
  // Takes the earliest entry of this thread's queue and drops the rest, so that a later failure
  // cannot report a stale reason. With an empty queue the result is just `what`.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string out(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which is not NUL-terminated; the text has to be
  // copied by length before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The BIO reads the caller's bytes in place, so `text` must outlive it.
Owned<BIO> readBio(std::string_view text) {
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// 946,728,000 seconds, that is 30 times 365.25 days, which still fits a 32-bit long.
constexpr long kValidSeconds = 262'980L * 3600;  // about thirty years

}  // namespace

std::string ReadClientAuthorities(std::string_view pem) {
  std::string bundle;
  Owned<BIO> in = readBio(pem);
  if (!in) return bundle;
  while (true) {
    // Null comes back at the end of the input and also at a block that does not parse; either way
    // the loop ends and the certificates gathered before it are kept.
    Owned<X509> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    Owned<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) break;
    bundle += bioText(out.get());
  }
  ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
  return bundle;
}

// The certificate must be complete before it is signed, since the signature covers the serial,
// dates, names, public key and extensions. Any failing step returns at once, and the Owned handles
// release what was built so far.
Result<ServerIdentity> MakeServerIdentity() {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) return Fail(sslError("generate P-521 key"));

  Owned<X509> cert(X509_new());
  if (!cert) return Fail(sslError("new certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);

  // BN_bin2bn reads the 16 bytes as an unsigned number, so the serial is never negative; it is
  // then written straight into the certificate's own serial field.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(sslError("random serial"));
  Owned<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return Fail(sslError("set serial"));
  }

  // A little slack before now: Grafana's clock may be read a moment earlier than ours.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds)) {
    return Fail(sslError("set validity"));
  }

  // This points at the subject inside the certificate: it is edited in place and must not be
  // freed. The issuer is a copy of it, so both entries have to be added before
  // X509_set_issuer_name for the two names to match.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text("Norvex Tarnvik plugin"), -1, -1,
                                  0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text("localhost"), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name)) {
    return Fail(sslError("set subject"));
  }
  if (!X509_set_pubkey(cert.get(), key.get())) return Fail(sslError("set public key"));

  struct Ext {
    int nid;
    const char* value;
  };
  // A leading "critical" marks the extension as one a verifier must not ignore. The order within
  // the extended usages is kept in the certificate.
  const Ext extensions[] = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"},
      {NID_ext_key_usage, "clientAuth,serverAuth"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_alt_name, "DNS:localhost"},
  };
  for (const Ext& e : extensions) {
    // No issuer context is needed because none of these values refers to another certificate.
    // X509_add_ext stores a copy, so `ext` can be freed on each turn.
    Owned<X509_EXTENSION> ext(
        X509V3_EXT_conf_nid(nullptr, nullptr, e.nid, const_cast<char*>(e.value)));
    if (!ext || !X509_add_ext(cert.get(), ext.get(), -1)) {
      return Fail(sslError("add extension"));
    }
  }
  // X509_sign returns the signature's length, and 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) == 0) return Fail(sslError("sign"));

  ServerIdentity id;
  Owned<BIO> certOut(BIO_new(BIO_s_mem()));
  Owned<BIO> keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Fail(sslError("encode PEM"));
  }
  id.certificatePem = bioText(certOut.get());
  id.privateKeyPem = bioText(keyOut.get());
  // The first call only measures. The second writes the bytes and moves its pointer past them,
  // hence the separate `p`.
  const int derLen = i2d_X509(cert.get(), nullptr);
  if (derLen <= 0) return Fail(sslError("encode DER"));
  id.certificateDer.resize(static_cast<std::size_t>(derLen));
  auto* p = reinterpret_cast<unsigned char*>(id.certificateDer.data());
  i2d_X509(cert.get(), &p);
  return id;
}

Result<void> CheckServerIdentity(const ServerIdentity& identity) {
  Owned<BIO> certIn = readBio(identity.certificatePem);
  Owned<BIO> keyIn = readBio(identity.privateKeyPem);
  if (!certIn || !keyIn) return Fail(sslError("read identity"));
  Owned<X509> cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail(sslError("tls: failed to find any PEM data in certificate input"));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(sslError("tls: failed to find any PEM data in key input"));
  // Compares the public half of the key with the one in the certificate, which catches two halves
  // taken from different identities.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Fail(sslError("tls: private key does not match public key"));
  }
  return {};
}

std::string Base64NoPadding(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Room for the padded length, an upper bound: 4 bytes reserve 8 characters and produce 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from sign-extending over their
  // neighbours' bits.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "foo" is 0x666F6F, giving 25, 38, 61,
    // 47 and so "Zm9v".
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte needs two characters and two need three, with the missing low bits as zero:
  // "f" gives 25 and 32, so "Zg".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace tarnvik::serve
