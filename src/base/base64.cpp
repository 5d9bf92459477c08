#include "base/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace ow::base {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = '=';

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{in[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Base64Error invalid_symbol(std::size_t offset, std::uint8_t byte) {
  return {fmt::format("Invalid symbol {}, offset {}.", byte, offset)};
}

// The order of checks decides which fault a malformed text reports; it follows the decoder
// whose messages these are: a lone trailing non-alphabet byte first, then every full quad
// before the last one in order, then the final group (padding, length, canonical bits).
std::expected<std::vector<std::uint8_t>, Base64Error> decode(std::string_view text,
                                                             const DecodeTable& table,
                                                             bool padded) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;

  if (rem == 1) {
    std::uint8_t last = in[len - 1];
    if (last != kPad && table[last] == kInvalid) return std::unexpected(invalid_symbol(len - 1, last));
  }
  // The last group is handled apart since it may hold padding.
  std::size_t body = len - rem;
  if (rem == 0 && body >= 4) body -= 4;

  std::vector<std::uint8_t> out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = table[in[i + k]];
      if (v == kInvalid) return std::unexpected(invalid_symbol(i + k, in[i + k]));
      n = (n << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t morsel_count = 0;
  std::size_t pad_count = 0;
  std::size_t first_pad = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t i = body; i < len; ++i) {
    std::uint8_t b = in[i];
    if (b == kPad) {
      // Padding may only follow two or three symbols of the group.
      if (i - body < 2) return std::unexpected(invalid_symbol(i, b));
      if (pad_count == 0) first_pad = i;
      ++pad_count;
      continue;
    }
    if (pad_count > 0) return std::unexpected(invalid_symbol(first_pad, kPad));
    std::uint8_t v = table[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(i, b));
    last_symbol = b;
    morsels[morsel_count++] = v;
  }
  if (len != 0 && morsel_count < 2)
    return std::unexpected(Base64Error{fmt::format("Invalid input length: {}", body + morsel_count)});
  if (padded ? (pad_count + morsel_count) % 4 != 0 : pad_count > 0)
    return std::unexpected(Base64Error{"Invalid padding"});

  std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::size_t tail_bytes = morsel_count * 6 / 8;
  const std::uint32_t unused_mask = tail_bytes == 0 ? ~0u : (~0u >> (tail_bytes * 8));
  if (morsel_count > 0 && (n & unused_mask) != 0)
    return std::unexpected(Base64Error{fmt::format("Invalid last symbol {}, offset {}.", last_symbol,
                                                   body + morsel_count - 1)});
  for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandardAlphabet, true);
}
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  return decode(text, kStandardTable, true);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlAlphabet, false);
}
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text) {
  return decode(text, kUrlTable, false);
}

}  // namespace ow::base
