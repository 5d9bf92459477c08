#include "file_outline/format.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <iterator>

namespace ow::file_outline {
namespace {

constexpr std::size_t kLocationColumn = 50;

// Terminal columns: wide characters 2, combining and zero-width characters 0. Labels are valid
// UTF-8 (names that are not become "?"); a stray byte counts one column.
std::size_t display_width(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  std::size_t width = 0;
  while (left > 0) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      n = 1;
      width += 1;
    } else {
      width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(c)));
    }
    p += n;
    left -= n;
  }
  return width;
}

std::string format(std::span<const OutlineEntry> entries, std::string_view display_path,
                   std::size_t line_count, const std::unordered_map<std::size_t, std::string>* anchors) {
  std::string out = fmt::format("File: {} ({} {})\n\n", display_path, line_count, line_count == 1 ? "line" : "lines");
  if (anchors) out += "Outline entries include editable line#hash anchors for file_edit_hashline.\n\n";
  for (const auto& entry : entries) {
    const auto label = fmt::format("{:{}}{} {}", "", entry.depth * 2, entry.kind, entry.name);
    const auto width = display_width(label);
    out += label;
    out.append(width < kLocationColumn ? kLocationColumn - width : 2, ' ');
    if (entry.start_line == entry.end_line) {
      fmt::format_to(std::back_inserter(out), "L:{}", entry.start_line);
    } else {
      fmt::format_to(std::back_inserter(out), "L:{}-{}", entry.start_line, entry.end_line);
    }
    if (anchors) {
      if (const auto it = anchors->find(entry.start_line); it != anchors->end()) {
        fmt::format_to(std::back_inserter(out), " {}#{}", entry.start_line, it->second);
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::string format_outline(std::span<const OutlineEntry> entries, std::string_view display_path,
                           std::size_t line_count) {
  return format(entries, display_path, line_count, nullptr);
}

std::string format_outline_with_anchors(std::span<const OutlineEntry> entries,
                                        std::string_view display_path, std::size_t line_count,
                                        const std::unordered_map<std::size_t, std::string>& anchors) {
  return format(entries, display_path, line_count, &anchors);
}

}  // namespace ow::file_outline
