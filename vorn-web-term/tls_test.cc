#include "vorn-web-term/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace vorn::webterm {
namespace {

TEST(Pem, Sections) {
  auto r = ParsePem(
      "junk before\n-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n"
      "between\r\n-----BEGIN PRIVATE KEY-----\r\nBA\r\n==\r\n-----END PRIVATE KEY-----\r\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].label, "CERTIFICATE");
  EXPECT_EQ((*r)[0].der, "\x01\x02\x03");
  EXPECT_EQ((*r)[1].label, "PRIVATE KEY");
  EXPECT_EQ((*r)[1].der, "\x04");
  EXPECT_TRUE(ParsePem("no sections at all")->empty());

  for (const char* bad : {
           "-----BEGIN CERTIFICATE\nAQID\n-----END CERTIFICATE-----\n",
           "-----BEGIN CERTIFICATE-----\nAQID\n",
           "-----BEGIN CERTIFICATE-----\nAQID\n-----END PRIVATE KEY-----\n",
           "-----BEGIN X-----\nA*ID\n-----END X-----\n",
           "-----BEGIN X-----\nAQI\n-----END X-----\n",
       })
    EXPECT_FALSE(ParsePem(bad)) << bad;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string FromBio(BIO* bio) {
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

std::string Pkcs8(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return FromBio(bio);
}

// "RSA PRIVATE KEY" or "EC PRIVATE KEY": the older per-algorithm form.
std::string Traditional(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return FromBio(bio);
}

std::string SelfSigned(EVP_PKEY* key) {
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  X509_free(x);
  return FromBio(bio);
}

TEST(TlsContext, KeySelectionAndRefusals) {
  Key a(EVP_RSA_gen(2048)), b(EVP_RSA_gen(2048)), ec(EVP_EC_gen("P-256"));
  std::string cert = SelfSigned(a.get());
  static const struct {
    const char* label;
    int cert, key;  // which texts, see below
    const char* error;  // nullptr: built
  } cases[] = {
      {"PKCS#8 key", 0, 0, nullptr},
      {"RSA key alone", 0, 1, nullptr},
      {"PKCS#8 preferred over an earlier RSA key", 0, 2, nullptr},
      {"first of two PKCS#8 keys", 0, 3, nullptr},
      {"first PKCS#8 key is another's", 0, 4, "key contains an invalid key, "},
      {"EC-only key", 0, 5, "key contains no private key"},
      {"empty key", 0, 6, "key contains no private key"},
      {"one text for both", 1, 1, nullptr},
      {"no certificate", 2, 0, "certificate contains no certificate"},
      {"malformed certificate", 3, 0, "certificate parse error"},
      {"malformed key", 0, 7, "pkcs8 parse error"},
  };
  const std::string both = cert + Traditional(a.get());
  const std::string certs[] = {cert, both, "/etc/none.pem",
                               "-----BEGIN CERTIFICATE-----\nAQID\n"};
  const std::string keys[] = {Pkcs8(a.get()),
                              Traditional(a.get()),
                              Traditional(b.get()) + Pkcs8(a.get()),
                              Pkcs8(a.get()) + Pkcs8(b.get()),
                              Pkcs8(b.get()) + Pkcs8(a.get()),
                              Traditional(ec.get()),
                              "",
                              "-----BEGIN PRIVATE KEY-----\n!!\n-----END PRIVATE KEY-----\n"};
  ASSERT_NE(keys[5].find("EC PRIVATE KEY"), std::string::npos);
  for (const auto& c : cases) {
    auto r = BuildTlsContext(certs[c.cert], keys[c.key]);
    if (c.error) {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.label << ": " << r.error();
    } else {
      EXPECT_TRUE(r) << c.label << ": " << r.error();
    }
  }
}

}  // namespace
}  // namespace vorn::webterm
