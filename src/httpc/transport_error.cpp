#include "base/errno_text.hpp"
#include "httpc/transport_error.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>

namespace ow::httpc {

std::string TransportError::source_chain() const {
  std::string out = message;
  for (const auto& c : causes) {
    out += " → ";
    out += c;
  }
  return out;
}

namespace {

// Canonical texts for errno values whose description lacks the classifier's words.
void add_os_causes(TransportError& e, long os_errno) {
  if (os_errno == 0) return;
  e.causes.push_back(base::os_error_text(static_cast<int>(os_errno)));
  if (os_errno == ECONNABORTED) e.causes.emplace_back("connection aborted");
}

bool is_tls_code(int code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

}  // namespace

TransportError map_curl_error(int code, long os_errno, std::string_view detail, bool body_started) {
  TransportError e;
  std::string detail_text(detail.empty() ? curl_easy_strerror(static_cast<CURLcode>(code)) : detail);
  auto with_detail = [&](std::string_view head) { return std::string(head) + ": " + detail_text; };

  if (code == CURLE_OPERATION_TIMEDOUT) {
    e.is_timeout = true;
    e.is_connect = !body_started && detail_text.find("onnect") != std::string::npos;
    e.message = with_detail("operation timed out");
    e.causes.push_back(detail_text);
    return e;
  }
  if (is_tls_code(code)) {
    e.is_connect = true;
    e.message = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
                        code == CURLE_SSL_ISSUER_ERROR
                    ? with_detail("tls handshake failed: invalid peer certificate")
                    : with_detail("tls handshake failed");
    e.causes.push_back(detail_text);
    add_os_causes(e, os_errno);
    return e;
  }
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      e.is_connect = true;
      e.message = "error trying to connect: " +
                  (os_errno ? std::string(std::strerror(static_cast<int>(os_errno))) : detail_text);
      e.causes.push_back(detail_text);
      add_os_causes(e, os_errno);
      return e;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.is_connect = true;
      e.message = with_detail("error trying to connect: dns error");
      e.causes.push_back(detail_text);
      return e;
    case CURLE_BAD_CONTENT_ENCODING:
      e.is_decode = true;
      e.message = "error decoding response body";
      e.causes.push_back(detail_text);
      return e;
    case CURLE_PARTIAL_FILE:
      e.is_body = body_started;
      e.message = body_started ? "error reading a body from connection" : with_detail("connection error");
      e.causes.push_back(detail_text);
      e.causes.emplace_back("unexpected eof");
      return e;
    case CURLE_GOT_NOTHING:
      e.message = "connection closed before message completed";
      e.causes.push_back(detail_text);
      e.causes.emplace_back("incomplete message");
      return e;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      e.is_body = body_started;
      e.message = body_started ? "error reading a body from connection"
                               : with_detail(code == CURLE_SEND_ERROR ? "error sending request"
                                                                      : "error receiving response");
      e.causes.push_back(detail_text);
      add_os_causes(e, os_errno);
      if (os_errno == 0 && body_started) e.causes.emplace_back("unexpected eof");
      return e;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      e.is_body = body_started;
      e.message = body_started ? "error reading a body from connection" : with_detail("http2 error");
      e.causes.push_back(detail_text);
      if (body_started) e.causes.emplace_back("stream closed: connection reset");
      return e;
    case CURLE_TOO_MANY_REDIRECTS:
      e.message = with_detail("too many redirects");
      return e;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      e.message = with_detail("builder error");
      return e;
    default:
      e.message = with_detail(curl_easy_strerror(static_cast<CURLcode>(code)));
      add_os_causes(e, os_errno);
      return e;
  }
}

}  // namespace ow::httpc
