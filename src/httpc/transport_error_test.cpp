#include "httpc/transport_error.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace ow::httpc {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(TransportError, CurlFailuresCarryTheClassifierInputs) {
  struct Row {
    int code;
    long os_errno;
    std::string detail;
    bool body_started;
    bool timeout, connect, decode, body;
    std::string in_message;  // lower-case substring of the message
    std::string in_chain;    // lower-case substring of the chain
  };
  const std::vector<Row> rows = {
      {CURLE_OPERATION_TIMEDOUT, 0, "Connection timed out after 200 milliseconds", false, true, true, false, false, "timed out", "timed out"},
      {CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out after 200 milliseconds with 5 bytes received", true, true, false, false, false, "timed out", ""},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", false, false, true, false, false, "refused", "refused"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: nowhere.invalid", false, false, true, false, false, "dns error", ""},
      {CURLE_PEER_FAILED_VERIFICATION, 0, "SSL certificate problem: unable to get local issuer certificate", false, false, true, false, false, "certificate", ""},
      {CURLE_SSL_CONNECT_ERROR, 0, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL", false, false, true, false, false, "handshake", ""},
      {CURLE_RECV_ERROR, 0, "OpenSSL SSL_read: error:0A000119:SSL routines::decryption failed or bad record mac", true, false, false, false, true, "", "bad record mac"},
      {CURLE_PARTIAL_FILE, 0, "transfer closed with outstanding read data remaining", true, false, false, false, true, "", "unexpected eof"},
      {CURLE_RECV_ERROR, ECONNRESET, "Recv failure: Connection reset by peer", true, false, false, false, true, "", "connection reset"},
      {CURLE_RECV_ERROR, ECONNABORTED, "Recv failure", true, false, false, false, true, "", "connection aborted"},
      {CURLE_HTTP2_STREAM, 0, "HTTP/2 stream 1 was reset", true, false, false, false, true, "", "connection reset"},
      {CURLE_BAD_CONTENT_ENCODING, 0, "Error while processing content unencoding", true, false, false, true, false, "decoding", ""},
      {CURLE_GOT_NOTHING, 0, "Empty reply from server", false, false, false, false, false, "connection closed", "incomplete message"},
  };
  for (const auto& row : rows) {
    auto e = map_curl_error(row.code, row.os_errno, row.detail, row.body_started);
    SCOPED_TRACE(row.detail);
    EXPECT_EQ(e.is_timeout, row.timeout);
    EXPECT_EQ(e.is_connect, row.connect);
    EXPECT_EQ(e.is_decode, row.decode);
    EXPECT_EQ(e.is_body, row.body);
    EXPECT_NE(lower(e.message).find(row.in_message), std::string::npos) << e.message;
    EXPECT_NE(lower(e.source_chain()).find(row.in_chain), std::string::npos) << e.source_chain();
    EXPECT_EQ(e.source_chain().rfind(e.message, 0), 0u);
  }
}

TEST(TransportError, ChainJoinsCausesWithArrows) {
  TransportError e{.message = "a", .causes = {"b", "c"}};
  EXPECT_EQ(e.source_chain(), "a → b → c");
}

}  // namespace
}  // namespace ow::httpc
