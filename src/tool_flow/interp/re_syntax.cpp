#include "tool_flow/interp/re_syntax.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/utf8.hpp"

namespace ow::tool_flow::interp::re_syntax {

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) base::append_utf8(out, c);  // a surrogate as its three bytes, as str holds it
  return out;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    if (i + n > s.size() || (b >= 0x80 && b < 0xc0)) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out += c;
    i += n;
  }
  return out;
}

std::string error_text(const SyntaxError& error, std::u32string_view pattern) {
  if (!error.position) return error.message;
  std::size_t pos = *error.position;
  std::string text = fmt::format("{} at position {}", error.message, pos);
  if (pattern.find(U'\n') == std::u32string_view::npos) return text;
  std::size_t end = std::min(pos, pattern.size());
  std::size_t line = std::count(pattern.begin(), pattern.begin() + end, U'\n') + 1;
  std::size_t last = pattern.substr(0, end).rfind(U'\n');
  std::size_t column = last == std::u32string_view::npos ? pos + 1 : pos - last;
  return fmt::format("{} (line {}, column {})", text, line, column);
}

namespace {

constexpr std::uint64_t kMaxRepeat = 4294967295u;  // CPython's MAXREPEAT
constexpr int kMaxNesting = static_cast<int>(kMaxParentheses);
// Python's Unicode \s also takes the four information separators, which PCRE2's does not.
constexpr std::string_view kMoreSpace = "\\x{1c}-\\x{1f}";

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_octal(char32_t c) { return c >= '0' && c <= '7'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// str.isidentifier(), close enough for group names: a letter or "_", then letters, digits,
// marks and connectors.
bool is_identifier(std::u32string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c == '_' || is_ascii_letter(c)) continue;
    if (c < 0x80) {
      if (i > 0 && is_digit(c)) continue;
      return false;
    }
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    bool start = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
                 cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_NL;
    bool rest = cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ND ||
                cat == UTF8PROC_CATEGORY_PC;
    if (!start && !(i > 0 && rest)) return false;
  }
  return true;
}

std::string narrow(std::u32string_view s) { return encode_utf8(s); }

// Python's repr of a str, for names inside messages ('x').
std::string quoted(std::u32string_view s) {
  std::string body = narrow(s);
  bool single = body.find('\'') == std::string::npos || body.find('"') != std::string::npos;
  char q = single ? '\'' : '"';
  std::string out(1, q);
  for (char c : body) {
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  return out + q;
}

struct Width {
  std::uint64_t lo = 0, hi = 0;
  void add(Width w) {
    lo = std::min(lo + w.lo, kMaxRepeat);
    hi = std::min(hi + w.hi, kMaxRepeat);
  }
};

struct Failure {
  SyntaxError error;
};

// A syntax error ends the whole translation, so it is thrown from where it is found to the two
// entry points below, which turn it into a value; nothing is thrown out of this file.
// CPython's tokenizer: a backslash and the character after it are one token.
class Tokenizer {
 public:
  explicit Tokenizer(std::u32string_view s) : s_(s) { advance(); }

  std::u32string_view next() const { return next_; }
  bool at_end() const { return !has_next_; }
  bool next_is(char32_t c) const { return has_next_ && next_.size() == 1 && next_[0] == c; }
  // The position of the next token: everything before it has been read.
  std::size_t tell() const { return has_next_ ? index_ - next_.size() : index_; }

  std::optional<std::u32string_view> get() {
    if (!has_next_) return std::nullopt;
    std::u32string_view token = next_;
    advance();
    return token;
  }
  bool match(char32_t c) {
    if (!next_is(c)) return false;
    advance();
    return true;
  }
  void seek(std::size_t position) {
    index_ = position;
    advance();
  }
  // Up to `n` single characters for which `pred` holds.
  template <class Pred>
  std::u32string get_while(std::size_t n, Pred pred) {
    std::u32string out;
    while (out.size() < n && has_next_ && next_.size() == 1 && pred(next_[0])) {
      out += next_[0];
      advance();
    }
    return out;
  }

  [[noreturn]] void fail(std::string message, std::size_t offset = 0) const {
    throw Failure{{SyntaxError::Kind::pattern, std::move(message), tell() - offset}};
  }

  // The characters up to `terminator`, which is consumed.
  std::u32string get_until(char32_t terminator, std::string_view name) {
    std::u32string result;
    while (true) {
      if (!has_next_) {
        if (result.empty()) fail(fmt::format("missing {}", name));
        fail(fmt::format("missing {}, unterminated name", narrow(std::u32string(1, terminator))), result.size());
      }
      std::u32string_view c = next_;
      advance();
      if (c.size() == 1 && c[0] == terminator) {
        if (result.empty()) fail(fmt::format("missing {}", name), 1);
        break;
      }
      result += c;
    }
    return result;
  }

 private:
  void advance() {
    if (index_ >= s_.size()) {
      has_next_ = false;
      next_ = {};
      return;
    }
    std::size_t start = index_;
    if (s_[index_] == '\\') {
      if (index_ + 1 >= s_.size())
        throw Failure{{SyntaxError::Kind::pattern, "bad escape (end of pattern)", s_.size() - 1}};
      index_ += 2;
    } else {
      index_ += 1;
    }
    has_next_ = true;
    next_ = s_.substr(start, index_ - start);
  }

  std::u32string_view s_;
  std::size_t index_ = 0;
  std::u32string_view next_;
  bool has_next_ = false;
};

// A literal code point as one PCRE2 atom.
std::string literal(char32_t c) {
  if (c < 0x80 && (is_digit(c) || is_ascii_letter(c) || c == '_')) return std::string(1, static_cast<char>(c));
  return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c));
}

bool is_category_letter(char32_t c) { return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W'; }

std::optional<char32_t> simple_escape(char32_t c) {
  switch (c) {
    case 'a':
      return 7;
    case 'b':
      return 8;
    case 'f':
      return 12;
    case 'n':
      return 10;
    case 'r':
      return 13;
    case 't':
      return 9;
    case 'v':
      return 11;
    case '\\':
      return '\\';
    default:
      return std::nullopt;
  }
}

// An item of a sequence: its PCRE2 text and what a following quantifier may make of it.
struct Item {
  enum class Kind : std::uint8_t { atom, at, repeat, group };
  Kind kind = Kind::atom;
  std::string text;
  Width width{1, 1};
};

class Translator {
 public:
  Translator(std::u32string_view pattern, std::int64_t flags) : source_(pattern), flags_(flags) {}

  Translation run() {
    Width w;
    std::string body = parse_sub(flags_ & kVerbose, 0, w);
    if (!source_.at_end()) source_.fail("unbalanced parenthesis");
    for (const auto& [group, position] : forward_refs_)
      if (group >= group_count_)
        throw Failure{{SyntaxError::Kind::pattern, fmt::format("invalid group reference {}", group), position}};
    std::int64_t flags = flags_;
    if (flags & kLocale) throw Failure{{SyntaxError::Kind::value, "cannot use LOCALE flag with a str pattern", {}}};
    if (!(flags & kAscii))
      flags |= kUnicode;
    else if (flags & kUnicode)
      throw Failure{{SyntaxError::Kind::value, "ASCII and UNICODE flags are incompatible", {}}};
    Translation out;
    out.pcre = std::move(body);
    out.flags = flags;
    out.groups = group_count_ - 1;
    for (const auto& [name, group] : names_) out.names.emplace_back(narrow(name), group);
    std::sort(out.names.begin(), out.names.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
  }

 private:
  std::string parse_sub(bool verbose, int nested, Width& width) {
    if (nested > 2 * kMaxNesting)  // two levels of nesting per parenthesis
      throw Failure{{SyntaxError::Kind::pattern, "parentheses are too deeply nested", source_.tell()}};
    std::string out;
    bool first_branch = true;
    while (true) {
      Width w;
      std::string branch = parse(verbose, nested + 1, nested == 0 && first_branch, w);
      if (first_branch) {
        width = w;
      } else {
        width.lo = std::min(width.lo, w.lo);
        width.hi = std::max(width.hi, w.hi);
      }
      out += branch;
      first_branch = false;
      if (!source_.match('|')) break;
      out += '|';
      if (nested == 0) verbose = flags_ & kVerbose;
    }
    return out;
  }

  // One branch: items up to "|", ")" or the end.
  std::string parse(bool verbose, int nested, bool first, Width& width) {
    std::vector<Item> items;
    while (true) {
      if (source_.at_end() || source_.next_is('|') || source_.next_is(')')) break;
      std::u32string token(*source_.get());
      char32_t c = token[0];
      if (verbose && token.size() == 1) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
        if (c == '#') {
          while (true) {
            auto t = source_.get();
            if (!t || (t->size() == 1 && (*t)[0] == '\n')) break;
          }
          continue;
        }
      }
      if (token.size() == 2) {
        items.push_back(escape(token));
      } else if (c == '[') {
        items.push_back(character_set());
      } else if (c == '*' || c == '+' || c == '?' || c == '{') {
        repeat(c, items);
      } else if (c == '.') {
        items.push_back({Item::Kind::atom, ".", {1, 1}});
      } else if (c == '(') {
        if (auto item = group(verbose, nested, first, items.empty())) items.push_back(std::move(*item));
        if (global_flags_applied_) {
          verbose = flags_ & kVerbose;
          global_flags_applied_ = false;
        }
      } else if (c == '^') {
        items.push_back({Item::Kind::at, "^", {0, 0}});
      } else if (c == '$') {
        items.push_back({Item::Kind::at, "$", {0, 0}});
      } else {
        items.push_back({Item::Kind::atom, literal_here(c), {1, 1}});
      }
    }
    std::string out;
    for (const auto& item : items) {
      out += item.text;
      width.add(item.width);
    }
    return out;
  }

  // Under ASCII, IGNORECASE folds only ASCII letters; PCRE2 folds every letter it knows.
  std::string literal_here(char32_t c) const {
    if (c >= 0x80 && (flags_ & kAscii)) return "(?-i:" + literal(c) + ")";
    return literal(c);
  }

  void repeat(char32_t c, std::vector<Item>& items) {
    std::size_t here = source_.tell();
    std::uint64_t min = 0, max = kMaxRepeat;
    std::string quantifier(1, static_cast<char>(c));
    if (c == '?') {
      max = 1;
    } else if (c == '+') {
      min = 1;
    } else if (c == '{') {
      if (source_.next_is('}')) {
        items.push_back({Item::Kind::atom, literal('{'), {1, 1}});
        return;
      }
      std::u32string lo = source_.get_while(SIZE_MAX, is_digit), hi;
      bool comma = source_.match(',');
      if (comma)
        hi = source_.get_while(SIZE_MAX, is_digit);
      else
        hi = lo;
      if (!source_.match('}')) {
        items.push_back({Item::Kind::atom, literal('{'), {1, 1}});
        source_.seek(here);
        return;
      }
      auto number = [&](const std::u32string& digits) {
        if (digits.size() > 10) throw Failure{{SyntaxError::Kind::overflow, "the repetition number is too large", {}}};
        std::uint64_t n = std::stoull(narrow(digits));
        if (n >= kMaxRepeat) throw Failure{{SyntaxError::Kind::overflow, "the repetition number is too large", {}}};
        return n;
      };
      if (!lo.empty()) min = number(lo);
      if (!hi.empty()) {
        max = number(hi);
        if (max < min) source_.fail("min repeat greater than max repeat", source_.tell() - here);
      }
      quantifier = !comma       ? fmt::format("{{{}}}", min)
                   : hi.empty() ? fmt::format("{{{},}}", min)
                                : fmt::format("{{{},{}}}", min, max);
    }
    const std::size_t back = source_.tell() - here + 1;
    if (items.empty() || items.back().kind == Item::Kind::at) source_.fail("nothing to repeat", back);
    if (items.back().kind == Item::Kind::repeat) source_.fail("multiple repeat", back);
    if (source_.match('?'))
      quantifier += '?';
    else if (source_.match('+'))
      quantifier += '+';
    Item& item = items.back();
    item.text += quantifier;
    item.kind = Item::Kind::repeat;
    item.width.lo = std::min(item.width.lo * min, kMaxRepeat);
    item.width.hi = item.width.hi == 0 ? 0 : max >= kMaxRepeat ? kMaxRepeat : std::min(item.width.hi * max, kMaxRepeat);
  }

  // \x, \u, \U (and the refused \N): the code point, read on from the source; none for any
  // other escape.
  std::optional<char32_t> numeric_escape(std::u32string& escape) {
    char32_t c = escape[1];
    auto hex = [&](std::size_t digits) {
      escape += source_.get_while(digits, is_hex);
      if (escape.size() != digits + 2) source_.fail(fmt::format("incomplete escape {}", narrow(escape)), escape.size());
      std::uint64_t v = std::stoull(narrow(escape.substr(2)), nullptr, 16);
      if (v > 0x10ffff) source_.fail(fmt::format("bad escape {}", narrow(escape)), escape.size());
      return static_cast<char32_t>(v);
    };
    if (c == 'x') return hex(2);
    if (c == 'u') return hex(4);
    if (c == 'U') return hex(8);
    if (c == 'N') {
      source_.fail("named Unicode escapes (\\N{...}) are not supported in tool flows", escape.size());
    }
    return std::nullopt;
  }

  Item escape(std::u32string escape) {
    char32_t c = escape[1];
    switch (c) {
      case 'A':
        return {Item::Kind::at, "\\A", {0, 0}};
      case 'Z':
        return {Item::Kind::at, "\\z", {0, 0}};
      case 'b':
        return {Item::Kind::at, "\\b", {0, 0}};
      case 'B':
        return {Item::Kind::at, "\\B", {0, 0}};
      default:
        break;
    }
    if (c == 's' && !(flags_ & kAscii)) return {Item::Kind::atom, "[\\s" + std::string(kMoreSpace) + "]", {1, 1}};
    if (c == 'S' && !(flags_ & kAscii)) return {Item::Kind::atom, "[^\\s" + std::string(kMoreSpace) + "]", {1, 1}};
    if (is_category_letter(c)) return {Item::Kind::atom, "\\" + narrow(escape.substr(1)), {1, 1}};
    if (auto simple = simple_escape(c)) return {Item::Kind::atom, literal(*simple), {1, 1}};
    if (auto v = numeric_escape(escape)) return {Item::Kind::atom, literal_here(*v), {1, 1}};
    if (c == '0') {
      if (!source_.at_end() && source_.next().size() == 1 && is_octal(source_.next()[0])) {
        escape += *source_.get();
        if (!source_.at_end() && source_.next().size() == 1 && is_octal(source_.next()[0])) escape += *source_.get();
      }
      return {
          Item::Kind::atom, literal(static_cast<char32_t>(std::stoul(narrow(escape.substr(1)), nullptr, 8))), {1, 1}};
    }
    if (is_digit(c)) {
      if (!source_.at_end() && source_.next().size() == 1 && is_digit(source_.next()[0])) {
        escape += *source_.get();
        if (is_octal(escape[1]) && is_octal(escape[2]) && !source_.at_end() && source_.next().size() == 1 &&
            is_octal(source_.next()[0])) {
          escape += *source_.get();
          unsigned long v = std::stoul(narrow(escape.substr(1)), nullptr, 8);
          if (v > 0377)
            source_.fail(fmt::format("octal escape value {} outside of range 0-0o377", narrow(escape)), escape.size());
          return {Item::Kind::atom, literal(static_cast<char32_t>(v)), {1, 1}};
        }
      }
      std::size_t group = std::stoul(narrow(escape.substr(1)));
      if (group < group_count_) {
        if (!closed(group)) source_.fail("cannot refer to an open group", escape.size());
        check_lookbehind_group(group);
        return {Item::Kind::atom, fmt::format("\\g{{{}}}", group), widths_[group]};
      }
      source_.fail(fmt::format("invalid group reference {}", group), escape.size() - 1);
    }
    if (is_ascii_letter(c)) source_.fail(fmt::format("bad escape {}", narrow(escape)), escape.size());
    return {Item::Kind::atom, literal_here(c), {1, 1}};
  }

  // Inside a set: a literal code point, or a class escape's PCRE2 text.
  struct SetMember {
    std::optional<char32_t> code;
    std::string text;
  };

  SetMember class_escape(std::u32string escape) {
    char32_t c = escape[1];
    if (auto simple = simple_escape(c)) return {*simple, {}};
    if (c == 's' && !(flags_ & kAscii)) return {std::nullopt, "\\s" + std::string(kMoreSpace)};
    if (is_category_letter(c)) return {std::nullopt, "\\" + narrow(escape.substr(1))};
    if (auto v = numeric_escape(escape)) return {*v, {}};
    if (is_octal(c)) {
      escape += source_.get_while(2, is_octal);
      unsigned long v = std::stoul(narrow(escape.substr(1)), nullptr, 8);
      if (v > 0377)
        source_.fail(fmt::format("octal escape value {} outside of range 0-0o377", narrow(escape)), escape.size());
      return {static_cast<char32_t>(v), {}};
    }
    if (is_digit(c) || is_ascii_letter(c)) source_.fail(fmt::format("bad escape {}", narrow(escape)), escape.size());
    return {c, {}};
  }

  Item character_set() {
    std::size_t here = source_.tell() - 1;
    bool negate = source_.match('^');
    std::string body;
    bool empty = true;
    while (true) {
      auto token = source_.get();
      if (!token) source_.fail("unterminated character set", source_.tell() - here);
      std::u32string this_token(*token);
      if (this_token == U"]" && !empty) break;
      SetMember first = this_token.size() == 2 ? class_escape(this_token) : SetMember{this_token[0], {}};
      if (source_.match('-')) {
        auto that = source_.get();
        if (!that) source_.fail("unterminated character set", source_.tell() - here);
        std::u32string that_token(*that);
        if (that_token == U"]") {
          body += first.code ? literal_in_set(*first.code) : first.text;
          body += literal_in_set('-');
          break;
        }
        SetMember second = that_token.size() == 2 ? class_escape(that_token) : SetMember{that_token[0], {}};
        auto bad_range = [&] {
          source_.fail(fmt::format("bad character range {}-{}", narrow(this_token), narrow(that_token)),
                       this_token.size() + 1 + that_token.size());
        };
        if (!first.code || !second.code || *second.code < *first.code) bad_range();
        body += literal_in_set(*first.code) + "-" + literal_in_set(*second.code);
      } else {
        body += first.code ? literal_in_set(*first.code) : first.text;
      }
      empty = false;
    }
    return {Item::Kind::atom, std::string(negate ? "[^" : "[") + body + "]", {1, 1}};
  }

  static std::string literal_in_set(char32_t c) { return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c)); }

  bool closed(std::size_t group) const { return group < widths_.size() && closed_[group]; }

  void check_lookbehind_group(std::size_t group) {
    if (!lookbehind_groups_) return;
    if (!closed(group)) source_.fail("cannot refer to an open group");
    if (group >= *lookbehind_groups_) source_.fail("cannot refer to group defined in the same lookbehind subpattern");
  }

  std::size_t open_group(const std::optional<std::u32string>& name) {
    std::size_t id = group_count_++;
    widths_.push_back({});
    closed_.push_back(false);
    if (name) {
      auto it = names_.find(*name);
      if (it != names_.end())
        source_.fail(
            fmt::format("redefinition of group name {} as group {}; was group {}", quoted(*name), id, it->second),
            name->size() + 1);
      names_[*name] = id;
    }
    return id;
  }

  char32_t next_char() {
    auto c = source_.get();
    if (!c) source_.fail("unexpected end of pattern");
    return (*c)[0];
  }

  // After "(": a group, an assertion, a conditional, or nothing for a comment or global flags.
  std::optional<Item> group(bool verbose, int nested, bool first, bool at_start) {
    std::size_t start = source_.tell() - 1;
    bool capture = true, atomic = false;
    std::optional<std::u32string> name;
    std::string prefix = "(";
    std::int64_t add = 0, del = 0;
    if (source_.match('?')) {
      auto token = source_.get();
      if (!token) source_.fail("unexpected end of pattern");
      std::u32string ch(*token);
      char32_t c = ch.size() == 1 ? ch[0] : 0;
      if (c == 'P') {
        if (source_.match('<')) {
          name = source_.get_until('>', "group name");
          if (!is_identifier(*name))
            source_.fail(fmt::format("bad character in group name {}", quoted(*name)), name->size() + 1);
        } else if (source_.match('=')) {
          std::u32string ref = source_.get_until(')', "group name");
          if (!is_identifier(ref))
            source_.fail(fmt::format("bad character in group name {}", quoted(ref)), ref.size() + 1);
          auto it = names_.find(ref);
          if (it == names_.end()) source_.fail(fmt::format("unknown group name {}", quoted(ref)), ref.size() + 1);
          if (!closed(it->second)) source_.fail("cannot refer to an open group", ref.size() + 1);
          check_lookbehind_group(it->second);
          return Item{Item::Kind::atom, fmt::format("\\g{{{}}}", it->second), widths_[it->second]};
        } else {
          auto next = source_.get();
          if (!next) source_.fail("unexpected end of pattern");
          source_.fail("unknown extension ?P" + narrow(*next), next->size() + 2);
        }
      } else if (c == ':') {
        capture = false;
        prefix = "(?:";
      } else if (c == '#') {
        while (true) {
          if (source_.at_end()) source_.fail("missing ), unterminated comment", source_.tell() - start);
          if (*source_.get() == U")") break;
        }
        return std::nullopt;
      } else if (c == '=' || c == '!' || c == '<') {
        bool behind = false;
        char32_t kind = c;
        if (c == '<') {
          auto next = source_.get();
          if (!next) source_.fail("unexpected end of pattern");
          if (*next != U"=" && *next != U"!") source_.fail("unknown extension ?<" + narrow(*next), next->size() + 2);
          kind = (*next)[0];
          behind = true;
        }
        std::optional<std::size_t> saved = lookbehind_groups_;
        if (behind && !lookbehind_groups_) lookbehind_groups_ = group_count_;
        Width w;
        std::string body = parse_sub(verbose, nested + 1, w);
        if (behind && !saved) lookbehind_groups_ = std::nullopt;
        if (!source_.match(')')) source_.fail("missing ), unterminated subpattern", source_.tell() - start);
        if (behind && w.lo != w.hi)
          throw Failure{{SyntaxError::Kind::pattern, "look-behind requires fixed-width pattern", {}}};
        std::string open = behind ? (kind == '=' ? "(?<=" : "(?<!") : (kind == '=' ? "(?=" : "(?!");
        return Item{Item::Kind::group, open + body + ")", {0, 0}};
      } else if (c == '(') {
        return conditional(verbose, nested, start);
      } else if (c == '>') {
        capture = false;
        atomic = true;
        prefix = "(?>";
      } else if (c != 0 && (is_flag(c) || c == '-')) {
        auto scoped = parse_flags(c);
        if (!scoped) {
          if (!first || !at_start)
            source_.fail("global flags not at the start of the expression", source_.tell() - start);
          return std::nullopt;
        }
        std::tie(add, del) = *scoped;
        capture = false;
        prefix = "(?" + flag_letters(add);
        if (del & (kIgnoreCase | kMultiline | kDotAll)) prefix += "-" + flag_letters(del);
        prefix += ":";
      } else {
        source_.fail("unknown extension ?" + narrow(ch), ch.size() + 1);
      }
    }
    std::optional<std::size_t> id;
    if (capture) id = open_group(name);
    (void)atomic;
    bool sub_verbose = (verbose || (add & kVerbose)) && !(del & kVerbose);
    Width w;
    std::string body = parse_sub(sub_verbose, nested + 1, w);
    if (!source_.match(')')) source_.fail("missing ), unterminated subpattern", source_.tell() - start);
    if (id) {
      widths_[*id] = w;
      closed_[*id] = true;
    }
    return Item{Item::Kind::group, prefix + body + ")", w};
  }

  Item conditional(bool verbose, int nested, std::size_t start) {
    std::u32string condition = source_.get_until(')', "group name");
    std::size_t group = 0;
    if (is_identifier(condition)) {
      auto it = names_.find(condition);
      if (it == names_.end())
        source_.fail(fmt::format("unknown group name {}", quoted(condition)), condition.size() + 1);
      group = it->second;
    } else {
      bool digits = !condition.empty() && std::all_of(condition.begin(), condition.end(), is_digit);
      if (!digits) source_.fail(fmt::format("bad character in group name {}", quoted(condition)), condition.size() + 1);
      if (condition.size() > 10) source_.fail("invalid group reference " + narrow(condition), condition.size() + 1);
      group = std::stoull(narrow(condition));
      if (group == 0) source_.fail("bad group number", condition.size() + 1);
      forward_refs_.emplace(group, source_.tell() - condition.size() - 1);
    }
    check_lookbehind_group(group);
    Width yes, no;
    std::string text = fmt::format("(?({})", group) + parse(verbose, nested + 1, false, yes);
    bool has_no = source_.match('|');
    if (has_no) {
      text += "|" + parse(verbose, nested + 1, false, no);
      if (source_.next_is('|')) source_.fail("conditional backref with more than two branches");
    }
    if (!source_.match(')')) source_.fail("missing ), unterminated subpattern", source_.tell() - start);
    Width w{has_no ? std::min(yes.lo, no.lo) : 0, has_no ? std::max(yes.hi, no.hi) : yes.hi};
    return {Item::Kind::group, text + ")", w};
  }

  static bool is_flag(char32_t c) {
    return c == 'i' || c == 'L' || c == 'm' || c == 's' || c == 'x' || c == 'a' || c == 't' || c == 'u';
  }
  static std::int64_t flag_value(char32_t c) {
    switch (c) {
      case 'i':
        return kIgnoreCase;
      case 'L':
        return kLocale;
      case 'm':
        return kMultiline;
      case 's':
        return kDotAll;
      case 'x':
        return kVerbose;
      case 'a':
        return kAscii;
      case 't':
        return kTemplate;
      default:
        return kUnicode;
    }
  }
  // The letters PCRE2 takes in a scoped group; verbose is applied here and ASCII/UNICODE have no
  // scoped form in PCRE2, so a scoped (?a:...) keeps the pattern's own mode.
  static std::string flag_letters(std::int64_t flags) {
    std::string out;
    if (flags & kIgnoreCase) out += 'i';
    if (flags & kMultiline) out += 'm';
    if (flags & kDotAll) out += 's';
    return out;
  }

  // None for global flags "(?imsx)" (applied to the whole pattern), else the scoped add and
  // delete sets of "(?i-s:".
  std::optional<std::pair<std::int64_t, std::int64_t>> parse_flags(char32_t c) {
    constexpr std::int64_t kTypeFlags = kAscii | kLocale | kUnicode;
    std::int64_t add = 0, del = 0;
    auto single = [&]() -> std::optional<char32_t> {
      auto token = source_.get();
      if (!token) return std::nullopt;
      return token->size() == 1 ? (*token)[0] : char32_t{0xffffffff};
    };
    auto is_alpha = [](char32_t ch) {
      if (ch == 0xffffffff) return false;
      if (ch < 0x80) return is_ascii_letter(ch);
      auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(ch));
      return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
    };
    std::optional<char32_t> ch = c;
    if (c != '-') {
      while (true) {
        std::int64_t flag = flag_value(*ch);
        if (*ch == 'L') source_.fail("bad inline flags: cannot use 'L' flag with a str pattern");
        add |= flag;
        if ((flag & kTypeFlags) && (add & kTypeFlags) != flag)
          source_.fail("bad inline flags: flags 'a', 'u' and 'L' are incompatible");
        ch = single();
        if (!ch) source_.fail("missing -, : or )");
        if (*ch == ')' || *ch == '-' || *ch == ':') break;
        if (!is_flag(*ch)) source_.fail(is_alpha(*ch) ? "unknown flag" : "missing -, : or )", 1);
      }
    }
    if (*ch == ')') {
      flags_ |= add;
      global_flags_applied_ = true;
      return std::nullopt;
    }
    if (*ch == '-') {
      ch = single();
      if (!ch) source_.fail("missing flag");
      if (!is_flag(*ch)) source_.fail(is_alpha(*ch) ? "unknown flag" : "missing flag", 1);
      while (true) {
        std::int64_t flag = flag_value(*ch);
        if (flag & kTypeFlags) source_.fail("bad inline flags: cannot turn off flags 'a', 'u' and 'L'");
        del |= flag;
        ch = single();
        if (!ch) source_.fail("missing :");
        if (*ch == ':') break;
        if (!is_flag(*ch)) source_.fail(is_alpha(*ch) ? "unknown flag" : "missing :", 1);
      }
    }
    if (add & del) source_.fail("bad inline flags: flag turned on and off", 1);
    return std::pair{add, del};
  }

  Tokenizer source_;
  std::int64_t flags_;
  std::size_t group_count_ = 1;
  std::vector<Width> widths_{Width{}};
  std::vector<bool> closed_{false};
  std::map<std::u32string, std::size_t> names_;
  std::map<std::size_t, std::size_t> forward_refs_;  // conditional group -> its position
  std::optional<std::size_t> lookbehind_groups_;
  bool global_flags_applied_ = false;
};

}  // namespace

std::expected<Translation, SyntaxError> translate(std::u32string_view pattern, std::int64_t flags) {
  try {
    Translator translator(pattern, flags);
    return translator.run();
  } catch (const Failure& failure) {
    return std::unexpected(failure.error);
  }
}

std::expected<std::vector<TemplatePiece>, SyntaxError> parse_template(
    std::u32string_view repl, std::size_t groups, const std::vector<std::pair<std::string, std::size_t>>& names) {
  try {
    Tokenizer s(repl);
    std::vector<TemplatePiece> out;
    std::u32string literal_text;
    auto add_group = [&](std::size_t index, std::size_t offset) {
      if (index > groups) s.fail(fmt::format("invalid group reference {}", index), offset);
      if (!literal_text.empty()) out.push_back({std::move(literal_text), std::nullopt});
      literal_text.clear();
      out.push_back({{}, index});
    };
    while (auto token = s.get()) {
      std::u32string t(*token);
      if (t.size() == 1) {
        literal_text += t;
        continue;
      }
      char32_t c = t[1];
      if (c == 'g') {
        if (!s.match('<')) s.fail("missing <");
        std::u32string name = s.get_until('>', "group name");
        if (is_identifier(name)) {
          std::string key = narrow(name);
          auto it = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == key; });
          if (it == names.end())
            throw Failure{{SyntaxError::Kind::index, fmt::format("unknown group name {}", quoted(name)), {}}};
          add_group(it->second, name.size() + 1);
        } else {
          bool digits = !name.empty() && std::all_of(name.begin(), name.end(), is_digit);
          if (!digits) s.fail(fmt::format("bad character in group name {}", quoted(name)), name.size() + 1);
          if (name.size() > 10) s.fail("invalid group reference " + narrow(name), name.size() + 1);
          add_group(std::stoull(narrow(name)), name.size() + 1);
        }
      } else if (c == '0') {
        std::u32string digits = s.get_while(2, is_octal);
        literal_text += static_cast<char32_t>(std::stoul(narrow(U"0" + digits), nullptr, 8) & 0xff);
      } else if (is_digit(c)) {
        bool octal = false;
        if (!s.at_end() && s.next().size() == 1 && is_digit(s.next()[0])) {
          t += *s.get();
          if (is_octal(c) && is_octal(t[2]) && !s.at_end() && s.next().size() == 1 && is_octal(s.next()[0])) {
            t += *s.get();
            octal = true;
            unsigned long v = std::stoul(narrow(t.substr(1)), nullptr, 8);
            if (v > 0377) s.fail(fmt::format("octal escape value {} outside of range 0-0o377", narrow(t)), t.size());
            literal_text += static_cast<char32_t>(v);
          }
        }
        if (!octal) add_group(std::stoull(narrow(t.substr(1))), t.size() - 1);
      } else if (auto simple = simple_escape(c)) {
        literal_text += *simple;
      } else {
        if (is_ascii_letter(c)) s.fail(fmt::format("bad escape {}", narrow(t)), t.size());
        literal_text += t;
      }
    }
    if (!literal_text.empty()) out.push_back({std::move(literal_text), std::nullopt});
    return out;
  } catch (const Failure& failure) {
    return std::unexpected(failure.error);
  }
}

}  // namespace ow::tool_flow::interp::re_syntax
