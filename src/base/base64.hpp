// Base64 (RFC 4648): the padded standard alphabet used for byte fields in JSON, and the
// unpadded URL-safe alphabet used for opaque tokens. Both decoders accept only the canonical
// text of a value, so every byte string has exactly one accepted encoding.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ow::base {

// message is one of "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
struct Base64Error {
  std::string message;
  const std::string& display() const { return message; }
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// Standard alphabet, padded with '=' to a multiple of four characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Requires correct padding, no characters outside the alphabet (no white space, '-' or '_')
// and zero bits left over in the last symbol. The empty text decodes to no bytes.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), never padded.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Rejects padding, the standard alphabet's '+' and '/', and non-zero leftover bits.
std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text);

}  // namespace ow::base
