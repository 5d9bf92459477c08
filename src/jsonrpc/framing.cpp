#include "jsonrpc/framing.hpp"

#include <charconv>

namespace ow::jsonrpc {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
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
    if (!iequals(trim(line.substr(0, colon)), "content-length")) continue;
    const std::string_view digits = trim(line.substr(colon + 1));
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
