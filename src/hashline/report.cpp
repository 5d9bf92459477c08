#include "hashline/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/text_space.hpp"
#include "base/utf8.hpp"

namespace ow::hashline {
namespace {

using Kind = DiffRun::Kind;

constexpr std::size_t kExactDiffPairs = 8192;
constexpr std::size_t kLinesPerSide = 256;
constexpr std::size_t kMaxHunks = 32;
constexpr std::size_t kMaxCollected = 255;
constexpr std::size_t kLineBytes = 256;
constexpr std::size_t kReportBytes = 32768;
constexpr std::size_t kReportCut = 32704;
constexpr std::string_view kOmitted = "… [diff omitted; re-read the file for complete fresh anchors]\n";

std::string_view text_of(std::string_view line) { return line; }
std::string_view text_of(const HashedLine& line) { return line.text; }

void push(std::vector<DiffRun>& runs, Kind kind, std::size_t old_index, std::size_t new_index, std::size_t length) {
  if (length == 0) return;
  if (!runs.empty()) {
    DiffRun& last = runs.back();
    if (last.kind == kind && (kind == Kind::insert || last.old_index + last.length == old_index) &&
        (kind == Kind::delete_ || last.new_index + last.length == new_index)) {
      last.length += length;
      return;
    }
  }
  runs.push_back({kind, old_index, new_index, length});
}

template <class Old, class New>
std::vector<DiffRun> exact_diff(std::span<const Old> a, std::span<const New> b) {
  const std::size_t v = a.size();
  const std::size_t w = b.size();
  // lcs[i][j]: length of the longest common subsequence of a[i..] and b[j..].
  std::vector<std::uint16_t> lcs((v + 1) * (w + 1), 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return lcs[i * (w + 1) + j]; };
  for (std::size_t i = v; i-- > 0;) {
    for (std::size_t j = w; j-- > 0;) {
      at(i, j) = text_of(a[i]) == text_of(b[j]) ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                                        : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<DiffRun> runs;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < v && j < w) {
    if (text_of(a[i]) == text_of(b[j])) {
      push(runs, Kind::equal, i++, j++, 1);
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      push(runs, Kind::delete_, i++, j, 1);
    } else {
      push(runs, Kind::insert, i, j++, 1);
    }
  }
  push(runs, Kind::delete_, i, j, v - i);
  push(runs, Kind::insert, v, j, w - j);
  return runs;
}

template <class Old, class New>
std::vector<DiffRun> prefix_suffix_diff(std::span<const Old> a, std::span<const New> b) {
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t prefix = 0;
  while (prefix < shorter && text_of(a[prefix]) == text_of(b[prefix])) ++prefix;
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && text_of(a[a.size() - 1 - suffix]) == text_of(b[b.size() - 1 - suffix])) ++suffix;
  std::vector<DiffRun> runs;
  push(runs, Kind::equal, 0, 0, prefix);
  push(runs, Kind::delete_, prefix, prefix, a.size() - prefix - suffix);
  push(runs, Kind::insert, a.size() - suffix, prefix, b.size() - prefix - suffix);
  push(runs, Kind::equal, a.size() - suffix, b.size() - suffix, suffix);
  return runs;
}

std::string cap_diff_line(std::string_view text) {
  if (text.size() <= kLineBytes) return std::string(text);
  std::string out(text.substr(0, base::floor_char_boundary(text, kLineBytes)));
  out += "…";
  return out;
}

template <class Line>
void append_line(std::string& out, std::string_view mark, std::size_t index, std::span<const Line> lines) {
  const std::string_view text = text_of(lines[index]);
  fmt::format_to(std::back_inserter(out), "{} {} | {}\n", mark, format_anchor(index + 1, line_anchor_hash(text, index + 1)),
                 cap_diff_line(text));
}

std::string side(std::span<const std::size_t> indices) {
  if (indices.empty()) return "0";
  return fmt::format("{}-{}", indices.front() + 1, indices.front() + indices.size());
}

template <class Old, class New>
std::vector<DiffRun> diff_runs(std::span<const Old> old_lines, std::span<const New> new_lines) {
  // Compared without multiplying: V x W may not fit in 64 bits.
  const bool exact = old_lines.empty() || new_lines.size() <= kExactDiffPairs / old_lines.size();
  return exact ? exact_diff(old_lines, new_lines) : prefix_suffix_diff(old_lines, new_lines);
}

template <class Old, class New>
std::string render(std::string_view path, std::span<const Old> old_lines, std::span<const New> new_lines) {
  const auto runs = diff_runs(old_lines, new_lines);
  std::string out = fmt::format("edited {}\n\n", path);
  bool omitted = false;
  bool stopped = false;
  std::size_t hunks = 0;
  std::size_t collected = 0;
  for (std::size_t r = 0; r < runs.size();) {
    if (runs[r].kind == Kind::equal) {
      ++r;
      continue;
    }
    const std::size_t first = r;
    while (r < runs.size() && runs[r].kind != Kind::equal) ++r;
    std::vector<std::size_t> deleted;
    std::vector<std::size_t> inserted;
    std::size_t last_deleted = SIZE_MAX;
    std::size_t last_inserted = SIZE_MAX;
    for (std::size_t k = first; k < r; ++k) {
      const DiffRun& run = runs[k];
      const bool is_delete = run.kind == Kind::delete_;
      auto& list = is_delete ? deleted : inserted;
      const std::size_t start = is_delete ? run.old_index : run.new_index;
      const std::size_t take = std::min(run.length, kLinesPerSide - list.size());
      for (std::size_t n = 0; n < take; ++n) list.push_back(start + n);
      omitted = omitted || take < run.length;
      (is_delete ? last_deleted : last_inserted) = start + run.length - 1;
    }
    if (hunks == kMaxHunks || collected > kMaxCollected) {
      stopped = true;
      break;
    }
    ++hunks;
    collected += deleted.size() + inserted.size();

    // The equal runs around a hunk are contiguous with it on both sides by construction.
    if (first > 0) {
      const DiffRun& before = runs[first - 1];
      for (std::size_t n = before.length; n-- > 0;) {
        if (!base::is_ascii_blank(text_of(new_lines[before.new_index + n]))) {
          append_line(out, " ", before.new_index + n, new_lines);
          break;
        }
      }
    }
    if (deleted.size() >= 2 || inserted.size() >= 2) {
      fmt::format_to(std::back_inserter(out), "lines {} → {} changed:\n", side(deleted), side(inserted));
    } else if (deleted.size() == 1) {
      fmt::format_to(std::back_inserter(out), "line {} changed:\n", deleted.front() + 1);
    } else {
      fmt::format_to(std::back_inserter(out), "line {} inserted:\n", inserted.front() + 1);
    }
    for (const std::size_t i : deleted) append_line(out, "-", i, old_lines);
    for (const std::size_t i : inserted) append_line(out, "+", i, new_lines);
    if (r < runs.size()) {
      const DiffRun& after = runs[r];
      for (std::size_t n = 0; n < after.length; ++n) {
        if (!base::is_ascii_blank(text_of(new_lines[after.new_index + n]))) {
          append_line(out, " ", after.new_index + n, new_lines);
          break;
        }
      }
    }
    if ((last_inserted != SIZE_MAX && last_inserted + 1 == new_lines.size()) ||
        (last_deleted != SIZE_MAX && last_deleted + 1 == old_lines.size())) {
      out += "EOF\n";
    }
    out += '\n';
  }
  if (hunks == 0) out += "(no changes)\n";
  if (omitted || stopped || out.size() > kReportBytes) {
    if (out.size() > kReportCut) out.resize(base::floor_char_boundary(out, kReportCut));
    out += kOmitted;
  }
  return out;
}

}  // namespace

std::vector<DiffRun> diff_line_runs(std::span<const std::string_view> old_lines,
                                    std::span<const std::string_view> new_lines) {
  return diff_runs(old_lines, new_lines);
}

std::string render_edit_report(std::string_view path, std::string_view old_text, std::string_view new_text) {
  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);
  return render(path, std::span<const std::string_view>(old_lines), std::span<const std::string_view>(new_lines));
}

std::string render_edit_report(std::string_view path, std::span<const HashedLine> old_lines,
                               std::span<const std::string_view> new_lines) {
  return render(path, old_lines, new_lines);
}

}  // namespace ow::hashline
