#include "hashline/hash.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <optional>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace ow::hashline {
namespace {

std::array<char, 4> anchor_letters(std::string_view line, std::uint64_t line_number) {
  const auto h = XXH32(line.data(), line.size(), static_cast<XXH32_hash_t>(line_number));
  return {kAnchorAlphabet[(h >> 12) & 15], kAnchorAlphabet[(h >> 8) & 15],
          kAnchorAlphabet[(h >> 4) & 15], kAnchorAlphabet[h & 15]};
}

std::optional<std::uint64_t> parse_line_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  // from_chars takes digits only: no sign, no space, no empty text; overflow is an error.
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Calls `visit(line)` for every line of the hashline split, in order.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t begin = 0;
  for (;;) {
    const auto* nl = static_cast<const char*>(std::memchr(text.data() + begin, '\n', text.size() - begin));
    const std::size_t end = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
    visit(text.substr(begin, end - begin));
    if (!nl) return;
    begin = end + 1;
  }
}

// memchr outruns std::count here by about two to one.
std::size_t line_count(std::string_view text) {
  std::size_t count = 0;
  for_each_line(text, [&](std::string_view) { ++count; });
  return count;
}

}  // namespace

std::vector<HashedLine> compute_line_hashes(std::string_view text) {
  std::vector<HashedLine> lines;
  lines.reserve(line_count(text));
  for_each_line(text, [&](std::string_view line) {
    lines.push_back({anchor_letters(line, lines.size() + 1), line});
  });
  return lines;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(line_count(text));
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string line_anchor_hash(std::string_view line, std::uint64_t line_number) {
  const auto letters = anchor_letters(line, line_number);
  return {letters.begin(), letters.end()};
}

std::string format_anchor(std::uint64_t line_number, std::string_view hash) {
  return fmt::format("{}#{}", line_number, hash);
}

std::string AnchorError::display() const {
  switch (kind) {
    case Kind::malformed:
      return fmt::format("malformed anchor \"{}\": expected format <line>#<hash>", anchor);
    case Kind::bad_line_number:
      return fmt::format("bad line number in anchor \"{}\"", anchor);
    case Kind::invalid_hash:
      return fmt::format("invalid hash format in anchor \"{}\": expected 4 chars from {}", anchor,
                         kAnchorAlphabet);
  }
  return {};
}

std::expected<ParsedAnchor, AnchorError> parse_anchor(std::string_view text) {
  const auto fail = [&](AnchorError::Kind kind) {
    return std::unexpected(AnchorError{kind, std::string(text)});
  };
  const auto sharp = text.find('#');
  if (sharp == std::string_view::npos) return fail(AnchorError::Kind::malformed);
  const auto line = parse_line_number(text.substr(0, sharp));
  if (!line || *line == 0) return fail(AnchorError::Kind::bad_line_number);
  const auto hash = text.substr(sharp + 1);
  if (hash.size() != 4 || hash.find_first_not_of(kAnchorAlphabet) != std::string_view::npos) {
    return fail(AnchorError::Kind::invalid_hash);
  }
  return ParsedAnchor{std::string(hash), *line};
}

}  // namespace ow::hashline
