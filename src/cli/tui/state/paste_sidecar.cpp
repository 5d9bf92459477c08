#include "cli/tui/state/paste_sidecar.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/utf8_steps.hpp"
#include "tui_kit/unicode/width.hpp"

namespace ow::cli::tui {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_id(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::size_t chars(std::string_view s) { return ow::tui::count_chars(s); }

}  // namespace

std::string paste_marker(std::uint64_t id) {
  return std::string(kPasteMarkerPrefix) + std::to_string(id) + std::string(kPasteMarkerSuffix);
}

std::string paste_placeholder(std::uint64_t id, std::size_t line_count) {
  return "[Pasted #" + std::to_string(id) + " \u00b7 " + std::to_string(line_count) + " lines]";
}

PreparedPaste PasteSidecarStore::prepare_paste(std::string_view text, std::uint64_t collapse_threshold) {
  if (text.empty()) return {};
  if (text.size() < collapse_threshold) return {std::string(text), std::nullopt};
  const std::uint64_t id = next_id_++;
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  sidecars_[id] = PasteSidecar{std::string(text), feeds + 1};
  return {paste_marker(id), id};
}

void PasteSidecarStore::remove(std::uint64_t id) { sidecars_.erase(id); }

void PasteSidecarStore::remove_all() { sidecars_.clear(); }

std::string PasteSidecarStore::expand(std::string_view text, bool display) const {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto start = text.find(kPasteMarkerPrefix, pos);
    if (start == std::string_view::npos) break;
    const auto id_begin = start + kPasteMarkerPrefix.size();
    const auto close = text.find(kPasteMarkerSuffix, id_begin);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    const auto end = close + kPasteMarkerSuffix.size();
    const auto id = parse_id(text.substr(id_begin, close - id_begin));
    const auto it = id ? sidecars_.find(*id) : sidecars_.end();
    if (it == sidecars_.end()) {
      out.append(text.substr(start, end - start));
    } else if (display) {
      out += paste_placeholder(it->first, it->second.line_count);
    } else {
      out += it->second.text;
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<CharRange> find_markers(std::string_view line) {
  std::vector<CharRange> out;
  std::size_t pos = 0;
  std::size_t chars_before = 0;  // characters of line[0, pos)
  while (true) {
    const auto start = line.find(kPasteMarkerPrefix, pos);
    if (start == std::string_view::npos) break;
    const auto id_begin = start + kPasteMarkerPrefix.size();
    const auto close = line.find(kPasteMarkerSuffix, id_begin);
    if (close == std::string_view::npos) break;
    const auto end = close + kPasteMarkerSuffix.size();
    const std::size_t s = chars_before + chars(line.substr(pos, start - pos));
    const std::size_t e = s + chars(line.substr(start, end - start));
    if (all_digits(line.substr(id_begin, close - id_begin))) out.emplace_back(s, e);
    chars_before = e;
    pos = end;
  }
  return out;
}

bool has_markers(std::string_view text) { return !find_markers(text).empty(); }

std::optional<ParsedMarker> parse_marker_at(std::string_view text) {
  if (!text.starts_with(kPasteMarkerPrefix)) return std::nullopt;
  const auto close = text.find(kPasteMarkerSuffix, kPasteMarkerPrefix.size());
  if (close == std::string_view::npos) return std::nullopt;
  const auto id = parse_id(text.substr(kPasteMarkerPrefix.size(), close - kPasteMarkerPrefix.size()));
  if (!id) return std::nullopt;
  const auto len = close + kPasteMarkerSuffix.size();
  return ParsedMarker{len, *id, chars(text.substr(0, len))};
}

void PasteSidecarStore::reconcile(std::string_view text) {
  std::set<std::uint64_t> seen;
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    auto feed = text.find('\n', line_start);
    if (feed == std::string_view::npos) feed = text.size();
    const auto line = text.substr(line_start, feed - line_start);
    for (const auto& [s, e] : find_markers(line)) {
      const auto b = ow::tui::advance_chars(line, 0, s).byte;
      if (auto m = parse_marker_at(line.substr(b))) seen.insert(m->id);
    }
    line_start = feed + 1;
  }
  std::erase_if(sidecars_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

std::pair<std::size_t, std::size_t> PasteSidecarStore::display_position_in_lines(
    const std::vector<std::string>& lines, std::size_t row, std::size_t col) const {
  std::string prefix;
  for (std::size_t r = 0; r < lines.size() && r <= row; ++r) {
    if (r > 0) prefix += '\n';
    if (r == row) {
      prefix.append(lines[r], 0, ow::tui::advance_chars(lines[r], 0, col).byte);
    } else {
      prefix += lines[r];
    }
  }
  const std::string shown = expand(prefix, true);
  const auto feeds = static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n'));
  const auto last = shown.rfind('\n');
  const std::string_view tail = last == std::string::npos ? std::string_view(shown)
                                                          : std::string_view(shown).substr(last + 1);
  return {feeds, chars(tail)};
}

std::tuple<std::size_t, std::size_t, std::size_t> PasteSidecarStore::display_span(
    const std::vector<std::string>& lines, std::size_t row, std::size_t start_col, std::size_t end_col) const {
  const auto [r, s] = display_position_in_lines(lines, row, start_col);
  const auto e = display_position_in_lines(lines, row, end_col).second;
  return {r, s, e};
}

std::pair<std::string, std::vector<std::size_t>> PasteSidecarStore::display_line_with_columns(
    std::string_view line) const {
  std::string shown;
  std::vector<std::size_t> map{0};
  std::size_t d = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (auto m = parse_marker_at(line.substr(pos))) {
      if (auto it = sidecars_.find(m->id); it != sidecars_.end()) {
        const auto placeholder = paste_placeholder(m->id, it->second.line_count);
        shown += placeholder;
        d = d + m->char_count < d ? SIZE_MAX : d + m->char_count;
        map.insert(map.end(), chars(placeholder), d);
        pos += m->byte_length;
        continue;
      }
    }
    const auto c = ow::tui::decode_char(line, pos);
    shown.append(line.substr(pos, c.length));
    const int n = ow::tui::char_width(c.code_point);
    if (n >= 1) {
      map.insert(map.end(), static_cast<std::size_t>(n - 1), d);
      map.push_back(d + 1);
    } else {
      map.back() = d + 1;
    }
    d += 1;
    pos += c.length;
  }
  return {shown, map};
}

}  // namespace ow::cli::tui
