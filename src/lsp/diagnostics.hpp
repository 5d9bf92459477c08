// A document's diagnostics as the model reads them: a stable order (errors first, then by
// place and text), repeats at one range with one message removed, and a cap on their number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ow::lsp {

struct DiagnosticEntry {
  std::string message;
  std::optional<std::string> source;
  std::uint32_t start_line = 0;
  std::uint32_t start_character = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_character = 0;
  std::uint8_t severity = 2;   // 0 error, 1 warning, 2 information, 3 hint
  friend bool operator==(const DiagnosticEntry&, const DiagnosticEntry&) = default;
};

// Sorted by severity, start, message, end and source (absent first); an entry whose range and
// message equal an earlier one's is dropped; at most `limit` stay. The flag: entries were cut.
std::pair<std::vector<DiagnosticEntry>, bool> normalize_diagnostics(std::vector<DiagnosticEntry> entries,
                                                                    std::size_t limit);

}  // namespace ow::lsp
