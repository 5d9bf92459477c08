// Line counting for the reading tools' headers and notices, and middle-out truncation that keeps
// whole lines from the start and the end of a text and drops the middle.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ow::file_outline {

// 0 for the empty text; a final "\n" does not start a line. Not the hashline split, whose
// empty text has one line and whose final "\n" adds an empty one.
std::size_t count_lines(std::string_view text);

struct TruncatedText {
  std::string text;
  bool truncated = false;
  std::size_t total_lines = 0;      // count_lines of the input
  std::size_t omitted_lines = 0;    // pieces dropped between head and tail
  std::size_t head_lines = 0;       // pieces kept from the start
  std::size_t tail_start_line = 0;  // 1-based number of the first piece kept at the end
  friend bool operator==(const TruncatedText&, const TruncatedText&) = default;
};

// Pieces are the parts between "\n"s. Each half of the byte budget holds whole pieces (the
// first and the last piece always), so a single line longer than the budget is kept whole.
TruncatedText middle_out_truncate(std::string_view text, std::size_t budget);

}  // namespace ow::file_outline
