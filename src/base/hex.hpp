// Hexadecimal text of byte strings: written in lower case; read strictly (even length,
// nothing but hex digits), in lower case only unless the caller accepts either case.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ow::base {

// message: "Invalid character {c:?} at position {index}" or "Odd number of digits".
struct HexError {
  std::string message;
  const std::string& display() const { return message; }
  friend bool operator==(const HexError&, const HexError&) = default;
};

enum class HexCase { lower_only, either };

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text,
                                                              HexCase letter_case = HexCase::lower_only);

}  // namespace ow::base
