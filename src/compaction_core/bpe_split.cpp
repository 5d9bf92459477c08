#include "compaction_core/bpe_split.hpp"

#include "base/ascii.hpp"

#include <array>
#include <cstdint>

#include <utf8proc.h>

namespace ow::compaction_core {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// What the patterns ask of one code point.
enum : std::uint8_t {
  kLetter = 1,    // \p{L}
  kUpper = 2,     // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
  kLower = 4,     // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
  kNumber = 8,    // \p{N}
  kSpace = 16,    // \s: White_Space
  kNewline = 32,  // \r or \n
  kInvalid = 64,  // a byte outside valid UTF-8: a piece of its own, in no class
};
// [^\s\p{L}\p{N}]: punctuation, symbols, marks, controls and unassigned code points.
constexpr std::uint8_t kNotOther = kSpace | kLetter | kNumber | kInvalid;
// [^\r\n\p{L}\p{N}]: the one character allowed before a word.
constexpr std::uint8_t kNotPrefix = kNewline | kLetter | kNumber | kInvalid;

struct Char {
  std::uint8_t cls;
  std::uint8_t size;
};

constexpr std::array<std::uint8_t, 128> ascii_classes() {
  std::array<std::uint8_t, 128> c{};
  for (int b = 'A'; b <= 'Z'; ++b) c[b] = kLetter | kUpper;
  for (int b = 'a'; b <= 'z'; ++b) c[b] = kLetter | kLower;
  for (int b = '0'; b <= '9'; ++b) c[b] = kNumber;
  for (int b : {'\t', '\v', '\f', ' '}) c[b] = kSpace;
  c['\n'] = c['\r'] = kSpace | kNewline;
  return c;
}
constexpr std::array<std::uint8_t, 128> kAscii = ascii_classes();

bool white_space(std::uint32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::uint8_t class_of(std::uint32_t cp) {
  if (white_space(cp)) return kSpace;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LT: return kLetter | kUpper;
    case UTF8PROC_CATEGORY_LL: return kLetter | kLower;
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return kLetter | kUpper | kLower;
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME: return kUpper | kLower;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return kNumber;
    default: return 0;
  }
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
Char char_at(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {kAscii[b0], 1};
  const std::size_t left = text.size() - at;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && continuation(byte(1))) return {class_of((b0 & 0x1Fu) << 6 | (byte(1) & 0x3Fu)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3 && continuation(byte(1)) && continuation(byte(2))) {
      const std::uint32_t cp = (b0 & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {class_of(cp), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4 && continuation(byte(1)) && continuation(byte(2)) && continuation(byte(3))) {
      const std::uint32_t cp =
          (b0 & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 | (byte(3) & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {class_of(cp), 4};
    }
  }
  return {kInvalid, 1};
}

// The end of the run of characters from `at` that have a bit of `any`.
std::size_t run_of(std::string_view text, std::size_t at, std::uint8_t any) {
  while (at < text.size()) {
    const Char c = char_at(text, at);
    if ((c.cls & any) == 0) break;
    at += c.size;
  }
  return at;
}

// The end of the run of characters from `at` that have no bit of `none`.
std::size_t run_without(std::string_view text, std::size_t at, std::uint8_t none) {
  while (at < text.size()) {
    const Char c = char_at(text, at);
    if ((c.cls & none) != 0) break;
    at += c.size;
  }
  return at;
}

// The length of (?i:'s|'t|'re|'ve|'m|'ll|'d) at `at`, or 0. Case folding also pairs "s" with
// U+017F LATIN SMALL LETTER LONG S.
std::size_t contraction(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '\'') return 0;
  const std::string_view rest = text.substr(at + 1);
  if (rest.starts_with("\xC5\xBF")) return 3;
  if (rest.empty()) return 0;
  const char first = base::ascii_lowercase(rest[0]);
  if (first == 's' || first == 't' || first == 'm' || first == 'd') return 2;
  if (rest.size() >= 2) {
    const char second = base::ascii_lowercase(rest[1]);
    if ((first == 'r' || first == 'v') && second == 'e') return 3;
    if (first == 'l' && second == 'l') return 3;
  }
  return 0;
}

std::size_t digits(std::string_view text, std::size_t at) {
  for (int n = 0; n < 3 && at < text.size(); ++n) {
    const Char c = char_at(text, at);
    if ((c.cls & kNumber) == 0) break;
    at += c.size;
  }
  return at;
}

// ` ?[^\s\p{L}\p{N}]+` followed by a run of `tail` bytes, or kNone.
std::size_t other_run(std::string_view text, std::size_t at, Char c, std::string_view tail) {
  std::size_t from = kNone;
  if ((c.cls & kNotOther) == 0) {
    from = at;
  } else if (text[at] == ' ' && at + 1 < text.size() && (char_at(text, at + 1).cls & kNotOther) == 0) {
    from = at + 1;
  }
  if (from == kNone) return kNone;
  std::size_t end = run_without(text, from, kNotOther);
  while (end < text.size() && tail.find(text[end]) != std::string_view::npos) ++end;
  return end;
}

// `\s*[\r\n]+|\s+(?!\S)|\s+` from a white-space character at `at`: up to the last line break
// of the run; else the run without its last character when something follows it; else the run.
std::size_t space_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  std::size_t last = at;
  std::size_t after_break = kNone;
  while (end < text.size()) {
    const Char c = char_at(text, end);
    if ((c.cls & kSpace) == 0) break;
    if ((c.cls & kNewline) != 0) after_break = end + 1;
    last = end;
    end += c.size;
  }
  if (after_break != kNone) return after_break;
  if (end == text.size() || last == at) return end;
  return last;
}

std::size_t cl100k_piece_end(std::string_view text, std::size_t at) {
  const Char c = char_at(text, at);
  if (c.cls == kInvalid) return at + 1;
  const std::size_t next = at + c.size;
  if (const std::size_t n = contraction(text, at)) return at + n;
  // [^\r\n\p{L}\p{N}]?\p{L}+
  if ((c.cls & kLetter) != 0) return run_of(text, next, kLetter);
  if ((c.cls & kNotPrefix) == 0 && next < text.size() && (char_at(text, next).cls & kLetter) != 0)
    return run_of(text, next, kLetter);
  if ((c.cls & kNumber) != 0) return digits(text, at);
  if (const std::size_t end = other_run(text, at, c, "\r\n"); end != kNone) return end;
  return space_run(text, at);
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ from `from`, or kNone. The upper run
// gives back characters until a lower one can start: all of it when a lower-only letter follows,
// else up to its last character that is both.
std::size_t o200k_upper_star_lower_plus(std::string_view text, std::size_t from) {
  std::size_t end = from;
  std::size_t last_both = kNone;
  while (end < text.size()) {
    const Char c = char_at(text, end);
    if ((c.cls & kUpper) == 0) break;
    if ((c.cls & kLower) != 0) last_both = end;
    end += c.size;
  }
  std::size_t lower = kNone;
  if (end < text.size() && (char_at(text, end).cls & kLower) != 0) {
    lower = end;
  } else if (last_both != kNone) {
    lower = last_both;
  }
  if (lower == kNone) return kNone;
  return run_of(text, lower, kLower);
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* from `from`, or kNone.
std::size_t o200k_upper_plus_lower_star(std::string_view text, std::size_t from) {
  const std::size_t upper = run_of(text, from, kUpper);
  if (upper == from) return kNone;
  return run_of(text, upper, kLower);
}

std::size_t o200k_piece_end(std::string_view text, std::size_t at) {
  const Char c = char_at(text, at);
  if (c.cls == kInvalid) return at + 1;
  // The optional prefix character is tried taken first, then left out.
  const std::size_t taken = (c.cls & kNotPrefix) == 0 && at + c.size < text.size() ? at + c.size : kNone;
  for (auto word : {o200k_upper_star_lower_plus, o200k_upper_plus_lower_star}) {
    for (const std::size_t from : {taken, at}) {
      if (from == kNone) continue;
      if (const std::size_t end = word(text, from); end != kNone) return end + contraction(text, end);
    }
  }
  if ((c.cls & kNumber) != 0) return digits(text, at);
  if (const std::size_t end = other_run(text, at, c, "\r\n/"); end != kNone) return end;
  return space_run(text, at);
}

}  // namespace

std::size_t piece_end(SplitPattern pattern, std::string_view text, std::size_t at) {
  return pattern == SplitPattern::cl100k ? cl100k_piece_end(text, at) : o200k_piece_end(text, at);
}

}  // namespace ow::compaction_core
