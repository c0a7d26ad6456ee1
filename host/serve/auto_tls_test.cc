/*
 * Checks the generated identity by parsing it back with OpenSSL and comparing names, key, usages,
 * validity and serial with what is promised. Further tests cover the freshness of each identity,
 * the rejection of mismatched halves, the filtering of PEM bundles and the unpadded base64. Each
 * test makes its own identities with real key generation, so expected values are properties or
 * texts taken from the same run, not fixed certificates.
 */
#include "host/serve/auto_tls.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tarnvik::serve {
namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 advances the pointer it is given, so it gets a local one; bytes that do not parse yield
// a null X509Ptr.
X509Ptr parseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A missing entry gives -1 from OpenSSL and an empty string here, so callers can test for absence
// with empty().
std::string nameEntry(X509_NAME* name, int nid) {
  char buf[256];
  const int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

TEST(AutoTlsTest, ServerCertificateHasTheAnnouncedShape) {
  auto id = MakeServerIdentity();
  ASSERT_TRUE(id.has_value()) << id.error().message;
  X509Ptr cert = parseDer(id->certificateDer);
  ASSERT_TRUE(cert);

  EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_commonName), "localhost");
  EXPECT_FALSE(nameEntry(X509_get_subject_name(cert.get()), NID_organizationName).empty());
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);  // signed with its own key
  char group[64] = {};
  size_t groupLen = 0;
  // OpenSSL reports the curve P-521 under the name secp521r1.
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &groupLen), 1);
  EXPECT_STREQ(group, "secp521r1");

  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  const uint32_t usage = X509_get_key_usage(cert.get());
  // Compared for equality, not by mask, so an extra usage bit fails as well as a missing one.
  EXPECT_EQ(usage,
            KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT | KU_KEY_CERT_SIGN);

  // Extended key usages in their order: client authentication, then server.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  // This call decodes the extension into a new object, which the test owns and frees below.
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);

  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                           X509_get0_notAfter(cert.get())),
            1);
  // The start lies 30 seconds back, so the span is 946,728,030 seconds: 10,957 days and 43,230
  // seconds.
  EXPECT_EQ(std::int64_t{days} * 86400 + seconds, 262'980LL * 3600 + 30);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  ASSERT_NE(bn, nullptr);
  EXPECT_FALSE(BN_is_negative(bn));
  // An upper bound, since leading random bits may be zero and make the number shorter.
  EXPECT_LE(BN_num_bits(bn), 128);
  BN_free(bn);

  EXPECT_TRUE(CheckServerIdentity(*id).has_value());
}

TEST(AutoTlsTest, EveryStartMakesANewIdentity) {
  auto a = MakeServerIdentity();
  auto b = MakeServerIdentity();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->certificateDer, b->certificateDer);
  EXPECT_NE(a->privateKeyPem, b->privateKeyPem);
  // A key that is not the certificate's cannot be loaded with it.
  ServerIdentity mixed = *a;
  // Both halves are still valid PEM, so only the comparison of key and certificate can reject this
  // pair.
  mixed.privateKeyPem = b->privateKeyPem;
  auto checked = CheckServerIdentity(mixed);
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().message.find("private key does not match"), std::string::npos);
  // The certificate is parsed before the key, so this fails there whatever the key is.
  mixed.certificatePem = "not a certificate";
  EXPECT_FALSE(CheckServerIdentity(mixed).has_value());
}

TEST(AutoTlsTest, ClientAuthoritiesKeepEveryReadableCertificate) {
  auto a = MakeServerIdentity();
  auto b = MakeServerIdentity();
  ASSERT_TRUE(a && b);
  struct Case {
    const char* name;
    std::string pem;
    std::string want;
  };
  // Exact comparison works because the inputs were written by the same PEM encoder that re-encodes
  // them. The cut-off case keeps the BEGIN line but loses the END line.
  const Case cases[] = {
      {"one", a->certificatePem, a->certificatePem},
      {"two with text around them", "junk\n" + a->certificatePem + "between\n" + b->certificatePem,
       a->certificatePem + b->certificatePem},
      {"none", "no certificate here", ""},
      {"cut off", a->certificatePem.substr(0, 100), ""},
      {"a key is not a certificate", a->privateKeyPem, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadClientAuthorities(c.pem), c.want);
  }
}

TEST(AutoTlsTest, Base64WithoutPadding) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The lengths cover all three remainders modulo 3. The last two inputs have bytes above 0x7F and
  // reach the alphabet's end: 0xFB 0xFF splits into 62, 63 and 60, which is "+/8". The explicit
  // length keeps the trailing NUL byte.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {"\xfb\xff", "+/8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Base64NoPadding(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarnvik::serve
