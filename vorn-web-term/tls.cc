#include "vorn-web-term/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>

#include "common/base64.h"

namespace vorn::webterm {
namespace {

std::string LastSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kOurs[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  int r = SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs - 1, in, inlen);
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::vector<PemSection>> ParsePem(std::string_view text) {
  std::vector<PemSection> sections;
  static constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kBegin)) continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size())
      return Status::Error("malformed begin line");
    std::string label(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
    std::string end_line = "-----END " + label + "-----";
    std::string body;
    bool ended = false;
    while (!text.empty()) {
      size_t e = text.find('\n');
      std::string_view l = text.substr(0, e);
      text.remove_prefix(e == std::string_view::npos ? text.size() : e + 1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
      if (l == end_line) {
        ended = true;
        break;
      }
      body.append(l);
    }
    if (!ended) return Status::Error("missing end line");
    auto der = DecodeBase64(body);
    if (!der) return Status::Error("invalid base64");
    sections.push_back({std::move(label), std::move(*der)});
  }
  return sections;
}

Result<std::shared_ptr<boost::asio::ssl::context>> BuildTlsContext(std::string_view cert_pem,
                                                                   std::string_view key_pem) {
  auto certs = ParsePem(cert_pem);
  if (!certs) return Status::Error("certificate parse error");
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  for (const auto& s : *certs) {
    if (s.label != "CERTIFICATE") continue;
    auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(s.der.size()));
    if (!x) return Status::Error("certificate parse error");
    chain.emplace_back(x);
  }
  // An empty chain would let the server start and then fail every
  // handshake; refuse it at start instead.
  if (chain.empty()) return Status::Error("certificate contains no certificate");

  if (key_pem.empty()) return Status::Error("key contains no private key");
  auto keys = ParsePem(key_pem);
  if (!keys) return Status::Error("pkcs8 parse error");
  const PemSection* chosen = nullptr;
  for (const auto& s : *keys)
    if (s.label == "PRIVATE KEY") {
      chosen = &s;
      break;
    }
  if (!chosen)
    for (const auto& s : *keys)
      if (s.label == "RSA PRIVATE KEY") {
        chosen = &s;
        break;
      }
  if (!chosen) return Status::Error("key contains no private key");
  auto* p = reinterpret_cast<const unsigned char*>(chosen->der.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      chosen->label == "PRIVATE KEY"
          ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(chosen->der.size()))
          : d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(chosen->der.size())));
  if (!key) return Status::Error("key contains an invalid key, " + LastSslError());

  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // TLS 1.2: forward secrecy and AEAD ciphers only (TLS 1.3's suites are
  // all such and stay as the library sets them).
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1)
    return Status::Error("cipher list: " + LastSslError());
  // Records are decrypted in place: without the cleanse, a request's text
  // (a sign-in's password) would stay in the record buffer after it is read,
  // and in freed memory once the buffer is released.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                  SSL_OP_CLEANSE_PLAINTEXT);
  // A connection that waits holds no record buffers (some 34 KB).
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate(native, chain.front().get()) != 1)
    return Status::Error("certificate parse error");
  for (size_t i = 1; i < chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1)
      return Status::Error("certificate parse error");
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1)
    return Status::Error("key contains an invalid key, " + LastSslError());
  // A key of another certificate makes every handshake fail.
  if (SSL_CTX_check_private_key(native) != 1)
    return Status::Error("key does not match the certificate, " + LastSslError());
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  return ctx;
}

}  // namespace vorn::webterm
