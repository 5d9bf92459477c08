// ASCII case for protocol text (header names, media types, tokens): only A-Z change.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace ow::base {

inline char ascii_lowercase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lowercase(c);
  return out;
}

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lowercase(x) == ascii_lowercase(y); });
}

}  // namespace ow::base
