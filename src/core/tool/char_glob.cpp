#include "base/try.hpp"
#include "core/tool/char_glob.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace ow::core {
namespace {

// Decodes UTF-8; an invalid byte reads as U+FFFD so no input is refused here.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)))
      ok = false;
    if (!ok) {
      out.push_back(0xfffd);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// A literal character as regex text: ASCII punctuation backslash-escaped, control characters
// and every byte of a non-ASCII character as `\xNN`.
std::string escaped_literal(char32_t c) {
  std::string bytes;
  base::append_utf8(bytes, c);
  std::string out;
  for (unsigned char b : bytes) {
    if (b >= 0x80 || b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
               b == ' ' || b == '_') {
      out += static_cast<char>(b);
    } else {
      out += '\\';
      out += static_cast<char>(b);
    }
  }
  return out;
}

struct Token;
using Tokens = std::vector<Token>;

struct Token {
  enum class Kind {
    Literal,
    Any,
    ZeroOrMore,
    RecursivePrefix,
    RecursiveSuffix,
    RecursiveZeroOrMore,
    Class,
    Alternates,
  };
  Kind kind = Kind::Literal;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::vector<Tokens> alternates;
};

class Parser {
 public:
  explicit Parser(std::string_view glob) : glob_(glob), chars_(decode_utf8(glob)) {
    branches_.emplace_back();
  }

  std::expected<Tokens, GlobError> parse() {
    while (auto c = bump()) {
      std::expected<void, GlobError> r;
      switch (*c) {
        case '?': r = push({.kind = Token::Kind::Any}); break;
        case '*': r = parse_star(); break;
        case '[': r = parse_class(); break;
        case '{': push_alternate(); break;
        case '}': r = pop_alternate(); break;
        case ',': r = parse_comma(); break;
        case '\\': r = parse_backslash(); break;
        default: r = push(literal(*c)); break;
      }
      if (!r) return std::unexpected(r.error());
    }
    if (!alternates_stack_.empty()) return std::unexpected(error(GlobErrorKind::UnclosedAlternates));
    return std::move(branches_.back());
  }

 private:
  static Token literal(char32_t c) { return {.kind = Token::Kind::Literal, .ch = c}; }
  static bool is_separator(char32_t c) { return c == '/'; }

  GlobError error(GlobErrorKind kind) const { return GlobError{.glob = std::string(glob_), .kind = kind}; }

  std::optional<char32_t> bump() {
    prev_ = cur_;
    if (pos_ >= chars_.size()) {
      cur_ = std::nullopt;
    } else {
      cur_ = chars_[pos_++];
    }
    return cur_;
  }
  std::optional<char32_t> peek() const {
    if (pos_ >= chars_.size()) return std::nullopt;
    return chars_[pos_];
  }

  std::expected<void, GlobError> push(Token tok) {
    if (branches_.empty()) return std::unexpected(error(GlobErrorKind::UnopenedAlternates));
    branches_.back().push_back(std::move(tok));
    return {};
  }

  void push_alternate() {
    alternates_stack_.push_back(branches_.size());
    branches_.emplace_back();
  }

  std::expected<void, GlobError> pop_alternate() {
    if (alternates_stack_.empty()) return std::unexpected(error(GlobErrorKind::UnopenedAlternates));
    std::size_t start = alternates_stack_.back();
    alternates_stack_.pop_back();
    Token alts{.kind = Token::Kind::Alternates};
    for (std::size_t i = start; i < branches_.size(); ++i) alts.alternates.push_back(std::move(branches_[i]));
    branches_.resize(start);
    return push(std::move(alts));
  }

  std::expected<void, GlobError> parse_comma() {
    if (alternates_stack_.empty()) return push(literal(','));
    branches_.emplace_back();
    return {};
  }

  std::expected<void, GlobError> parse_backslash() {
    auto c = bump();
    if (!c) return std::unexpected(error(GlobErrorKind::DanglingEscape));
    return push(literal(*c));
  }

  std::expected<void, GlobError> push_two_stars() {
    auto r = push({.kind = Token::Kind::ZeroOrMore});
    if (!r) return r;
    return push({.kind = Token::Kind::ZeroOrMore});
  }

  // `**` is recursive only as a whole path component; elsewhere it is two single stars.
  std::expected<void, GlobError> parse_star() {
    auto prev = prev_;
    if (peek() != std::optional<char32_t>('*')) return push({.kind = Token::Kind::ZeroOrMore});
    bump();
    if (branches_.back().empty()) {
      if (peek() && !is_separator(*peek())) return push_two_stars();
      bump();  // the separator, if any
      return push({.kind = Token::Kind::RecursivePrefix});
    }
    if (!(prev && is_separator(*prev))) {
      if (branches_.size() <= 1 || (prev != std::optional<char32_t>(',') && prev != std::optional<char32_t>('{')))
        return push_two_stars();
    }
    bool is_suffix = false;
    auto next = peek();
    if (!next) {
      is_suffix = true;
    } else if ((*next == ',' || *next == '}') && branches_.size() >= 2) {
      is_suffix = true;
    } else if (is_separator(*next)) {
      bump();
      is_suffix = false;
    } else {
      return push_two_stars();
    }
    Token last = std::move(branches_.back().back());
    branches_.back().pop_back();
    if (last.kind == Token::Kind::RecursivePrefix || last.kind == Token::Kind::RecursiveSuffix)
      return push(std::move(last));
    return push({.kind = is_suffix ? Token::Kind::RecursiveSuffix : Token::Kind::RecursiveZeroOrMore});
  }

  std::expected<void, GlobError> parse_class() {
    Token cls{.kind = Token::Kind::Class};
    auto& ranges = cls.ranges;
    if (peek() == std::optional<char32_t>('!') || peek() == std::optional<char32_t>('^')) {
      bump();
      cls.negated = true;
    }
    auto extend_last = [&](char32_t c) -> std::expected<void, GlobError> {
      auto& r = ranges.back();
      r.second = c;
      if (r.second < r.first) {
        GlobError e = error(GlobErrorKind::InvalidRange);
        e.range_start = r.first;
        e.range_end = r.second;
        return std::unexpected(e);
      }
      return {};
    };
    bool first = true;
    bool in_range = false;
    while (true) {
      auto c = bump();
      if (!c) return std::unexpected(error(GlobErrorKind::UnclosedClass));
      if (*c == ']') {
        if (!first) break;
        ranges.emplace_back(']', ']');
      } else if (*c == '-') {
        if (first) {
          ranges.emplace_back('-', '-');
        } else if (in_range) {
          auto r = extend_last('-');
          if (!r) return r;
          in_range = false;
        } else {
          in_range = true;
        }
      } else {
        if (in_range) {
          auto r = extend_last(*c);
          if (!r) return r;
        } else {
          ranges.emplace_back(*c, *c);
        }
        in_range = false;
      }
      first = false;
    }
    if (in_range) ranges.emplace_back('-', '-');
    return push(std::move(cls));
  }

  std::string_view glob_;
  std::vector<char32_t> chars_;
  std::size_t pos_ = 0;
  std::optional<char32_t> prev_;
  std::optional<char32_t> cur_;
  std::vector<Tokens> branches_;
  std::vector<std::size_t> alternates_stack_;
};

void tokens_to_regex(const Tokens& tokens, bool literal_separator, std::string& re) {
  for (const Token& tok : tokens) {
    switch (tok.kind) {
      case Token::Kind::Literal: re += escaped_literal(tok.ch); break;
      case Token::Kind::Any: re += literal_separator ? "[^/]" : "."; break;
      case Token::Kind::ZeroOrMore: re += literal_separator ? "[^/]*" : ".*"; break;
      case Token::Kind::RecursivePrefix: re += "(?:/?|.*/)"; break;
      case Token::Kind::RecursiveSuffix: re += "/.*"; break;
      case Token::Kind::RecursiveZeroOrMore: re += "(?:/|/.*/)"; break;
      case Token::Kind::Class:
        re += '[';
        if (tok.negated) re += '^';
        for (auto [lo, hi] : tok.ranges) {
          re += escaped_literal(lo);
          if (lo != hi) {
            re += '-';
            re += escaped_literal(hi);
          }
        }
        re += ']';
        break;
      case Token::Kind::Alternates: {
        std::vector<std::string> parts;
        for (const Tokens& alt : tok.alternates) {
          std::string part;
          tokens_to_regex(alt, literal_separator, part);
          if (!part.empty()) parts.push_back(std::move(part));
        }
        // An empty group would be `(?:)` in some engines and an error in others; drop it.
        if (!parts.empty()) {
          re += "(?:";
          for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) re += '|';
            re += parts[i];
          }
          re += ')';
        }
        break;
      }
    }
  }
}

std::shared_ptr<const re2::RE2> compile(const std::string& regex) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(std::int64_t{10} << 20);
  auto re = std::make_shared<const re2::RE2>(regex, options);
  if (!re->ok()) return nullptr;
  return re;
}

// One whole UTF-8 encoded character, optionally excluding "/". A line feed counts as a
// character like any other: `*` crosses line feeds, and a `?` that did not would let a
// multi-line shell command slip past a deny rule.
constexpr std::string_view kOneCharAny =
    "(?:[\\x00-\\x7f]|[\\xc2-\\xdf][\\x80-\\xbf]|\\xe0[\\xa0-\\xbf][\\x80-\\xbf]|"
    "[\\xe1-\\xec\\xee\\xef][\\x80-\\xbf][\\x80-\\xbf]|\\xed[\\x80-\\x9f][\\x80-\\xbf]|"
    "\\xf0[\\x90-\\xbf][\\x80-\\xbf][\\x80-\\xbf]|[\\xf1-\\xf3][\\x80-\\xbf][\\x80-\\xbf][\\x80-\\xbf]|"
    "\\xf4[\\x80-\\x8f][\\x80-\\xbf][\\x80-\\xbf])";
constexpr std::string_view kOneCharNotSlash =
    "(?:[\\x00-\\x2e\\x30-\\x7f]|[\\xc2-\\xdf][\\x80-\\xbf]|\\xe0[\\xa0-\\xbf][\\x80-\\xbf]|"
    "[\\xe1-\\xec\\xee\\xef][\\x80-\\xbf][\\x80-\\xbf]|\\xed[\\x80-\\x9f][\\x80-\\xbf]|"
    "\\xf0[\\x90-\\xbf][\\x80-\\xbf][\\x80-\\xbf]|[\\xf1-\\xf3][\\x80-\\xbf][\\x80-\\xbf][\\x80-\\xbf]|"
    "\\xf4[\\x80-\\x8f][\\x80-\\xbf][\\x80-\\xbf])";

// Byte offsets of the `?` characters that are wildcards: not escaped, not inside a class.
std::vector<std::size_t> wildcard_question_marks(std::string_view pattern) {
  std::vector<std::size_t> offsets;
  std::size_t i = 0;
  bool in_class = false;
  bool class_start = false;  // the next character is the first member of the class
  auto char_len = [&](std::size_t at) -> std::size_t {
    auto b = static_cast<unsigned char>(pattern[at]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    return std::min(len, pattern.size() - at);
  };
  while (i < pattern.size()) {
    char c = pattern[i];
    std::size_t len = char_len(i);
    if (!in_class) {
      if (c == '\\') {
        i += len;
        if (i < pattern.size()) i += char_len(i);
        continue;
      }
      if (c == '?') {
        offsets.push_back(i);
      } else if (c == '[') {
        in_class = true;
        class_start = true;
        i += len;
        if (i < pattern.size() && (pattern[i] == '^' || pattern[i] == '!')) ++i;
        continue;
      }
    } else {
      if (c == ']' && !class_start) in_class = false;
      class_start = false;
    }
    i += len;
  }
  return offsets;
}

}  // namespace

std::string GlobError::display() const {
  std::string reason;
  switch (kind) {
    case GlobErrorKind::InvalidRecursive: reason = "invalid use of **; must be one path component"; break;
    case GlobErrorKind::UnclosedClass: reason = "unclosed character class; missing ']'"; break;
    case GlobErrorKind::InvalidRange: {
      std::string a, b;
      base::append_utf8(a, range_start);
      base::append_utf8(b, range_end);
      reason = fmt::format("invalid range; '{}' > '{}'", a, b);
      break;
    }
    case GlobErrorKind::UnopenedAlternates:
      reason = "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
      break;
    case GlobErrorKind::UnclosedAlternates:
      reason = "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
      break;
    case GlobErrorKind::DanglingEscape: reason = "dangling '\\'"; break;
    case GlobErrorKind::Regex: reason = regex_message; break;
  }
  return fmt::format("error parsing glob '{}': {}", glob, reason);
}

std::expected<std::string, GlobError> glob_to_regex(std::string_view pattern, bool literal_separator) {
  Parser parser(pattern);
  auto tokens = OW_TRY(parser.parse());
  std::string re = "^";
  if (tokens.size() == 1 && tokens.front().kind == Token::Kind::RecursivePrefix) {
    re += ".*";
  } else {
    tokens_to_regex(tokens, literal_separator, re);
  }
  re += '$';
  return re;
}

std::expected<CharGlobMatcher, GlobError> CharGlobMatcher::make(std::string_view pattern,
                                                                bool literal_separator) {
  auto plain = [&]() -> std::expected<CharGlobMatcher, GlobError> {
    auto re = OW_TRY(glob_to_regex(pattern, literal_separator));
    // The plain matcher lets `.` cross line feeds, as a glob's `*` matches any character.
    auto compiled = compile("(?s)" + re);
    if (!compiled) {
      return std::unexpected(GlobError{.glob = std::string(pattern),
                                       .kind = GlobErrorKind::Regex,
                                       .regex_message = "compiled regular expression is too large"});
    }
    return CharGlobMatcher(std::move(compiled), false);
  };

  auto offsets = wildcard_question_marks(pattern);
  if (offsets.empty()) return plain();

  std::optional<char32_t> sentinel;
  auto chars = decode_utf8(pattern);
  for (char32_t candidate : {char32_t{0x10ffff}, char32_t{0x10fffe}, char32_t{0xffff}, char32_t{0xfffe}}) {
    if (std::find(chars.begin(), chars.end(), candidate) == chars.end()) {
      sentinel = candidate;
      break;
    }
  }
  if (!sentinel) return plain();

  std::string sentinel_text;
  base::append_utf8(sentinel_text, *sentinel);
  std::string replaced;
  std::size_t next = 0;
  for (std::size_t off : offsets) {
    replaced.append(pattern.substr(next, off - next));
    replaced += sentinel_text;
    next = off + 1;
  }
  replaced.append(pattern.substr(next));

  auto re = glob_to_regex(replaced, literal_separator);
  if (!re) return plain();
  std::string escape;
  for (unsigned char b : sentinel_text) escape += fmt::format("\\x{:02x}", b);

  std::size_t count = 0;
  for (std::size_t at = re->find(escape); at != std::string::npos; at = re->find(escape, at + escape.size()))
    ++count;
  if (count != offsets.size()) return plain();

  std::string_view one_char = literal_separator ? kOneCharNotSlash : kOneCharAny;
  std::string rewritten;
  std::size_t from = 0;
  for (std::size_t at = re->find(escape); at != std::string::npos; at = re->find(escape, from)) {
    rewritten.append(*re, from, at - from);
    rewritten += one_char;
    from = at + escape.size();
  }
  rewritten.append(*re, from);
  // Same line-feed rule as the plain matcher, so adding a `?` never narrows what `*` matches.
  auto compiled = compile("(?s)" + rewritten);
  if (!compiled) return plain();
  return CharGlobMatcher(std::move(compiled), true);
}

bool CharGlobMatcher::is_match(std::string_view text) const {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *regex_);
}

}  // namespace ow::core
