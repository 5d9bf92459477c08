// Why a search-and-replace anchor failed, in bounded texts: the region it nearly matches, the
// lines its repeated matches sit on, and per-match snippets with control characters escaped.
// Pure functions over texts; nothing here reads files.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::tools {

// Content above this many lines gets no anchor diagnostics.
inline constexpr std::size_t kMaxDiagnosticLines = 100000;

// Lines without "\n" and one "\r" before it; a final "\n" adds no empty line.
std::vector<std::string_view> text_lines(std::string_view text);

// One trailing "\r\n", else "\n", else "\r" removed.
std::string_view strip_line_ending(std::string_view line);

// The text itself when within `limit` bytes, else its longest prefix within the limit that
// ends on a character boundary, then "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

// "\t", "\n", "\r", "\u{hex}" for other control characters (C0, DEL, C1); others unchanged.
std::string escape_control_char(char32_t c);

// " {n:>4} | {text cut at 256 bytes}\n" for 0-based `index`.
void append_numbered_row(std::string& out, std::size_t index, std::string_view line);

// The header, then numbered rows over [first, last] widened to the nearest non-blank lines,
// then "EOF\n" when the widened range reached the end.
std::string render_numbered_context(std::span<const std::string_view> lines, std::size_t total, std::size_t first,
                                    std::size_t last, std::string_view header);

// Possibly empty: the whitespace-normalised match note and the nearest similar region.
std::string anchor_diagnostics(std::string_view path, std::string_view search, std::string_view content);
std::string plan_anchor_diagnostics(std::string_view search, std::string_view plan);

// 1-based line of each byte offset (offsets ascending).
std::vector<std::size_t> line_numbers_of_matches(std::span<const std::size_t> offsets, std::string_view content);

std::string matching_lines_hint(std::span<const std::size_t> offsets, std::size_t count, std::string_view content);

std::string multiple_matches_report(std::string_view path, std::string_view search, std::size_t count,
                                    std::span<const std::size_t> offsets, std::string_view content);

}  // namespace ow::daemon::tools
