#include "tool_flow/interp/text.hpp"

namespace ow::tool_flow::interp {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (!continuation(c)) ++n;
  return n;
}

std::size_t utf8_offset(std::string_view s, std::size_t i) {
  std::size_t seen = 0;
  for (std::size_t p = 0; p < s.size(); ++p) {
    if (continuation(s[p])) continue;
    if (seen == i) return p;
    ++seen;
  }
  return s.size();
}

std::string utf8_at(std::string_view s, std::size_t i) {
  std::size_t start = utf8_offset(s, i);
  std::size_t end = start + 1;
  while (end < s.size() && continuation(s[end])) ++end;
  return std::string(s.substr(start, end - start));
}

std::vector<std::string> utf8_split(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t p = 0; p < s.size();) {
    std::size_t end = p + 1;
    while (end < s.size() && continuation(s[end])) ++end;
    out.emplace_back(s.substr(p, end - p));
    p = end;
  }
  return out;
}

}  // namespace ow::tool_flow::interp
