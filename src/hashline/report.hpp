// The anchored report of an applied batch: which lines changed, with the stale anchors of the
// old lines and the fresh anchors of the new ones, so the next edit needs no re-read. Bounded:
// at most 32 hunks, 256 lines per side of a hunk, 256 bytes per line and 32768 bytes in all.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hashline/hash.hpp"

namespace ow::hashline {

// One run of the line diff of two hashed texts.
struct DiffRun {
  enum class Kind { equal, delete_, insert };
  Kind kind = Kind::equal;
  std::size_t old_index = 0;  // equal and delete
  std::size_t new_index = 0;  // equal and insert
  std::size_t length = 0;
  friend bool operator==(const DiffRun&, const DiffRun&) = default;
};

// Up to 8192 line pairs an exact longest-common-subsequence diff (ties delete first); above,
// the common prefix and suffix around one deleted and one inserted middle.
std::vector<DiffRun> diff_line_runs(std::span<const std::string_view> old_lines,
                                    std::span<const std::string_view> new_lines);

std::string render_edit_report(std::string_view path, std::string_view old_text, std::string_view new_text);
// The same over the old text's hashed lines and the new text's split_lines, so that the old
// text's hashing serves both the batch and the report. Only the lines shown are hashed anew.
std::string render_edit_report(std::string_view path, std::span<const HashedLine> old_lines,
                               std::span<const std::string_view> new_lines);

}  // namespace ow::hashline
