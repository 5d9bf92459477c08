// A JSON5 1.0 reader written to the grammar (the npm `json5` package is the differential
// oracle of its tests). Numbers are classified like JSON numbers; Infinity and NaN read as null.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <utf8proc.h>

#include "base/utf8.hpp"
#include "config/document/readers.hpp"

namespace ow::config {
namespace {

constexpr int kMaxDepth = 128;
constexpr char32_t kEnd = 0xFFFFFFFF;

struct Json5Abort {
  DocumentReadError error;
};

bool is_letter_category(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL: return true;
    default: return false;
  }
}

bool is_id_start(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_') return true;
  return c >= 0x80 && is_letter_category(c);
}

bool is_id_continue(char32_t c) {
  if (is_id_start(c) || (c >= '0' && c <= '9') || c == 0x200C || c == 0x200D) return true;
  if (c < 0x80) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_PC: return true;
    default: return false;
  }
}

bool is_space(char32_t c) {
  switch (c) {
    case '\t': case '\v': case '\f': case ' ': case '\n': case '\r':
    case 0xA0: case 0xFEFF: case 0x2028: case 0x2029: return true;
    default: return c >= 0x80 && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
  }
}

bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

std::string shown(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  return "\\u{" + std::string(buf, end) + "}";
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  DocumentValue parse_document() {
    skip_space();
    DocumentValue v = parse_value(0);
    skip_space();
    if (peek() != kEnd) invalid_char();
    return v;
  }

 private:
  // The code point at the cursor (the text is valid UTF-8), or kEnd.
  char32_t peek(std::size_t* length = nullptr) const {
    if (i_ >= s_.size()) return kEnd;
    auto b = static_cast<unsigned char>(s_[i_]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s_[i_ + k]) & 0x3F);
    if (length) *length = n;
    return c;
  }
  char32_t advance() {
    std::size_t n = 0;
    char32_t c = peek(&n);
    if (c == kEnd) return c;
    i_ += n;
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    return c;
  }
  SourcePos here() const { return {line_, column_}; }

  [[noreturn]] void invalid_char() {
    char32_t c = peek();
    if (c == kEnd) invalid_end();
    throw Json5Abort{{"invalid character `" + shown(c) + "`", here()}};
  }
  [[noreturn]] void invalid_end() { throw Json5Abort{{"invalid end of input", here()}}; }
  void expect(char32_t c) {
    if (peek() != c) invalid_char();
    advance();
  }

  void skip_space() {
    for (;;) {
      char32_t c = peek();
      if (c == kEnd) return;
      if (is_space(c)) {
        advance();
        continue;
      }
      if (c != '/') return;
      advance();
      char32_t kind = peek();
      if (kind == '/') {
        while (peek() != kEnd && !is_line_terminator(peek())) advance();
      } else if (kind == '*') {
        advance();
        for (;;) {
          char32_t x = advance();
          if (x == kEnd) invalid_end();
          if (x == '*' && peek() == '/') {
            advance();
            break;
          }
        }
      } else {
        invalid_char();
      }
    }
  }

  DocumentValue parse_value(int depth) {
    SourcePos at = here();
    DocumentValue v;
    switch (char32_t c = peek()) {
      case kEnd: invalid_end();
      case '{': v = parse_object(depth + 1); break;
      case '[': v = parse_array(depth + 1); break;
      case '"':
      case '\'': v = DocumentValue::string(parse_string()); break;
      case 'n': literal("null"); break;
      case 't': literal("true"); v = DocumentValue::boolean(true); break;
      case 'f': literal("false"); v = DocumentValue::boolean(false); break;
      default:
        if (c == '-' || c == '+' || c == '.' || c == 'I' || c == 'N' || is_digit(c)) {
          v = parse_number();
          break;
        }
        invalid_char();
    }
    v.set_pos(at);
    return v;
  }

  void literal(std::string_view word) {
    for (char w : word) {
      if (peek() != static_cast<char32_t>(w)) invalid_char();
      advance();
    }
  }

  DocumentValue parse_object(int depth) {
    if (depth > kMaxDepth) throw Json5Abort{{"recursion limit exceeded", here()}};
    advance();
    std::vector<DocumentMember> members;
    skip_space();
    if (peek() == '}') {
      advance();
      return DocumentValue::object();
    }
    for (;;) {
      SourcePos key_pos = here();
      std::string key;
      char32_t c = peek();
      if (c == '"' || c == '\'') {
        key = parse_string();
      } else if (c == '\\' || is_id_start(c)) {
        key = parse_identifier();
      } else {
        invalid_char();
      }
      skip_space();
      expect(':');
      skip_space();
      DocumentValue value = parse_value(depth);
      members.push_back(DocumentMember{std::move(key), std::move(value), key_pos});
      skip_space();
      if (peek() == ',') {
        advance();
        skip_space();
        if (peek() == '}') break;
        continue;
      }
      if (peek() == '}') break;
      invalid_char();
    }
    advance();
    return DocumentValue::object(std::move(members));
  }

  DocumentValue parse_array(int depth) {
    if (depth > kMaxDepth) throw Json5Abort{{"recursion limit exceeded", here()}};
    advance();
    std::vector<DocumentValue> items;
    skip_space();
    if (peek() == ']') {
      advance();
      return DocumentValue::array();
    }
    for (;;) {
      items.push_back(parse_value(depth));
      skip_space();
      if (peek() == ',') {
        advance();
        skip_space();
        if (peek() == ']') break;
        continue;
      }
      if (peek() == ']') break;
      invalid_char();
    }
    advance();
    return DocumentValue::array(std::move(items));
  }

  // \uXXXX after the backslash and the u; a surrogate pair written as two escapes is joined.
  char32_t unicode_escape() {
    char32_t unit = hex_digits(4);
    if (unit >= 0xD800 && unit <= 0xDBFF && peek() == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == 'u') {
      SourcePos at = here();
      advance();
      advance();
      char32_t low = hex_digits(4);
      if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      throw Json5Abort{{"invalid unicode code point", at}};
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) throw Json5Abort{{"invalid unicode code point", here()}};
    return unit;
  }

  char32_t hex_digits(int count) {
    char32_t v = 0;
    for (int k = 0; k < count; ++k) {
      int h = hex_value(peek());
      if (h < 0) invalid_char();
      advance();
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  }

  std::string parse_string() {
    char32_t quote = advance();
    std::string out;
    for (;;) {
      char32_t c = peek();
      if (c == kEnd) invalid_end();
      if (c == quote) {
        advance();
        return out;
      }
      if (c == '\n' || c == '\r') invalid_char();
      if (c != '\\') {
        base::append_utf8(out, advance());
        continue;
      }
      advance();
      char32_t e = peek();
      switch (e) {
        case kEnd: invalid_end();
        case 'b': advance(); out += '\b'; break;
        case 'f': advance(); out += '\f'; break;
        case 'n': advance(); out += '\n'; break;
        case 'r': advance(); out += '\r'; break;
        case 't': advance(); out += '\t'; break;
        case 'v': advance(); out += '\v'; break;
        case '0':
          advance();
          if (is_digit(peek())) invalid_char();
          out += '\0';
          break;
        case 'x': advance(); base::append_utf8(out, hex_digits(2)); break;
        case 'u': advance(); base::append_utf8(out, unicode_escape()); break;
        case '\r':
          advance();
          if (peek() == '\n') advance();
          break;
        case '\n':
        case 0x2028:
        case 0x2029: advance(); break;
        default:
          if (e >= '1' && e <= '9') invalid_char();
          base::append_utf8(out, advance());
      }
    }
  }

  std::string parse_identifier() {
    std::string out;
    bool first = true;
    for (;;) {
      char32_t c = peek();
      if (c == '\\') {
        SourcePos at = here();
        advance();
        if (peek() != 'u') invalid_char();
        advance();
        char32_t u = unicode_escape();
        if (!(first ? is_id_start(u) : is_id_continue(u)))
          throw Json5Abort{{"invalid identifier character", at}};
        base::append_utf8(out, u);
      } else if (first ? is_id_start(c) : is_id_continue(c)) {
        base::append_utf8(out, advance());
      } else {
        return out;
      }
      first = false;
    }
  }

  DocumentValue parse_number() {
    bool negative = false;
    if (peek() == '-' || peek() == '+') negative = advance() == '-';
    if (peek() == 'I') {
      literal("Infinity");
      return {};
    }
    if (peek() == 'N') {
      literal("NaN");
      return {};
    }
    std::string digits;
    bool is_float = false;
    if (peek() == '0') {
      advance();
      if (peek() == 'x' || peek() == 'X') {
        advance();
        if (hex_value(peek()) < 0) invalid_char();
        while (hex_value(peek()) >= 0) digits += static_cast<char>(advance());
        return integer(digits, 16, negative);
      }
      digits = "0";
    } else if (is_digit(peek())) {
      while (is_digit(peek())) digits += static_cast<char>(advance());
    } else if (peek() == '.') {
      advance();
      if (!is_digit(peek())) invalid_char();
      digits = "0.";
      is_float = true;
      while (is_digit(peek())) digits += static_cast<char>(advance());
    } else {
      invalid_char();
    }
    if (!is_float && peek() == '.') {
      advance();
      digits += '.';
      is_float = true;
      while (is_digit(peek())) digits += static_cast<char>(advance());
    }
    if (peek() == 'e' || peek() == 'E') {
      advance();
      digits += 'e';
      is_float = true;
      if (peek() == '-' || peek() == '+') digits += static_cast<char>(advance());
      if (!is_digit(peek())) invalid_char();
      while (is_digit(peek())) digits += static_cast<char>(advance());
    }
    if (!is_float) return integer(digits, 10, negative);
    return real(digits, negative);
  }

  static DocumentValue real(const std::string& digits, bool negative) {
    double v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (negative) v = -v;
    if (!std::isfinite(v)) return {};
    return DocumentValue::from_f64(v);
  }

  // Like JSON numbers: u64 when it fits, negative i64 when it fits, -0 and the rest as floats.
  static DocumentValue integer(const std::string& digits, int base, bool negative) {
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (!negative) return DocumentValue::from_u64(magnitude);
      if (magnitude == 0) return DocumentValue::from_f64(-0.0);
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return DocumentValue::from_i64(static_cast<std::int64_t>(0 - magnitude));
    }
    if (base == 10) return real(digits, negative);
    double v = 0;
    for (char c : digits) v = v * 16 + hex_value(static_cast<unsigned char>(c));
    if (!std::isfinite(v)) return {};
    return DocumentValue::from_f64(negative ? -v : v);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

}  // namespace

DocumentResult parse_json5(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::unexpected(DocumentReadError{"text is not valid UTF-8", {}});
  try {
    return Parser(text).parse_document();
  } catch (const Json5Abort& a) {
    return std::unexpected(a.error);
  }
}

}  // namespace ow::config
