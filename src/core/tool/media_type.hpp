// How the file-reading tools classify image files by name, and the fixed texts they give the
// model for binary files, oversized or unshowable images and text that is not UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ow::core {

// Decimal five million, not 5 MiB.
inline constexpr std::uint64_t kImageSizeLimitBytes = 5000000;

// "image/png", "image/jpeg", "image/gif" or "image/webp" by suffix, ignoring ASCII case.
std::optional<std::string_view> image_media_type(std::string_view file_name);

std::string binary_file_message(std::uint64_t size);
std::string image_too_large_message(std::uint64_t size);
std::string image_text_fallback_message(std::string_view path, std::uint64_t size,
                                        std::string_view media_type);

struct Utf8RejectionLocation {
  std::uint64_t byte_offset = 0;
  std::uint64_t line = 0;
  std::uint64_t total_lines = 0;
  friend bool operator==(const Utf8RejectionLocation&, const Utf8RejectionLocation&) = default;
};

// Where `content` stops being valid UTF-8, given the length of its valid prefix.
Utf8RejectionLocation utf8_rejection_location(std::size_t valid_up_to, std::string_view content);

// The length of the longest valid UTF-8 prefix of `content`, or nothing when all of it is valid.
std::optional<std::size_t> utf8_valid_up_to(std::string_view content);

std::string utf8_read_rejection_message(std::uint64_t offset, std::uint64_t line, std::uint64_t total);

}  // namespace ow::core
