#include "file_outline/truncate.hpp"

#include <algorithm>
#include <vector>

namespace ow::file_outline {

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto newlines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return newlines + (text.back() == '\n' ? 0 : 1);
}

TruncatedText middle_out_truncate(std::string_view text, std::size_t budget) {
  const std::size_t total = count_lines(text);
  if (budget >= text.size()) return {std::string(text), false, total, 0, total, total + 1};

  std::vector<std::string_view> pieces;
  for (std::size_t begin = 0;;) {
    const auto nl = text.find('\n', begin);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(begin));
      break;
    }
    pieces.push_back(text.substr(begin, nl - begin));
    begin = nl + 1;
  }

  const std::size_t half = budget / 2;
  std::size_t head = 1;
  for (std::size_t used = pieces[0].size() + 1; head < pieces.size(); ++head) {
    used += pieces[head].size() + 1;
    if (used > half) break;
  }
  std::size_t tail = pieces.size() - 1;
  for (std::size_t used = pieces[tail].size() + 1; tail > 0; --tail) {
    used += pieces[tail - 1].size() + 1;
    if (used > half) break;
  }
  const std::size_t middle_end = std::max(head, tail);

  std::string kept;
  for (std::size_t i = 0; i < head; ++i) {
    kept += pieces[i];
    kept += '\n';
  }
  for (std::size_t i = middle_end; i < pieces.size(); ++i) {
    if (i > middle_end) kept += '\n';
    kept += pieces[i];
  }
  if (text.back() == '\n' && !kept.ends_with('\n')) kept += '\n';
  return {std::move(kept), true, total, middle_end - head, head, middle_end + 1};
}

}  // namespace ow::file_outline
