// Content-Length framing of JSON-RPC streams (the LSP base protocol, the Copilot CLI): a header block ("Content-Length: N", CRLF-terminated lines, an
// empty line) followed by N bytes of UTF-8 JSON. Announced lengths and header blocks beyond the
// caps end the connection before anything is allocated for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ow::jsonrpc {

inline constexpr std::uint64_t kMaxMessageBytes = 67108864;   // 64 MiB
inline constexpr std::size_t kMaxHeaderBytes = 8192;

std::string frame_message(std::string_view body);

struct FrameError {
  bool end_of_input = false;   // the peer closed its output between messages
  std::string text;
};

// Incremental decoder: feed bytes, take whole bodies.
class FrameDecoder {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // A whole body, nothing when more bytes are needed, or the error that ends the stream.
  std::expected<std::optional<std::string>, FrameError> next();
  bool idle() const { return buffer_.empty(); }

 private:
  std::string buffer_;
};

}  // namespace ow::jsonrpc
