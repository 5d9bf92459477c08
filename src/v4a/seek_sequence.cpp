#include "v4a/seek_sequence.hpp"

#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "base/text_space.hpp"
#include "base/utf8.hpp"

namespace ow::v4a {
namespace {

char32_t ascii_form(char32_t c) {
  if (c == 0x00A0 || (c >= 0x2002 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000) return U' ';
  if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212) return U'-';
  if (c >= 0x2018 && c <= 0x201B) return U'\'';
  if (c >= 0x201C && c <= 0x201F) return U'"';
  return c;
}

std::string normalised(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    utf8proc_int32_t c = 0;
    const auto read = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data() + i),
                                       static_cast<utf8proc_ssize_t>(trimmed.size() - i), &c);
    const std::size_t n = read > 0 ? static_cast<std::size_t>(read) : 1;   // an invalid byte stays as it is
    const char32_t mapped = read > 0 ? ascii_form(static_cast<char32_t>(c)) : U'\0';
    if (read <= 0 || mapped == static_cast<char32_t>(c)) {
      out.append(trimmed.substr(i, n));
    } else {
      base::append_utf8(out, mapped);
    }
    i += n;
  }
  return out;
}

template <class Key>
std::optional<std::size_t> first_match(std::span<const std::string> lines, std::span<const std::string> pattern,
                                       std::size_t first, std::size_t last, Key key) {
  using Form = decltype(key(std::string_view{}));
  std::vector<Form> wanted;
  wanted.reserve(pattern.size());
  for (const std::string& p : pattern) wanted.push_back(key(p));
  // Each file line is transformed once per pass, not once per candidate.
  std::vector<Form> forms;
  forms.reserve(last + pattern.size() - first);
  for (std::size_t i = first; i < last + pattern.size(); ++i) forms.push_back(key(lines[i]));
  for (std::size_t at = first; at <= last; ++at) {
    bool all = true;
    for (std::size_t k = 0; all && k < pattern.size(); ++k) all = forms[at - first + k] == wanted[k];
    if (all) return at;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> seek_sequence(std::span<const std::string> lines, std::span<const std::string> pattern,
                                         std::size_t start, bool at_end_of_file) {
  if (pattern.empty()) return start;
  if (pattern.size() > lines.size()) return std::nullopt;
  const std::size_t last = lines.size() - pattern.size();
  const std::size_t first = at_end_of_file ? last : start;
  if (first > last) return std::nullopt;

  for (std::size_t at = first; at <= last; ++at) {
    bool all = true;
    for (std::size_t k = 0; all && k < pattern.size(); ++k) all = lines[at + k] == pattern[k];
    if (all) return at;
  }
  if (auto found = first_match(lines, pattern, first, last, [](std::string_view s) { return base::trim_unicode_whitespace_end(s); }))
    return found;
  if (auto found = first_match(lines, pattern, first, last,
                               [](std::string_view s) { return base::trim_unicode_whitespace(s); }))
    return found;
  return first_match(lines, pattern, first, last, [](std::string_view s) { return normalised(s); });
}

}  // namespace ow::v4a
