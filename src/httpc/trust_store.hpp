// The root bundle for clients that trust extra roots: the operating system's certificates (the
// system bundle and the file named by SSL_CERT_FILE), then the configured extra roots. Problems
// with the system's certificates or single extra roots are reported for the caller to warn
// about; they never fail the build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ow::httpc {

inline constexpr std::string_view kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct TrustBundle {
  std::string pem;                              // for ClientConfig::trust_pem
  std::vector<std::string> native_load_errors;  // files that could not be read
  std::size_t native_ignored = 0;               // system certificates that did not parse
  std::vector<std::string> extra_errors;        // extra roots that were skipped
};

// `extra_der` holds DER certificates.
TrustBundle build_trust_bundle(const std::vector<std::string>& extra_der, std::string_view system_bundle = kSystemBundle);

}  // namespace ow::httpc
