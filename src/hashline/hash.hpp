// Hashline anchors: a text's lines split at every newline byte, each line's four-letter hash
// (xxHash32 seeded with the 1-based line number), the anchor text "{line}#{hash}" and its parser.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ow::hashline {

// The sixteen hash letters; a letter's position is the nibble value it stands for.
inline constexpr std::string_view kAnchorAlphabet = "ZPMQVRWSNKTXJBYH";

struct HashedLine {
  std::array<char, 4> hash{};
  std::string_view text;  // the line without its newline; a carriage return stays

  std::string_view hash_text() const { return {hash.data(), hash.size()}; }
};

// One entry per line, in order. The piece after the last newline is a line even when empty,
// so the result is never empty. The views point into `text`.
std::vector<HashedLine> compute_line_hashes(std::string_view text);

// The same split without the hashes.
std::vector<std::string_view> split_lines(std::string_view text);

// Line numbers above 2^32 - 1 wrap: the seed is 32 bits.
std::string line_anchor_hash(std::string_view line, std::uint64_t line_number);

std::string format_anchor(std::uint64_t line_number, std::string_view hash);

struct ParsedAnchor {
  std::string hash;
  std::uint64_t line = 0;  // at least 1
  friend bool operator==(const ParsedAnchor&, const ParsedAnchor&) = default;
};

struct AnchorError {
  enum class Kind { malformed, bad_line_number, invalid_hash };
  Kind kind = Kind::malformed;
  std::string anchor;  // the whole text as the caller wrote it
  std::string display() const;
  friend bool operator==(const AnchorError&, const AnchorError&) = default;
};

// Strict: an optional "+" and decimal digits (leading zeros allowed), "#", four alphabet
// letters. Nothing is trimmed.
std::expected<ParsedAnchor, AnchorError> parse_anchor(std::string_view text);

}  // namespace ow::hashline
