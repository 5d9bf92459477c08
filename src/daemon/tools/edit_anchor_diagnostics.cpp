#include "daemon/tools/edit_anchor_diagnostics.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/tool/line_diff.hpp"
#include "core/tool/text_window.hpp"

namespace ow::daemon::tools {
namespace {

constexpr std::size_t kRowCut = 256;
constexpr std::size_t kFuzzyWindow = 32;
constexpr std::size_t kListedMatches = 8;
constexpr std::size_t kSnippetWindow = 96;
constexpr std::size_t kSnippetPrefixBudget = 60;
constexpr std::size_t kSnippetBudget = 160;
constexpr std::size_t kLocationsBlockLimit = 2048;
constexpr std::size_t kReportLimit = 4096;
constexpr std::string_view kEllipsis = "…";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point at `i` and the index after it; an invalid byte stands for U+FFFD.
char32_t next_char(std::string_view text, std::size_t& i) {
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(text.data(), pos, static_cast<std::int32_t>(text.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Start index of the character that ends at `end`.
std::size_t prev_char_start(std::string_view text, std::size_t end) {
  std::size_t i = end;
  while (i > 0) {
    --i;
    if (!is_continuation(text[i])) break;
  }
  return i;
}

std::string_view strip_leading_whitespace(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t next = i;
    if (!base::is_unicode_whitespace(next_char(line, next))) break;
    i = next;
  }
  return line.substr(i);
}

std::optional<std::pair<std::size_t, std::size_t>> single_normalized_range(
    std::span<const std::string_view> search, std::span<const std::string_view> content) {
  std::vector<std::string_view> wanted;
  wanted.reserve(search.size());
  for (auto line : search) wanted.push_back(strip_leading_whitespace(strip_line_ending(line)));
  std::optional<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t s = 0; s + wanted.size() <= content.size(); ++s) {
    bool equal = true;
    for (std::size_t k = 0; k < wanted.size() && equal; ++k) {
      equal = strip_leading_whitespace(strip_line_ending(content[s + k])) == wanted[k];
    }
    if (!equal) continue;
    if (found) return std::nullopt;   // a second range: not a single one
    found = std::pair{s, s + wanted.size() - 1};
  }
  return found;
}

// The search text's line tokens, each with its own line break, as the similarity compares them.
struct SearchToken {
  std::string_view body;   // without a final "\n"
  bool has_newline = false;
};

std::vector<SearchToken> search_tokens(std::string_view search) {
  std::vector<SearchToken> tokens;
  std::size_t start = 0;
  while (start < search.size()) {
    std::size_t nl = search.find('\n', start);
    if (nl == std::string_view::npos) {
      tokens.push_back({search.substr(start), false});
      break;
    }
    tokens.push_back({search.substr(start, nl - start), true});
    start = nl + 1;
  }
  return tokens;
}

// The best window of `w` content lines by line-diff similarity to the search text. Windows
// are joined with "\n", so every window line but the last is a token with a line break. The
// LCS of each window is computed bit-parallel (one bit per window line), and the per-line
// equality masks slide with the window, so a window costs O(search lines).
std::optional<std::size_t> best_fuzzy_window(std::string_view search, std::span<const std::string_view> content,
                                             std::size_t w) {
  const std::vector<SearchToken> tokens = search_tokens(search);
  const std::size_t a = tokens.size();
  // Even a full match of min(A, w) lines cannot pass 0.6: skip the scan.
  if (20 * std::min(a, w) <= 6 * (a + w)) return std::nullopt;

  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::uint32_t> token_id(a);
  for (std::size_t i = 0; i < a; ++i) token_id[i] = ids.try_emplace(tokens[i].body, ids.size()).first->second;
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> line_id(content.size(), kNone);
  for (std::size_t p = 0; p < content.size(); ++p) {
    if (auto it = ids.find(content[p]); it != ids.end()) line_id[p] = it->second;
  }

  // masks[id]: bit j set when window line j has that body.
  std::vector<std::uint64_t> masks(ids.size(), 0);
  for (std::size_t j = 0; j + 1 < w; ++j) {
    if (line_id[j] != kNone) masks[line_id[j]] |= std::uint64_t{1} << j;
  }

  std::optional<std::size_t> best;
  std::size_t best_m = 0;
  std::size_t best_total = 1;
  for (std::size_t s = 0; s + w <= content.size(); ++s) {
    if (s > 0) {
      for (auto& m : masks) m >>= 1;
    }
    if (line_id[s + w - 1] != kNone) masks[line_id[s + w - 1]] |= std::uint64_t{1} << (w - 1);
    // An empty last line adds no token: the joined window ends with the line break before it.
    const bool last_empty = content[s + w - 1].empty();
    const std::size_t b = last_empty ? w - 1 : w;
    const std::uint64_t token_bits = (std::uint64_t{1} << b) - 1;
    const std::uint64_t with_newline = (std::uint64_t{1} << std::min(b, w - 1)) - 1;
    const std::uint64_t bare = last_empty ? 0 : std::uint64_t{1} << (w - 1);
    std::uint64_t v = token_bits;
    for (std::size_t i = 0; i < a; ++i) {
      const std::uint64_t eq = masks[token_id[i]] & (tokens[i].has_newline ? with_newline : bare);
      const std::uint64_t u = v & eq;
      v = ((v + u) | (v - u)) & token_bits;
    }
    const std::size_t m = b - static_cast<std::size_t>(std::popcount(v));
    const std::size_t total = a + b;
    if (10 * 2 * m <= 6 * total) continue;   // not above 0.6
    if (!best || 2 * m * best_total > 2 * best_m * total) {
      best = s;
      best_m = m;
      best_total = total;
    }
    if (100 * 2 * m >= 95 * total) break;
  }
  return best;
}

std::string snippet_at(std::string_view content, std::size_t p) {
  std::size_t line_start = 0;
  if (p > 0) {
    const std::size_t nl = content.rfind('\n', p - 1);
    if (nl != std::string_view::npos) line_start = nl + 1;
  }
  std::size_t line_end = content.find('\n', p);
  if (line_end == std::string_view::npos) line_end = content.size();
  if (line_end > line_start && content[line_end - 1] == '\r') --line_end;
  line_end = std::max(line_end, p);
  const std::string_view line = content.substr(line_start, line_end - line_start);
  const std::size_t at = p - line_start;

  std::string_view prefix = line.substr(0, at);
  bool prefix_cut = false;
  if (prefix.size() > kSnippetWindow) {
    prefix = prefix.substr(base::ceil_char_boundary(prefix, prefix.size() - kSnippetWindow));
    prefix_cut = true;
  }
  std::string escaped_prefix;
  std::size_t end = prefix.size();
  while (end > 0) {
    const std::size_t start = prev_char_start(prefix, end);
    std::size_t i = start;
    std::string piece = escape_control_char(next_char(prefix, i));
    if (escaped_prefix.size() + piece.size() > kSnippetPrefixBudget) {
      prefix_cut = true;
      break;
    }
    escaped_prefix.insert(0, piece);
    end = start;
  }

  const std::string_view rest = line.substr(at);
  const std::size_t budget =
      kSnippetBudget - escaped_prefix.size() - (prefix_cut ? kEllipsis.size() : 0) - kEllipsis.size();
  std::string escaped_rest;
  bool rest_cut = false;
  for (std::size_t i = 0; i < rest.size();) {
    std::string piece = escape_control_char(next_char(rest, i));
    if (escaped_rest.size() + piece.size() > budget) {
      rest_cut = true;
      break;
    }
    escaped_rest += piece;
  }
  std::string out;
  if (prefix_cut) out += kEllipsis;
  out += escaped_prefix;
  out += escaped_rest;
  if (rest_cut) out += kEllipsis;
  return out;
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) { return core::split_lines(text); }

std::string_view strip_line_ending(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n') || line.ends_with('\r')) return line.substr(0, line.size() - 1);
  return line;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, base::floor_char_boundary(text, limit)));
  out += kEllipsis;
  return out;
}

std::string escape_control_char(char32_t c) {
  if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
    std::string out;
    base::append_utf8(out, c);
    return out;
  }
  switch (c) {
    case U'\t': return "\\t";
    case U'\n': return "\\n";
    case U'\r': return "\\r";
    default: return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

void append_numbered_row(std::string& out, std::size_t index, std::string_view line) {
  fmt::format_to(std::back_inserter(out), " {:>4} | {}\n", index + 1,
                 truncate_with_ellipsis(strip_line_ending(line), kRowCut));
}

std::string render_numbered_context(std::span<const std::string_view> lines, std::size_t total, std::size_t first,
                                    std::size_t last, std::string_view header) {
  const core::ContextBoundaries b = core::non_blank_context_boundaries(total, first, last, lines);
  std::string out(header);
  for (std::size_t i = b.before; i <= b.after && i < lines.size(); ++i) append_numbered_row(out, i, lines[i]);
  if (b.exhausted) out += "EOF\n";
  return out;
}

std::string anchor_diagnostics(std::string_view path, std::string_view search, std::string_view content) {
  const std::vector<std::string_view> search_lines = text_lines(search);
  const std::vector<std::string_view> lines = text_lines(content);
  if (search_lines.empty() || lines.size() > kMaxDiagnosticLines) return {};

  std::string out;
  const auto normalized = single_normalized_range(search_lines, lines);
  if (normalized) {
    out += fmt::format(
        "\nanchor matches lines {}\u2013{} after whitespace normalization (differs only in indentation/line endings)",
        normalized->first + 1, normalized->second + 1);
  }

  const std::size_t w = std::min(search_lines.size(), kFuzzyWindow);
  std::pair<std::size_t, std::size_t> region;
  if (auto fuzzy = best_fuzzy_window(search, lines, w)) {
    region = {*fuzzy, *fuzzy + w - 1};
  } else if (normalized) {
    region = *normalized;
  } else {
    return out;
  }
  const std::size_t first = region.first >= 2 ? region.first - 2 : 0;
  const std::size_t last = std::min({region.second + 2, lines.size() - 1, first + 7});
  out += render_numbered_context(lines, lines.size(), first, last, fmt::format("\nnearest match in {}:\n", path));
  return out;
}

std::string plan_anchor_diagnostics(std::string_view search, std::string_view plan) {
  std::string found = anchor_diagnostics("active plan", search, plan);
  if (found.empty()) {
    return "\ncheck the active plan text and widen old_string with the exact surrounding lines before retrying";
  }
  if (!found.starts_with('\n')) found.insert(0, "\n");
  return found;
}

std::vector<std::size_t> line_numbers_of_matches(std::span<const std::size_t> offsets, std::string_view content) {
  std::vector<std::size_t> out;
  out.reserve(offsets.size());
  std::size_t line = 1;
  std::size_t scanned = 0;
  for (std::size_t offset : offsets) {
    offset = std::min(offset, content.size());
    if (offset < scanned) {   // not ascending: count afresh
      scanned = 0;
      line = 1;
    }
    line += static_cast<std::size_t>(std::count(content.begin() + static_cast<std::ptrdiff_t>(scanned),
                                                content.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    scanned = offset;
    out.push_back(line);
  }
  return out;
}

std::string matching_lines_hint(std::span<const std::size_t> offsets, std::size_t count, std::string_view content) {
  std::string out;
  if (count > 0 && !offsets.empty()) {
    const auto listed = offsets.subspan(0, std::min(offsets.size(), kListedMatches));
    out += "\nmatches on lines: ";
    out += fmt::format("{}", fmt::join(line_numbers_of_matches(listed, content), ", "));
    if (count > kListedMatches) out += fmt::format(", …and {} more", count - kListedMatches);
  }
  out +=
      "\nto target one site, widen old_string with surrounding context until it appears exactly once; for an "
      "intentional repeated change, repeat the edit once per occurrence with a widened anchor";
  return out;
}

std::string multiple_matches_report(std::string_view path, std::string_view search, std::size_t count,
                                    std::span<const std::size_t> offsets, std::string_view content) {
  std::string shown_path;
  if (path.size() <= 512) {
    shown_path = path;
  } else {
    shown_path = path.substr(0, base::floor_char_boundary(path, 254));
    shown_path += kEllipsis;
    shown_path += path.substr(base::ceil_char_boundary(path, path.size() - 255));
  }
  std::string shown_search;
  if (search.size() <= 256) {
    shown_search = search;
  } else {
    shown_search = search.substr(0, base::floor_char_boundary(search, 253));
    shown_search += kEllipsis;
  }
  std::string report = fmt::format("edit failed: '{}' found {} times in {} — must be unique", shown_search, count,
                                   shown_path);
  report += matching_lines_hint(offsets, count, content);
  report += "\nor pass occurrence: N (1-based) to replace just the Nth match, or replace_all: true to replace every match";

  const std::size_t listable = std::min({count, kListedMatches, offsets.size()});
  const std::vector<std::size_t> lines = line_numbers_of_matches(offsets.subspan(0, listable), content);
  std::vector<std::string> rows;
  rows.reserve(listable);
  for (std::size_t i = 0; i < listable; ++i) {
    rows.push_back(fmt::format("\noccurrence {}, line {}: {}", i + 1, lines[i], snippet_at(content, offsets[i])));
  }
  for (std::size_t n = listable + 1; n-- > 0;) {
    std::string block = "\nMatching locations:";
    for (std::size_t i = 0; i < n; ++i) block += rows[i];
    if (n < count) block += fmt::format("\n(+{} more matches not shown)", count - n);
    if (n == 0 || (block.size() <= kLocationsBlockLimit && report.size() + block.size() <= kReportLimit)) {
      report += block;
      break;
    }
  }
  return report;
}

}  // namespace ow::daemon::tools
