// TLS settings of the HTTPS server: the PEM certificate chain and private
// key read from the configured bytes, TLS 1.2 and 1.3, ALPN "h2" then
// "http/1.1". The context is built once and then shared read-only by every
// connection.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace vorn::webterm {

// The TLS 1.2 cipher suites offered: ECDHE key exchange with AES-GCM or
// ChaCha20-Poly1305.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct PemSection {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};

// Every section of `text`; text outside sections is skipped. Fails on a
// begin line without its closing dashes, a missing end line or a body that
// is not Base64.
Result<std::vector<PemSection>> ParsePem(std::string_view text);

// The error texts of the start-up failure, or the ready context.
Result<std::shared_ptr<boost::asio::ssl::context>> BuildTlsContext(std::string_view cert_pem,
                                                                   std::string_view key_pem);

}  // namespace vorn::webterm
