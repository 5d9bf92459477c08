// A failed HTTP exchange (not an HTTP error status) as the provider layer classifies it: four
// flags, a message and the chain of causes. The texts are chosen so that the words a classifier
// looks for ("refused", "certificate", "tls", "handshake", "connection reset", "unexpected eof",
// "bad record mac", ...) appear where they belong.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ow::httpc {

struct TransportError {
  bool is_timeout = false;
  bool is_connect = false;
  bool is_decode = false;
  bool is_body = false;
  std::string message;
  // Causes after the message itself, outermost first.
  std::vector<std::string> causes;

  const std::string& display() const { return message; }
  // The message and its causes joined with " → ".
  std::string source_chain() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// Maps a libcurl result onto a TransportError. `os_errno` is CURLINFO_OS_ERRNO, `detail` the
// transfer's error buffer, `body_started` whether the response headers had arrived.
TransportError map_curl_error(int curl_code, long os_errno, std::string_view detail, bool body_started);

}  // namespace ow::httpc
