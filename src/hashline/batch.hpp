// Hashline batch edits: anchors resolved against the hashed lines of the current text, and a
// batch of anchored edits validated against one snapshot and applied all or nothing. An anchor
// resolves only while the line at its number still has its hash; it is never relocated.
#pragma once

#include "base/record/decl.hpp"
#include "hashline/hash.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ow::hashline {

enum class OpKind { replace, delete_, insert_before, insert_after };
OW_RL_DECLARE(OpKind);

// One element of a batch. Inserts take `anchor`; replace and delete take `start` and an
// optional inclusive `end`. `lines` holds one payload line per element, without terminators.
struct BatchEdit {
  OpKind op = OpKind::replace;
  std::optional<std::string> anchor;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::vector<std::string>> lines;
  friend bool operator==(const BatchEdit&, const BatchEdit&) = default;
};
OW_RL_DECLARE(BatchEdit);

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

  struct EmptyBatch {
    friend bool operator==(const EmptyBatch&, const EmptyBatch&) = default;
  };
  struct NewlineInPayload {
    std::size_t edit_index = 0;
    std::size_t line_index = 0;  // position inside the edit's `lines`
    friend bool operator==(const NewlineInPayload&, const NewlineInPayload&) = default;
  };
  // The checks that name only the edit; `kind` picks the text.
  struct FieldProblem {
    enum class Kind {
      replace_without_lines,
      delete_with_lines,
      insert_without_anchor_or_lines,
      span_without_start,
      inconsistent_fields,
      delete_sole_empty_line,
      insertion_inside_span,
    };
    Kind kind = Kind::inconsistent_fields;
    std::size_t edit_index = 0;
    friend bool operator==(const FieldProblem&, const FieldProblem&) = default;
  };
  struct InsertAfterEofMarker {
    std::size_t edit_index = 0;
    std::uint64_t line = 0;
    friend bool operator==(const InsertAfterEofMarker&, const InsertAfterEofMarker&) = default;
  };
  struct ReversedRange {
    std::size_t edit_index = 0;
    std::uint64_t end_line = 0;
    std::uint64_t start_line = 0;
    friend bool operator==(const ReversedRange&, const ReversedRange&) = default;
  };
  struct OverlappingSpans {
    std::size_t first = 0;  // the earlier edit
    std::size_t second = 0;
    friend bool operator==(const OverlappingSpans&, const OverlappingSpans&) = default;
  };

  std::variant<InvalidAnchor, AnchorLineOutOfRange, HashMismatch, EmptyBatch, NewlineInPayload, FieldProblem,
               InsertAfterEofMarker, ReversedRange, OverlappingSpans>
      value;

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

// The new text, or the first problem met. Every edit is validated against the one hashed
// snapshot of `text` before anything is applied, so a failure leaves no partial result.
std::expected<std::string, BatchError> validate_and_apply(std::string_view text, std::span<const BatchEdit> edits);
// The same over hashes already computed for `text` (compute_line_hashes of it).
std::expected<std::string, BatchError> validate_and_apply(std::string_view text, std::span<const HashedLine> lines,
                                                          std::span<const BatchEdit> edits);

}  // namespace ow::hashline
