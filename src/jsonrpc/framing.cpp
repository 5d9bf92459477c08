#include "jsonrpc/framing.hpp"

#include "base/ascii.hpp"
#include "base/text_space.hpp"

#include <charconv>

namespace ow::jsonrpc {
namespace {

// A header's name or value without its leading blanks, and its trailing ones with a carriage return.
std::string_view trim_header(std::string_view s) {
  return base::trim_ascii_end(base::trim_ascii_start(s, base::kBlankSpace), " \t\r");
}

}  // namespace

std::string frame_message(std::string_view body) {
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

std::expected<std::optional<std::string>, FrameError> FrameDecoder::next() {
  const auto end = buffer_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (buffer_.size() > kMaxHeaderBytes)
      return std::unexpected(FrameError{false, "header block exceeds " + std::to_string(kMaxHeaderBytes) + " bytes"});
    return std::optional<std::string>{};
  }
  if (end > kMaxHeaderBytes)
    return std::unexpected(FrameError{false, "header block exceeds " + std::to_string(kMaxHeaderBytes) + " bytes"});
  const std::string_view headers(buffer_.data(), end);
  std::optional<std::uint64_t> length;
  std::size_t pos = 0;
  while (pos <= headers.size()) {
    auto nl = headers.find("\r\n", pos);
    if (nl == std::string_view::npos) nl = headers.size();
    const std::string_view line = headers.substr(pos, nl - pos);
    pos = nl + 2;
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return std::unexpected(FrameError{false, "malformed header line: " + std::string(line)});
    if (!base::ascii_iequal(trim_header(line.substr(0, colon)), "content-length")) continue;
    const std::string_view digits = trim_header(line.substr(colon + 1));
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty())
      return std::unexpected(FrameError{false, "invalid Content-Length header: " + std::string(digits)});
    length = value;
  }
  if (!length) return std::unexpected(FrameError{false, "message without a Content-Length header"});
  if (*length > kMaxMessageBytes)
    return std::unexpected(FrameError{false, "message of " + std::to_string(*length) + " bytes exceeds " +
                                                 std::to_string(kMaxMessageBytes)});
  const std::size_t body_start = end + 4;
  if (buffer_.size() - body_start < *length) return std::optional<std::string>{};
  std::string body = buffer_.substr(body_start, *length);
  buffer_.erase(0, body_start + *length);
  return std::optional<std::string>(std::move(body));
}

}  // namespace ow::jsonrpc
