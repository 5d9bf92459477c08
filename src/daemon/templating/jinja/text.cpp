#include "daemon/templating/jinja/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"

namespace ow::daemon::jinja {

namespace {

// Start offsets of the code points, plus the end offset.
std::vector<std::size_t> boundaries(std::string_view text) {
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    out.push_back(i);
    core::next_code_point(text, i);
  }
  out.push_back(text.size());
  return out;
}

bool in_chars(char32_t c, std::string_view chars) {
  std::size_t i = 0;
  while (i < chars.size()) {
    if (core::next_code_point(chars, i) == c) return true;
  }
  return false;
}

template <class Pred>
std::string_view strip_left(std::string_view text, Pred pred) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!pred(core::next_code_point(text, i))) return text.substr(at);
  }
  return {};
}

template <class Pred>
std::string_view strip_right(std::string_view text, Pred pred) {
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = core::next_code_point(text, i);
    if (!pred(c)) end = i;
  }
  return text.substr(0, end);
}

std::string icu_case(std::string_view text, bool upper) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) {
    s.toUpper(icu::Locale::getRoot());
  } else {
    s.toLower(icu::Locale::getRoot());
  }
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

bool is_python_space(char32_t c) { return base::is_unicode_whitespace(c) || (c >= 0x1c && c <= 0x1f); }

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    core::next_code_point(text, i);
    ++n;
  }
  return n;
}

std::optional<std::string> code_point_at(std::string_view text, std::int64_t index) {
  std::vector<std::size_t> b = boundaries(text);
  const auto count = static_cast<std::int64_t>(b.size() - 1);
  if (index < 0) index += count;
  if (index < 0 || index >= count) return std::nullopt;
  auto at = static_cast<std::size_t>(index);
  return std::string(text.substr(b[at], b[at + 1] - b[at]));
}

std::vector<std::string> code_points(std::string_view text) {
  std::vector<std::size_t> b = boundaries(text);
  std::vector<std::string> out;
  for (std::size_t k = 0; k + 1 < b.size(); ++k) out.emplace_back(text.substr(b[k], b[k + 1] - b[k]));
  return out;
}

std::string_view python_rstrip(std::string_view text) { return strip_right(text, is_python_space); }
std::string_view python_lstrip(std::string_view text) { return strip_left(text, is_python_space); }
std::string python_strip(std::string_view text) { return std::string(python_rstrip(python_lstrip(text))); }

std::string python_strip_chars(std::string_view text, std::string_view chars) {
  auto pred = [chars](char32_t c) { return in_chars(c, chars); };
  return std::string(strip_right(strip_left(text, pred), pred));
}

std::vector<std::string_view> python_splitlines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = core::next_code_point(text, i);
    bool brk = c == U'\n' || c == U'\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e ||
               c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!brk) continue;
    out.push_back(text.substr(start, at - start));
    if (c == U'\r' && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string python_lower(std::string_view text) { return icu_case(text, false); }
std::string python_upper(std::string_view text) { return icu_case(text, true); }

std::string python_replace(std::string_view text, std::string_view old_text, std::string_view new_text,
                           std::int64_t count) {
  std::string out;
  if (old_text.empty()) {
    // Python inserts the replacement before every code point and at the end.
    std::vector<std::size_t> b = boundaries(text);
    std::int64_t done = 0;
    for (std::size_t k = 0; k + 1 < b.size(); ++k) {
      if (count < 0 || done < count) {
        out += new_text;
        ++done;
      }
      out += text.substr(b[k], b[k + 1] - b[k]);
    }
    if (count < 0 || done < count) out += new_text;
    return out;
  }
  std::size_t pos = 0;
  std::int64_t done = 0;
  while (count < 0 || done < count) {
    std::size_t hit = text.find(old_text, pos);
    if (hit == std::string_view::npos) break;
    out += text.substr(pos, hit - pos);
    out += new_text;
    pos = hit + old_text.size();
    ++done;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace ow::daemon::jinja
