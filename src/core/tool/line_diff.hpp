// Line diff: Myers' O(ND) algorithm in its linear-space form (divide at the middle snake),
// giving a shortest edit script while the differences stay under a cost bound (past it, a
// still valid but longer script); and the unified-diff grouping of that script into hunks
// with a number of context lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool/tool_result.hpp"

namespace ow::core {

enum class DiffTag { Equal, Delete, Insert, Replace };

struct DiffOp {
  DiffTag tag = DiffTag::Equal;
  std::size_t old_index = 0;
  std::size_t old_len = 0;
  std::size_t new_index = 0;
  std::size_t new_len = 0;
  friend bool operator==(const DiffOp&, const DiffOp&) = default;
};

// Operations in order, covering both sequences; adjacent equal runs are merged and a deletion
// next to an insertion between the same equal runs is one Replace.
std::vector<DiffOp> diff_lines(const std::vector<std::string_view>& old_lines,
                               const std::vector<std::string_view>& new_lines);

// Groups the operations into hunks with `context` equal lines around each change; nearby
// changes share a hunk. No hunk when nothing changed.
std::vector<std::vector<DiffOp>> group_diff_ops(const std::vector<DiffOp>& ops, std::size_t context);

// Splits text into lines without their terminators ("\n" or "\r\n"); a final line feed does
// not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

// The preview lines of a change: per hunk its header (starts counted from 1), then context,
// removed and added lines (a replacement gives its removed lines before its added ones).
std::vector<DiffPreviewLine> diff_preview_lines(const std::vector<std::string_view>& old_lines,
                                                const std::vector<std::string_view>& new_lines,
                                                std::size_t context = 3);

// Classic unified diff text ("--- a", "+++ b", "@@ -l,s +l,s @@", " ", "-", "+" lines), each
// line ending in a line feed; empty when nothing changed.
std::string unified_diff(std::string_view old_label, std::string_view new_label,
                         const std::vector<std::string_view>& old_lines,
                         const std::vector<std::string_view>& new_lines, std::size_t context = 3);

}  // namespace ow::core
