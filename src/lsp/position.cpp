#include "lsp/position.hpp"

#include <utf8proc.h>

#include <vector>

#include "base/utf8.hpp"
#include "core/tool/path_messages.hpp"

namespace ow::lsp {
namespace {

LspError invalid(std::string text) { return LspError(LspError::InvalidPosition{std::move(text)}); }

// Byte offsets of the non-overlapping matches of `needle` in `hay`, left to right.
std::vector<std::size_t> match_offsets(std::string_view hay, std::string_view needle) {
  std::vector<std::size_t> out;
  std::size_t from = 0;
  while (from <= hay.size()) {
    const auto at = hay.find(needle, from);
    if (at == std::string_view::npos) break;
    out.push_back(at);
    from = at + needle.size();
  }
  return out;
}

std::string lowercase(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>* starts) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = base::decode_utf8_at(text, i);
    if (starts) starts->emplace_back(out.size(), i);
    base::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    i += len == 0 ? 1 : len;
  }
  return out;
}

// The N-th occurrence ("#N" suffix): the name and the 1-based occurrence.
std::pair<std::string_view, std::uint64_t> split_occurrence(std::string_view symbol) {
  const auto hash = symbol.rfind('#');
  if (hash == std::string_view::npos) return {symbol, 1};
  std::string_view digits = symbol.substr(hash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {symbol, 1};
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {symbol, 1};
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return {symbol, 1};
    n = n * 10 + d;
  }
  if (n == 0) return {symbol, 1};
  return {symbol.substr(0, hash), n};
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = base::decode_utf8_at(text, i);
    units += cp > 0xFFFF ? 2 : 1;
    i += len == 0 ? 1 : len;
  }
  return units;
}

std::string debug_quoted(std::string_view text) { return core::quoted_path(text); }

std::expected<LspPosition, LspError> resolve_position(std::string_view text, const PositionRequest& request) {
  if (request.line == 0) return std::unexpected(invalid("line is 1-indexed and must be positive"));
  std::uint64_t piece = 1;
  std::size_t start = 0;
  while (piece < request.line) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    ++piece;
  }
  if (piece < request.line) return std::unexpected(invalid("line " + std::to_string(request.line) + " is outside the document"));
  const auto end = text.find('\n', start);
  const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto line_index = static_cast<std::uint32_t>(request.line - 1);
  if (!request.symbol) {
    if (request.symbol_required) return std::unexpected(invalid("symbol is required for this action"));
    return LspPosition{line_index, 0};
  }
  const auto [name, occurrence] = split_occurrence(*request.symbol);
  if (name.empty()) return LspPosition{line_index, 0};

  std::optional<std::size_t> offset;
  const auto exact = match_offsets(line, name);
  if (exact.size() >= occurrence) {
    offset = exact[occurrence - 1];
  } else {
    std::vector<std::pair<std::size_t, std::size_t>> starts;   // lowered start -> original start
    const std::string lowered_line = lowercase(line, &starts);
    const std::string lowered_name = lowercase(name, nullptr);
    std::vector<std::size_t> mapped;
    for (std::size_t at : match_offsets(lowered_line, lowered_name)) {
      const auto it = std::lower_bound(starts.begin(), starts.end(), std::pair<std::size_t, std::size_t>{at, 0});
      if (it != starts.end() && it->first == at) mapped.push_back(it->second);
    }
    if (mapped.size() >= occurrence) offset = mapped[occurrence - 1];
  }
  if (!offset) {
    return std::unexpected(
        invalid("symbol " + debug_quoted(name) + " was not found on line " + std::to_string(request.line)));
  }
  return LspPosition{line_index, static_cast<std::uint32_t>(utf16_length(line.substr(0, *offset)))};
}

}  // namespace ow::lsp
