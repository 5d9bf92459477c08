#include "core/tool/line_diff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace ow::core {
namespace {

using Lines = std::vector<std::string_view>;

struct Range {
  std::size_t lo;
  std::size_t hi;
  std::size_t len() const { return hi - lo; }
  bool empty() const { return lo >= hi; }
};

// Diagonal-indexed vector for k in [-d_max, d_max].
class KVec {
 public:
  explicit KVec(std::size_t d_max) : offset_(static_cast<std::ptrdiff_t>(d_max)), v_(2 * d_max + 2, 0) {}
  std::size_t& operator[](std::ptrdiff_t k) { return v_[static_cast<std::size_t>(k + offset_)]; }

 private:
  std::ptrdiff_t offset_;
  std::vector<std::size_t> v_;
};

std::size_t max_d(std::size_t n, std::size_t m) { return (n + m + 1) / 2 + 1; }

class Myers {
 public:
  Myers(const Lines& old_lines, const Lines& new_lines)
      : old_(old_lines),
        new_(new_lines),
        vf_(max_d(old_lines.size(), new_lines.size())),
        vb_(max_d(old_lines.size(), new_lines.size())) {}

  std::vector<DiffOp> run() {
    conquer({0, old_.size()}, {0, new_.size()});
    return std::move(events_);
  }

 private:
  std::size_t common_prefix(Range o, Range n) const {
    std::size_t i = 0;
    while (o.lo + i < o.hi && n.lo + i < n.hi && old_[o.lo + i] == new_[n.lo + i]) ++i;
    return i;
  }
  std::size_t common_suffix(Range o, Range n) const {
    std::size_t i = 0;
    while (o.hi - i > o.lo && n.hi - i > n.lo && old_[o.hi - i - 1] == new_[n.hi - i - 1]) ++i;
    return i;
  }

  void emit(DiffTag tag, std::size_t oi, std::size_t ol, std::size_t ni, std::size_t nl) {
    if (ol == 0 && nl == 0) return;
    events_.push_back({tag, oi, ol, ni, nl});
  }

  // The start of a middle snake of an optimal path through the two ranges.
  std::optional<std::pair<std::size_t, std::size_t>> middle_snake(Range o, Range nr) {
    const std::size_t n = o.len();
    const std::size_t m = nr.len();
    const auto delta = static_cast<std::ptrdiff_t>(n) - static_cast<std::ptrdiff_t>(m);
    const bool odd = (delta & 1) != 0;
    vf_[1] = 0;
    vb_[1] = 0;
    const auto d_max = static_cast<std::ptrdiff_t>(max_d(n, m));
    const std::ptrdiff_t d_bound = cost_bound(n + m);
    for (std::ptrdiff_t d = 0; d < d_max; ++d) {
      if (d > d_bound) return furthest_forward(o, nr, d - 1);
      for (std::ptrdiff_t k = d; k >= -d; k -= 2) {
        std::size_t x = (k == -d || (k != d && vf_[k - 1] < vf_[k + 1])) ? vf_[k + 1] : vf_[k - 1] + 1;
        auto y = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(x) - k);
        const std::size_t x0 = x;
        const std::size_t y0 = y;
        if (x < n && y < m) x += common_prefix({o.lo + x, o.hi}, {nr.lo + y, nr.hi});
        vf_[k] = x;
        if (odd && std::abs(k - delta) <= d - 1 && vf_[k] + vb_[-(k - delta)] >= n)
          return std::make_pair(o.lo + x0, nr.lo + y0);
      }
      for (std::ptrdiff_t k = d; k >= -d; k -= 2) {
        std::size_t x = (k == -d || (k != d && vb_[k - 1] < vb_[k + 1])) ? vb_[k + 1] : vb_[k - 1] + 1;
        auto y = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(x) - k);
        if (x < n && y < m) {
          std::size_t advance = common_suffix({o.lo, o.lo + n - x}, {nr.lo, nr.lo + m - y});
          x += advance;
          y += advance;
        }
        vb_[k] = x;
        if (!odd && std::abs(k - delta) <= d && vb_[k] + vf_[-(k - delta)] >= n)
          return std::make_pair(o.lo + n - x, nr.lo + m - y);
      }
    }
    return std::nullopt;
  }

  // Past this many edit steps in one range the search stops looking for the shortest script
  // and splits at its furthest forward point, so a file whose every line changed costs
  // O((N+M)·bound) instead of O((N+M)·D). Small diffs stay minimal.
  static std::ptrdiff_t cost_bound(std::size_t lines) {
    return std::max<std::ptrdiff_t>(256, static_cast<std::ptrdiff_t>(std::sqrt(static_cast<double>(lines))));
  }

  // The point furthest along the forward paths of length d; never (lo, lo) nor (hi, hi), as
  // no forward and backward path met yet.
  std::pair<std::size_t, std::size_t> furthest_forward(Range o, Range nr, std::ptrdiff_t d) {
    std::size_t best_x = 0;
    std::size_t best_y = 0;
    for (std::ptrdiff_t k = d; k >= -d; k -= 2) {
      const std::size_t x = std::min(vf_[k], o.len());
      const auto y = static_cast<std::ptrdiff_t>(x) - k;
      if (y < 0 || static_cast<std::size_t>(y) > nr.len()) continue;
      if (x + static_cast<std::size_t>(y) > best_x + best_y) {
        best_x = x;
        best_y = static_cast<std::size_t>(y);
      }
    }
    return {o.lo + best_x, nr.lo + best_y};
  }

  void conquer(Range o, Range n) {
    std::size_t prefix = common_prefix(o, n);
    emit(DiffTag::Equal, o.lo, prefix, n.lo, prefix);
    o.lo += prefix;
    n.lo += prefix;
    std::size_t suffix = common_suffix(o, n);
    o.hi -= suffix;
    n.hi -= suffix;

    if (o.empty() && n.empty()) {
    } else if (n.empty()) {
      emit(DiffTag::Delete, o.lo, o.len(), n.lo, 0);
    } else if (o.empty()) {
      emit(DiffTag::Insert, o.lo, 0, n.lo, n.len());
    } else if (auto split = middle_snake(o, n);
               split && *split != std::pair{o.lo, n.lo} && *split != std::pair{o.hi, n.hi}) {
      conquer({o.lo, split->first}, {n.lo, split->second});
      conquer({split->first, o.hi}, {split->second, n.hi});
    } else {
      emit(DiffTag::Delete, o.lo, o.len(), n.lo, 0);
      emit(DiffTag::Insert, o.hi, 0, n.lo, n.len());
    }
    emit(DiffTag::Equal, o.hi, suffix, n.hi, suffix);
  }

  const Lines& old_;
  const Lines& new_;
  KVec vf_;
  KVec vb_;
  std::vector<DiffOp> events_;
};

// Merges equal runs, and every run of deletions and insertions between two equal runs into
// one operation.
std::vector<DiffOp> coalesce(const std::vector<DiffOp>& events) {
  std::vector<DiffOp> out;
  std::size_t i = 0;
  while (i < events.size()) {
    if (events[i].tag == DiffTag::Equal) {
      DiffOp eq = events[i++];
      while (i < events.size() && events[i].tag == DiffTag::Equal) {
        eq.old_len += events[i].old_len;
        eq.new_len += events[i].new_len;
        ++i;
      }
      out.push_back(eq);
      continue;
    }
    DiffOp change{DiffTag::Replace, events[i].old_index, 0, events[i].new_index, 0};
    while (i < events.size() && events[i].tag != DiffTag::Equal) {
      change.old_len += events[i].old_len;
      change.new_len += events[i].new_len;
      ++i;
    }
    change.tag = change.old_len == 0 ? DiffTag::Insert : change.new_len == 0 ? DiffTag::Delete : DiffTag::Replace;
    out.push_back(change);
  }
  return out;
}

}  // namespace

std::vector<DiffOp> diff_lines(const Lines& old_lines, const Lines& new_lines) {
  return coalesce(Myers(old_lines, new_lines).run());
}

std::vector<std::vector<DiffOp>> group_diff_ops(const std::vector<DiffOp>& input, std::size_t context) {
  std::vector<std::vector<DiffOp>> groups;
  if (input.empty()) return groups;
  std::vector<DiffOp> ops = input;
  if (ops.front().tag == DiffTag::Equal) {
    DiffOp& first = ops.front();
    std::size_t offset = first.old_len > context ? first.old_len - context : 0;
    first.old_index += offset;
    first.new_index += offset;
    first.old_len -= offset;
    first.new_len -= offset;
  }
  if (ops.back().tag == DiffTag::Equal) {
    DiffOp& last = ops.back();
    last.old_len = std::min(last.old_len, context);
    last.new_len = last.old_len;
  }
  std::vector<DiffOp> pending;
  for (const DiffOp& op : ops) {
    if (op.tag == DiffTag::Equal && op.old_len > 2 * context) {
      pending.push_back({DiffTag::Equal, op.old_index, context, op.new_index, context});
      groups.push_back(std::move(pending));
      std::size_t offset = op.old_len - context;
      pending = {{DiffTag::Equal, op.old_index + offset, context, op.new_index + offset, context}};
      continue;
    }
    pending.push_back(op);
  }
  if (!pending.empty() && !(pending.size() == 1 && pending.front().tag == DiffTag::Equal))
    groups.push_back(std::move(pending));
  // Leading context of zero length carries no line; drop it so hunk bounds stay exact.
  for (auto& g : groups) {
    std::erase_if(g, [](const DiffOp& op) { return op.old_len == 0 && op.new_len == 0; });
  }
  std::erase_if(groups, [](const std::vector<DiffOp>& g) {
    return std::all_of(g.begin(), g.end(), [](const DiffOp& op) { return op.tag == DiffTag::Equal; });
  });
  return groups;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

namespace {

DiffPreviewLine::Hunk hunk_header(const std::vector<DiffOp>& group) {
  std::size_t old_lo = group.front().old_index, new_lo = group.front().new_index;
  std::size_t old_hi = old_lo, new_hi = new_lo;
  for (const DiffOp& op : group) {
    old_lo = std::min(old_lo, op.old_index);
    new_lo = std::min(new_lo, op.new_index);
    old_hi = std::max(old_hi, op.old_index + op.old_len);
    new_hi = std::max(new_hi, op.new_index + op.new_len);
  }
  return {old_lo + 1, old_hi - old_lo, new_lo + 1, new_hi - new_lo};
}

template <typename Emit>
void for_each_line(const std::vector<DiffOp>& group, const Lines& old_lines, const Lines& new_lines, Emit&& emit) {
  for (const DiffOp& op : group) {
    switch (op.tag) {
      case DiffTag::Equal:
        for (std::size_t i = 0; i < op.old_len; ++i) emit(' ', old_lines[op.old_index + i]);
        break;
      case DiffTag::Delete:
      case DiffTag::Insert:
      case DiffTag::Replace:
        for (std::size_t i = 0; i < op.old_len; ++i) emit('-', old_lines[op.old_index + i]);
        for (std::size_t i = 0; i < op.new_len; ++i) emit('+', new_lines[op.new_index + i]);
        break;
    }
  }
}

}  // namespace

std::vector<DiffPreviewLine> diff_preview_lines(const Lines& old_lines, const Lines& new_lines, std::size_t context) {
  std::vector<DiffPreviewLine> out;
  for (const auto& group : group_diff_ops(diff_lines(old_lines, new_lines), context)) {
    out.push_back(DiffPreviewLine::hunk(hunk_header(group)));
    for_each_line(group, old_lines, new_lines, [&](char kind, std::string_view text) {
      std::string t(text);
      if (kind == ' ') out.push_back(DiffPreviewLine::context(std::move(t)));
      else if (kind == '-') out.push_back(DiffPreviewLine::removed(std::move(t)));
      else out.push_back(DiffPreviewLine::added(std::move(t)));
    });
  }
  return out;
}

std::string unified_diff(std::string_view old_label, std::string_view new_label, const Lines& old_lines,
                         const Lines& new_lines, std::size_t context) {
  auto groups = group_diff_ops(diff_lines(old_lines, new_lines), context);
  if (groups.empty()) return {};
  std::string out = fmt::format("--- {}\n+++ {}\n", old_label, new_label);
  for (const auto& group : groups) {
    auto h = hunk_header(group);
    // Unified diff names the line before an empty range, and leaves out a length of one.
    auto range = [](std::uint64_t start, std::uint64_t len) {
      if (len == 1) return fmt::format("{}", start);
      return fmt::format("{},{}", len == 0 ? start - 1 : start, len);
    };
    out += fmt::format("@@ -{} +{} @@\n", range(h.old_start, h.old_len), range(h.new_start, h.new_len));
    for_each_line(group, old_lines, new_lines, [&](char kind, std::string_view text) {
      out += kind;
      out += text;
      out += '\n';
    });
  }
  return out;
}

std::string render_diff_preview_text(const DiffPreviewContent& preview) {
  std::vector<std::string> lines;
  if (!preview.summary.empty()) lines.push_back(preview.summary);
  if (preview.old_path) lines.push_back("--- " + *preview.old_path);
  lines.push_back("+++ " + preview.new_path);
  for (const DiffPreviewLine& line : preview.lines) {
    switch (line.kind()) {
      case DiffPreviewLine::kAdded: lines.push_back("+" + std::get<DiffPreviewLine::kAdded>(line.value)); break;
      case DiffPreviewLine::kRemoved: lines.push_back("-" + std::get<DiffPreviewLine::kRemoved>(line.value)); break;
      case DiffPreviewLine::kContext: lines.push_back(" " + std::get<DiffPreviewLine::kContext>(line.value)); break;
      case DiffPreviewLine::kHunk: {
        const auto& h = std::get<DiffPreviewLine::kHunk>(line.value);
        lines.push_back(fmt::format("@@ -{},{} +{},{} @@", h.old_start, h.old_len, h.new_start, h.new_len));
        break;
      }
    }
  }
  if (preview.omitted_line_count > 0)
    lines.push_back(fmt::format("...(+ {} additional lines)", preview.omitted_line_count));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace ow::core
