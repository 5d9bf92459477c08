#include "hashline/batch.hpp"

#include <fmt/format.h>

namespace ow::hashline {

std::string BatchError::display() const {
  struct Visitor {
    std::string operator()(const InvalidAnchor& e) const {
      return fmt::format("edit[{}] invalid anchor: {}", e.edit_index, e.error.display());
    }
    std::string operator()(const AnchorLineOutOfRange& e) const {
      return fmt::format("edit[{}] anchor line {} is out of range (file has {} lines)", e.edit_index,
                         e.line, e.line_count);
    }
    std::string operator()(const HashMismatch& e) const {
      return fmt::format(
          "edit[{}] anchor line {} has hash mismatch: expected {}, actual {}. Re-read the file for "
          "fresh anchors.",
          e.edit_index, e.line, e.expected, e.actual);
    }
  };
  return std::visit(Visitor{}, value);
}

std::expected<std::size_t, BatchError> resolve_anchor(const ParsedAnchor& anchor,
                                                      std::span<const HashedLine> lines,
                                                      std::size_t edit_index) {
  // Line 0 never comes out of parse_anchor; refuse it rather than index before the first line.
  if (anchor.line == 0 || anchor.line > lines.size()) {
    return std::unexpected(BatchError{BatchError::AnchorLineOutOfRange{edit_index, anchor.line, lines.size()}});
  }
  const auto index = static_cast<std::size_t>(anchor.line - 1);
  const auto actual = lines[index].hash_text();
  if (actual != anchor.hash) {
    return std::unexpected(
        BatchError{BatchError::HashMismatch{edit_index, anchor.line, anchor.hash, std::string(actual)}});
  }
  return index;
}

std::expected<std::size_t, BatchError> resolve_anchor_text(std::string_view text,
                                                           std::span<const HashedLine> lines) {
  auto parsed = parse_anchor(text);
  if (!parsed) return std::unexpected(BatchError{BatchError::InvalidAnchor{0, std::move(parsed).error()}});
  return resolve_anchor(*parsed, lines, 0);
}

}  // namespace ow::hashline
