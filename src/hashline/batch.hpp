// Hashline batch edits: resolving an anchor against the hashed lines of the current text. An
// anchor resolves only while the line at its number still has its hash; it is never relocated.
#pragma once

#include "hashline/hash.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ow::hashline {

struct BatchError {
  struct InvalidAnchor {
    std::size_t edit_index = 0;
    AnchorError error;
    friend bool operator==(const InvalidAnchor&, const InvalidAnchor&) = default;
  };
  struct AnchorLineOutOfRange {
    std::size_t edit_index = 0;
    std::uint64_t line = 0;
    std::size_t line_count = 0;  // of the hashline split, the EOF marker included
    friend bool operator==(const AnchorLineOutOfRange&, const AnchorLineOutOfRange&) = default;
  };
  struct HashMismatch {
    std::size_t edit_index = 0;
    std::uint64_t line = 0;
    std::string expected;  // the anchor's hash
    std::string actual;    // the hash of the line now at that number
    friend bool operator==(const HashMismatch&, const HashMismatch&) = default;
  };

  std::variant<InvalidAnchor, AnchorLineOutOfRange, HashMismatch> value;

  std::string display() const;
  friend bool operator==(const BatchError&, const BatchError&) = default;
};

// The 0-based index of the addressed line.
std::expected<std::size_t, BatchError> resolve_anchor(const ParsedAnchor& anchor,
                                                      std::span<const HashedLine> lines,
                                                      std::size_t edit_index);

// parse_anchor, then resolve_anchor with edit index 0.
std::expected<std::size_t, BatchError> resolve_anchor_text(std::string_view text,
                                                           std::span<const HashedLine> lines);

}  // namespace ow::hashline
