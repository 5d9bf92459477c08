#include "core/tool/media_type.hpp"

#include <unicode/utf8.h>

#include <algorithm>

#include <fmt/format.h>

namespace ow::core {

std::optional<std::string_view> image_media_type(std::string_view file_name) {
  std::string lower(file_name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view n = lower;
  if (n.ends_with(".png")) return "image/png";
  if (n.ends_with(".jpg") || n.ends_with(".jpeg")) return "image/jpeg";
  if (n.ends_with(".gif")) return "image/gif";
  if (n.ends_with(".webp")) return "image/webp";
  return std::nullopt;
}

std::string binary_file_message(std::uint64_t size) {
  return fmt::format("binary file: {} bytes total, not shown", size);
}

std::string image_too_large_message(std::uint64_t size) {
  return fmt::format("image file too large: {} bytes (limit {} bytes). Ask the user to resize the image.", size,
                     kImageSizeLimitBytes);
}

std::string image_text_fallback_message(std::string_view path, std::uint64_t size, std::string_view media_type) {
  return fmt::format("[image file: {}, {} bytes, {} \u2014 to view this image, ask the user to include it with @{}]",
                     path, size, media_type, path);
}

Utf8RejectionLocation utf8_rejection_location(std::size_t valid_up_to, std::string_view content) {
  valid_up_to = std::min(valid_up_to, content.size());
  auto prefix = content.substr(0, valid_up_to);
  Utf8RejectionLocation loc;
  loc.byte_offset = valid_up_to;
  loc.line = 1 + static_cast<std::uint64_t>(std::count(prefix.begin(), prefix.end(), '\n'));
  loc.total_lines = static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\n'));
  if (!content.empty() && !content.ends_with('\n')) ++loc.total_lines;
  return loc;
}

std::optional<std::size_t> utf8_valid_up_to(std::string_view content) {
  std::int32_t i = 0;
  auto n = static_cast<std::int32_t>(content.size());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(content.data(), i, n, c);
    if (c < 0) return static_cast<std::size_t>(start);
  }
  return std::nullopt;
}

std::string utf8_read_rejection_message(std::uint64_t offset, std::uint64_t line, std::uint64_t total) {
  return fmt::format(
      "Cannot read file as UTF-8: invalid byte sequence at byte {} (line {}); file has {} content lines. No file "
      "content or structural outline returned. Use an authorized UTF-8-converted copy.",
      offset, line, total);
}

}  // namespace ow::core
