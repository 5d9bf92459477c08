#include "daemon/templating/jinja/lexer.hpp"

#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/templating/jinja/text.hpp"

namespace ow::daemon::jinja {

namespace {

// Longest first, as Jinja matches them.
constexpr std::array<std::string_view, 27> kOperators = {
    "//", "**", "==", "!=", ">=", "<=", "+", "-", "/", "*", "%", "~", "[", "]", "(", ")", "{", "}",
    ">", "<", "=", ".", ":", "|", ",", ";", ""};

std::string normalize_source(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\r') {
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      out.push_back('\n');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string source) : src_(std::move(source)) {}

  std::expected<std::vector<Token>, Error> run() {
    while (pos_ < src_.size()) {
      OW_TRY(root_step());
    }
    Token eof;
    eof.kind = Token::Kind::Eof;
    eof.line = last_line_;
    tokens_.push_back(std::move(eof));
    return std::move(tokens_);
  }

 private:
  enum class TagKind { Variable, Block, Comment };

  // Moves to `to`, counting line breaks on the way.
  void advance(std::size_t to) {
    for (; pos_ < to; ++pos_) {
      if (src_[pos_] == '\n') ++line_;
    }
  }

  void emit(Token::Kind kind, std::string text, std::uint32_t line, std::int64_t integer = 0) {
    tokens_.push_back(Token{kind, std::move(text), integer, line});
    last_line_ = line;
  }

  bool at(std::size_t p, std::string_view s) const { return src_.compare(p, s.size(), s) == 0; }

  std::size_t skip_space(std::size_t p) const {
    while (p < src_.size()) {
      std::size_t next = p;
      char32_t c = core::next_code_point(src_, next);
      if (!is_python_space(c)) break;
      p = next;
    }
    return p;
  }

  // "{%" sign? \s* raw \s* ("-%}" \s* | "%}"); the end of the match, or none.
  std::optional<std::size_t> match_raw_begin(std::size_t p) const {
    std::size_t q = p + 2;
    if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) ++q;
    q = skip_space(q);
    if (!at(q, "raw")) return std::nullopt;
    q = skip_space(q + 3);
    if (at(q, "-%}")) return skip_space(q + 3);
    if (at(q, "%}")) return q + 2;
    return std::nullopt;
  }

  std::expected<void, Error> root_step() {
    std::size_t p = pos_;
    while (true) {
      p = src_.find('{', p);
      if (p == std::string::npos || p + 1 >= src_.size()) {
        p = std::string::npos;
        break;
      }
      char next = src_[p + 1];
      if (next == '{' || next == '%' || next == '#') break;
      ++p;
    }
    if (p == std::string::npos) {
      emit_data(src_.substr(pos_), false);
      advance(src_.size());
      return {};
    }
    const char opener = src_[p + 1];
    const char sign = p + 2 < src_.size() ? src_[p + 2] : '\0';
    const bool strip_before = sign == '-';
    std::optional<std::size_t> raw_end = opener == '%' ? match_raw_begin(p) : std::nullopt;
    emit_data(src_.substr(pos_, p - pos_), strip_before);
    advance(p);
    if (raw_end) return raw_block(*raw_end);
    std::size_t after_open = p + 2 + ((sign == '-' || sign == '+') ? 1 : 0);
    if (opener == '#') return comment(after_open);
    const TagKind kind = opener == '{' ? TagKind::Variable : TagKind::Block;
    emit(kind == TagKind::Variable ? Token::Kind::VariableBegin : Token::Kind::BlockBegin, "", line_);
    advance(after_open);
    return tag(kind);
  }

  void emit_data(std::string_view data, bool strip_right) {
    if (strip_right) data = python_rstrip(data);
    if (!data.empty()) emit(Token::Kind::Data, std::string(data), line_);
  }

  std::expected<void, Error> comment(std::size_t from) {
    for (std::size_t q = from; q < src_.size(); ++q) {
      if (at(q, "+#}")) {
        advance(q + 3);
        return {};
      }
      if (at(q, "-#}")) {
        advance(skip_space(q + 3));
        return {};
      }
      if (at(q, "#}")) {
        advance(q + 2);
        return {};
      }
    }
    return std::unexpected(Error{"Missing end of comment tag", line_});
  }

  std::expected<void, Error> raw_block(std::size_t content_start) {
    const std::uint32_t begin_line = line_;
    for (std::size_t q = content_start; q + 1 < src_.size(); ++q) {
      if (!at(q, "{%")) continue;
      std::size_t r = q + 2;
      const char sign = r < src_.size() ? src_[r] : '\0';
      if (sign == '-' || sign == '+') ++r;
      r = skip_space(r);
      if (!at(r, "endraw")) continue;
      r = skip_space(r + 6);
      std::size_t end = 0;
      if (at(r, "+%}")) {
        end = r + 3;
      } else if (at(r, "-%}")) {
        end = skip_space(r + 3);
      } else if (at(r, "%}")) {
        end = r + 2;
      } else {
        continue;
      }
      advance(content_start);
      emit_data(std::string_view(src_).substr(content_start, q - content_start), sign == '-');
      advance(end);
      return {};
    }
    return std::unexpected(Error{"Missing end of raw directive", begin_line});
  }

  std::expected<void, Error> tag(TagKind kind) {
    std::vector<char> balancing;
    while (pos_ < src_.size()) {
      if (balancing.empty()) {
        if (kind == TagKind::Variable) {
          if (at(pos_, "-}}")) return close(Token::Kind::VariableEnd, skip_space(pos_ + 3));
          if (at(pos_, "}}")) return close(Token::Kind::VariableEnd, pos_ + 2);
        } else {
          if (at(pos_, "+%}")) return close(Token::Kind::BlockEnd, pos_ + 3);
          if (at(pos_, "-%}")) return close(Token::Kind::BlockEnd, skip_space(pos_ + 3));
          if (at(pos_, "%}")) return close(Token::Kind::BlockEnd, pos_ + 2);
        }
      }
      std::size_t spaced = skip_space(pos_);
      if (spaced != pos_) {
        advance(spaced);
        continue;
      }
      if (auto end = match_float(pos_)) {
        emit(Token::Kind::Float, src_.substr(pos_, *end - pos_), line_);
        advance(*end);
        continue;
      }
      auto integer = OW_TRY(match_integer(pos_));
      if (integer) {
        continue;
      }
      if (is_name_start(src_[pos_])) {
        std::size_t end = pos_ + 1;
        while (end < src_.size() && is_name_char(src_[end])) ++end;
        emit(Token::Kind::Name, src_.substr(pos_, end - pos_), line_);
        advance(end);
        continue;
      }
      if (src_[pos_] == '"' || src_[pos_] == '\'') {
        auto ok = OW_TRY(string_literal());
        if (ok) continue;
      }
      auto op = match_operator();
      if (!op) {
        std::size_t next = pos_;
        char32_t c = core::next_code_point(src_, next);
        std::string shown;
        base::append_utf8(shown, c);
        return std::unexpected(Error{fmt::format("unexpected char '{}' at {}", shown, pos_), line_});
      }
      if (*op == "(" || *op == "[" || *op == "{") {
        balancing.push_back(*op == "(" ? ')' : *op == "[" ? ']' : '}');
      } else if (*op == ")" || *op == "]" || *op == "}") {
        if (balancing.empty()) return std::unexpected(Error{fmt::format("unexpected '{}'", *op), line_});
        char expected = balancing.back();
        balancing.pop_back();
        if (expected != (*op)[0]) {
          return std::unexpected(Error{fmt::format("unexpected '{}', expected '{}'", *op, expected), line_});
        }
      }
      emit(Token::Kind::Operator, std::string(*op), line_);
      advance(pos_ + op->size());
    }
    return {};   // the parser reports the missing end
  }

  std::expected<void, Error> close(Token::Kind kind, std::size_t end) {
    emit(kind, "", line_);
    advance(end);
    return {};
  }

  // Digits with single underscores between them.
  std::size_t digits(std::size_t p) const {
    std::size_t q = p;
    if (q >= src_.size() || !is_digit(src_[q])) return p;
    while (q < src_.size()) {
      if (is_digit(src_[q])) {
        ++q;
      } else if (src_[q] == '_' && q + 1 < src_.size() && is_digit(src_[q + 1])) {
        q += 2;
      } else {
        break;
      }
    }
    return q;
  }

  std::optional<std::size_t> match_float(std::size_t p) const {
    if (p > 0 && src_[p - 1] == '.') return std::nullopt;
    std::size_t q = digits(p);
    if (q == p) return std::nullopt;
    std::size_t fraction_end = q;
    if (q < src_.size() && src_[q] == '.') {
      std::size_t f = digits(q + 1);
      if (f != q + 1) fraction_end = f;
    }
    if (fraction_end < src_.size() && base::ascii_lowercase(src_[fraction_end]) == 'e') {
      std::size_t e = fraction_end + 1;
      if (e < src_.size() && (src_[e] == '+' || src_[e] == '-')) ++e;
      std::size_t x = digits(e);
      if (x != e) return x;
    }
    if (fraction_end != q) return fraction_end;
    return std::nullopt;
  }

  // Emits an integer token when one starts here; true when it did.
  std::expected<bool, Error> match_integer(std::size_t p) {
    const char c = src_[p];
    if (!is_digit(c)) return false;
    int base = 10;
    std::size_t q = p;
    std::string digits_text;
    auto take = [&](auto is_ok) {
      // (_?[class])+
      std::size_t r = q;
      while (r < src_.size()) {
        if (is_ok(src_[r])) {
          digits_text.push_back(src_[r]);
          ++r;
        } else if (src_[r] == '_' && r + 1 < src_.size() && is_ok(src_[r + 1])) {
          digits_text.push_back(src_[r + 1]);
          r += 2;
        } else {
          break;
        }
      }
      return r;
    };
    const char prefix = p + 1 < src_.size() ? base::ascii_lowercase(src_[p + 1]) : '\0';
    if (c == '0' && (prefix == 'b' || prefix == 'o' || prefix == 'x')) {
      base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
      q = p + 2;
      std::size_t end = take([base](char d) { return hex_value(d) >= 0 && hex_value(d) < base; });
      if (end != q) return finish_integer(end, digits_text, base);
    }
    q = p;
    digits_text.clear();
    if (c == '0') {
      std::size_t end = take([](char d) { return d == '0'; });
      return finish_integer(end, digits_text, 10);
    }
    std::size_t end = take([](char d) { return is_digit(d); });
    return finish_integer(end, digits_text, 10);
  }

  std::expected<bool, Error> finish_integer(std::size_t end, const std::string& digits_text, int base) {
    std::uint64_t value = 0;
    for (char d : digits_text) {
      auto digit = static_cast<std::uint64_t>(hex_value(d));
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / static_cast<std::uint64_t>(base)) {
        return std::unexpected(Error{"integer literal is too large", line_});
      }
      value = value * static_cast<std::uint64_t>(base) + digit;
    }
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(Error{"integer literal is too large", line_});
    }
    emit(Token::Kind::Integer, src_.substr(pos_, end - pos_), line_, static_cast<std::int64_t>(value));
    advance(end);
    return true;
  }

  // A quoted string with Python's escapes; false when the quote is never closed.
  std::expected<bool, Error> string_literal() {
    const char quote = src_[pos_];
    std::size_t q = pos_ + 1;
    while (q < src_.size() && src_[q] != quote) {
      q += src_[q] == '\\' ? 2 : 1;
    }
    if (q >= src_.size()) return false;
    auto decoded = OW_TRY(decode_escapes(std::string_view(src_).substr(pos_ + 1, q - pos_ - 1)));
    emit(Token::Kind::String, std::move(decoded), line_);
    advance(q + 1);
    return true;
  }

  std::expected<std::string, Error> decode_escapes(std::string_view body) const {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\\' || i + 1 >= body.size()) {
        out.push_back(body[i]);
        continue;
      }
      const char e = body[++i];
      switch (e) {
        case '\n': break;   // a line continuation
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case 'x':
        case 'u':
        case 'U': {
          const std::size_t width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          std::uint32_t code = 0;
          for (std::size_t k = 0; k < width; ++k) {
            int h = i + 1 + k < body.size() ? hex_value(body[i + 1 + k]) : -1;
            if (h < 0) return std::unexpected(Error{fmt::format("truncated \\{} escape", e), line_});
            code = code * 16 + static_cast<std::uint32_t>(h);
          }
          if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return std::unexpected(Error{"illegal Unicode character in string escape", line_});
          }
          base::append_utf8(out, static_cast<char32_t>(code));
          i += width;
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            std::uint32_t code = static_cast<std::uint32_t>(e - '0');
            for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k) {
              code = code * 8 + static_cast<std::uint32_t>(body[++i] - '0');
            }
            base::append_utf8(out, static_cast<char32_t>(code));
          } else if (e == 'N') {
            return std::unexpected(Error{"named Unicode escapes are not supported", line_});
          } else {
            out.push_back('\\');
            out.push_back(e);
          }
      }
    }
    return out;
  }

  std::optional<std::string_view> match_operator() const {
    for (std::string_view op : kOperators) {
      if (!op.empty() && at(pos_, op)) return op;
    }
    return std::nullopt;
  }

  std::string src_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t last_line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

std::expected<std::vector<Token>, Error> tokenize(std::string_view source) {
  return Lexer(normalize_source(source)).run();
}

}  // namespace ow::daemon::jinja
