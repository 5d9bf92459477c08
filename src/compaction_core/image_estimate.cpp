#include "compaction_core/image_estimate.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace ow::compaction_core {
namespace {

using Bytes = std::span<const std::uint8_t>;

struct Size {
  std::uint64_t width;
  std::uint64_t height;
};

bool starts_with(Bytes data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin(),
                                                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::uint32_t be16(Bytes d, std::size_t at) { return std::uint32_t{d[at]} << 8 | d[at + 1]; }
std::uint32_t be32(Bytes d, std::size_t at) { return be16(d, at) << 16 | be16(d, at + 2); }
std::uint32_t le16(Bytes d, std::size_t at) { return d[at] | std::uint32_t{d[at + 1]} << 8; }
std::uint32_t le24(Bytes d, std::size_t at) { return le16(d, at) | std::uint32_t{d[at + 2]} << 16; }
std::uint32_t le32(Bytes d, std::size_t at) { return le16(d, at) | le16(d, at + 2) << 16; }

std::optional<Size> png_size(Bytes d) {
  if (d.size() <= 32 || !starts_with(d.subspan(8), std::string_view("\0\0\0\x0DIHDR", 8))) return std::nullopt;
  const std::uint32_t w = be32(d, 16), h = be32(d, 20);
  if (w < 1 || w > 100000 || h < 1 || h > 100000) return std::nullopt;
  return Size{w, h};
}

std::optional<Size> gif_size(Bytes d) {
  if (d.size() < 13) return std::nullopt;
  const std::uint32_t w = le16(d, 6), h = le16(d, 8);
  if (w == 0 || h == 0) return std::nullopt;
  return Size{w, h};
}

bool start_of_frame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<Size> jpeg_size(Bytes d) {
  std::size_t at = 2;
  while (at < d.size()) {
    if (d[at] != 0xFF) return std::nullopt;
    while (at < d.size() && d[at] == 0xFF) ++at;   // the marker's FF and any fill bytes
    if (at >= d.size()) return std::nullopt;
    const std::uint8_t marker = d[at++];
    if (marker == 0xD8 || marker == 0xD9) return std::nullopt;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;   // stand-alone markers
    if (d.size() - at < 2) return std::nullopt;
    const std::uint32_t length = be16(d, at);   // counts itself
    if (length < 2 || length > d.size() - at) return std::nullopt;
    if (start_of_frame(marker)) {
      if (length < 8) return std::nullopt;
      const std::uint32_t components = d[at + 7];
      if (components == 0 || length != 8 + 3 * components) return std::nullopt;
      const std::uint32_t h = be16(d, at + 3), w = be16(d, at + 5);
      if (w == 0 || h == 0) return std::nullopt;
      return Size{w, h};
    }
    at += length;
  }
  return std::nullopt;
}

std::optional<Size> webp_chunk_size(std::string_view code, Bytes p) {
  if (code == "VP8 ") {
    if (p.size() < 10 || p[3] != 0x9D || p[4] != 0x01 || p[5] != 0x2A) return std::nullopt;
    const std::uint32_t w = le16(p, 6) & 0x3FFF, h = le16(p, 8) & 0x3FFF;
    if (w == 0 || h == 0) return std::nullopt;
    return Size{w, h};
  }
  if (code == "VP8L") {
    if (p.size() < 5 || p[0] != 0x2F) return std::nullopt;
    return Size{1 + (p[1] | std::uint64_t{p[2] & 0x3Fu} << 8),
                1 + (p[2] >> 6 | std::uint64_t{p[3]} << 2 | std::uint64_t{p[4] & 0x0Fu} << 10)};
  }
  if (code == "VP8X") {
    if (p.size() < 10) return std::nullopt;
    const std::uint32_t w = le24(p, 4), h = le24(p, 7);
    if (w >= 100000 || h >= 100000) return std::nullopt;
    return Size{w + 1u, h + 1u};
  }
  return std::nullopt;
}

std::optional<Size> webp_size(Bytes d) {
  if (d.size() < 12 || !starts_with(d.subspan(8), "WEBP")) return std::nullopt;
  const std::uint64_t riff = le32(d, 4);
  if (riff < 4 || riff + 8 > d.size()) return std::nullopt;
  const std::uint64_t limit = riff + 8;
  std::uint64_t at = 12;
  while (at <= riff) {   // a chunk header from here lies within the data
    const std::uint64_t payload = le32(d, at + 4);
    const std::uint64_t end = at + 8 + payload + (payload & 1);
    if (end > limit) return std::nullopt;
    const std::string_view code(reinterpret_cast<const char*>(d.data() + at), 4);
    if (auto size = webp_chunk_size(code, d.subspan(at + 8, payload))) return size;
    at = end;
  }
  return std::nullopt;
}

std::optional<Size> image_size(Bytes d) {
  if (starts_with(d, "\x89PNG\r\n\x1A\n")) return png_size(d);
  if (starts_with(d, "GIF87a") || starts_with(d, "GIF89a")) return gif_size(d);
  if (starts_with(d, "\xFF\xD8")) return jpeg_size(d);
  if (starts_with(d, "RIFF")) return webp_size(d);
  return std::nullopt;
}

}  // namespace

std::uint64_t image_token_estimate(std::span<const std::uint8_t> data) {
  const std::optional<Size> size = image_size(data);
  if (!size) return kImageTokensMax;
  return std::clamp(size->width * size->height / 750, kImageTokensMin, kImageTokensMax);
}

}  // namespace ow::compaction_core
