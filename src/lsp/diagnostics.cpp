#include "lsp/diagnostics.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace ow::lsp {

std::pair<std::vector<DiagnosticEntry>, bool> normalize_diagnostics(std::vector<DiagnosticEntry> entries,
                                                                    std::size_t limit) {
  std::stable_sort(entries.begin(), entries.end(), [](const DiagnosticEntry& a, const DiagnosticEntry& b) {
    return std::tie(a.severity, a.start_line, a.start_character, a.message, a.end_line, a.end_character, a.source) <
           std::tie(b.severity, b.start_line, b.start_character, b.message, b.end_line, b.end_character, b.source);
  });
  std::vector<DiagnosticEntry> kept;
  kept.reserve(entries.size());
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::string>> seen;
  for (auto& entry : entries) {
    if (seen.emplace(entry.start_line, entry.start_character, entry.end_line, entry.end_character, entry.message).second)
      kept.push_back(std::move(entry));
  }
  const bool truncated = kept.size() > limit;
  if (truncated) kept.resize(limit);
  return {std::move(kept), truncated};
}

}  // namespace ow::lsp
