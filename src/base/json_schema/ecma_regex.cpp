#include "base/json_schema/ecma_regex.hpp"
#include "base/try.hpp"

#include <re2/re2.h>

#include <cstdint>

namespace ow::json_schema {
namespace {

// ECMA-262 WhiteSpace and LineTerminator code points, for "\s".
constexpr std::string_view kSpaceRanges =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint32_t hex_value(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

// Long general-category names that ECMA accepts and RE2 knows only by their short form.
constexpr std::pair<std::string_view, std::string_view> kCategoryNames[] = {
    {"Letter", "L"}, {"Cased_Letter", "L"}, {"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"},
    {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"}, {"Number", "N"},
    {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Letter_Number", "Nl"}, {"Other_Number", "No"},
    {"Punctuation", "P"}, {"punct", "P"}, {"Connector_Punctuation", "Pc"}, {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"}, {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"}, {"Symbol", "S"}, {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"}, {"Other_Symbol", "So"}, {"Separator", "Z"},
    {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"}, {"Other", "C"},
    {"Control", "Cc"}, {"cntrl", "Cc"}, {"Format", "Cf"}, {"Surrogate", "Cs"}, {"Private_Use", "Co"},
    {"Unassigned", "Cn"}};

// The RE2 name of an ECMA property escape body ("Letter", "gc=Lu", "Script=Greek").
std::string property_name(std::string_view body) {
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    auto key = body.substr(0, eq);
    body = body.substr(eq + 1);
    if (key != "gc" && key != "General_Category") return std::string(body);  // Script / sc / scx
  }
  for (auto [name, short_name] : kCategoryNames)
    if (name == body) return std::string(short_name);
  return std::string(body);
}

std::string code_point_escape(std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", cp);
  return buf;
}

}  // namespace

std::expected<std::string, std::string> translate_ecma_regex(std::string_view p) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::unexpected(std::string("pattern ends with a lone backslash"));
      char e = p[++i];
      switch (e) {
        case 's':
          out += in_class ? std::string(kSpaceRanges) : "[" + std::string(kSpaceRanges) + "]";
          break;
        case 'S':
          if (in_class) return std::unexpected(std::string("\\S inside a character class is not supported"));
          out += "[^" + std::string(kSpaceRanges) + "]";
          break;
        case 'u': {
          if (i + 1 < p.size() && p[i + 1] == '{') {
            auto close = p.find('}', i + 2);
            if (close == std::string_view::npos) return std::unexpected(std::string("unterminated \\u{...} escape"));
            auto digits = p.substr(i + 2, close - i - 2);
            if (digits.empty() || digits.size() > 6) return std::unexpected(std::string("invalid \\u{...} escape"));
            for (char d : digits)
              if (!is_hex(d)) return std::unexpected(std::string("invalid \\u{...} escape"));
            out += code_point_escape(hex_value(digits));
            i = close;
            break;
          }
          if (i + 4 >= p.size()) return std::unexpected(std::string("incomplete \\u escape"));
          auto digits = p.substr(i + 1, 4);
          for (char d : digits)
            if (!is_hex(d)) return std::unexpected(std::string("invalid \\u escape"));
          std::uint32_t cp = hex_value(digits);
          i += 4;
          // A surrogate pair written as two escapes is one code point.
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < p.size() && p.substr(i + 1, 2) == "\\u") {
            auto low_digits = p.substr(i + 3, 4);
            bool ok = low_digits.size() == 4;
            for (char d : low_digits) ok = ok && is_hex(d);
            std::uint32_t low = ok ? hex_value(low_digits) : 0;
            if (ok && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return std::unexpected(std::string("lone surrogate escapes are not supported"));
          out += code_point_escape(cp);
          break;
        }
        case 'c': {
          if (i + 1 < p.size() && ((p[i + 1] >= 'a' && p[i + 1] <= 'z') || (p[i + 1] >= 'A' && p[i + 1] <= 'Z'))) {
            out += code_point_escape(static_cast<std::uint32_t>(p[i + 1]) % 32);
            ++i;
          } else {
            out += "\\\\c";
          }
          break;
        }
        case 'p':
        case 'P': {
          if (i + 1 < p.size() && p[i + 1] == '{') {
            auto close = p.find('}', i + 2);
            if (close == std::string_view::npos) return std::unexpected(std::string("unterminated \\p{...} escape"));
            out += '\\';
            out += e;
            out += "{" + property_name(p.substr(i + 2, close - i - 2)) + "}";
            i = close;
          } else {
            out += '\\';
            out += e;
          }
          break;
        }
        case '0':
          if (i + 1 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '9')
            return std::unexpected(std::string("octal escapes are not supported"));
          out += "\\x00";
          break;
        case 'k':
          return std::unexpected(std::string("back-references are not supported"));
        case '/':
          out += '/';
          break;
        default:
          if (e >= '1' && e <= '9') return std::unexpected(std::string("back-references are not supported"));
          out += '\\';
          out += e;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      if (c == '[') out += '\\';  // a literal '[' inside a class in ECMA
      out += c;
      continue;
    }
    switch (c) {
      case '[':
        if (p.substr(i, 3) == "[^]") {
          out += "[\\x{0}-\\x{10FFFF}]";
          i += 2;
          break;
        }
        if (p.substr(i, 2) == "[]") {
          out += "[^\\x{0}-\\x{10FFFF}]";
          i += 1;
          break;
        }
        in_class = true;
        out += c;
        if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
        // A ']' right after the opening is a literal in RE2 but closes an empty class in
        // ECMA; the two empty forms are handled above.
        break;
      case '.':
        out += "[^\\n\\r\\x{2028}\\x{2029}]";
        break;
      case '(':
        if (p.substr(i, 3) == "(?=" || p.substr(i, 3) == "(?!" || p.substr(i, 4) == "(?<=" ||
            p.substr(i, 4) == "(?<!")
          return std::unexpected(std::string("lookaround assertions are not supported"));
        if (p.substr(i, 3) == "(?<") {
          out += "(?P<";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  if (in_class) return std::unexpected(std::string("missing closing ]"));
  return out;
}

std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_ecma_regex(std::string_view pattern) {
  auto translated = OW_TRY(translate_ecma_regex(pattern));
  RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_shared<const re2::RE2>(translated, options);
  if (!regex->ok()) return std::unexpected(regex->error());
  return regex;
}

bool regex_search(const re2::RE2& regex, std::string_view text) {
  return RE2::PartialMatch(text, regex);
}

}  // namespace ow::json_schema
