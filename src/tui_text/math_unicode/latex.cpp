#include "tui_text/math_unicode/latex.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"

namespace ow::tui_text {

namespace {

// Reading past the end gives this, which matches no character.
constexpr char32_t kEnd = 0xFFFFFFFF;

struct Decoded {
  char32_t c = kEnd;
  std::size_t length = 0;
};

Decoded peek_char(const LatexParser& p) noexcept {
  if (p.pos >= p.text.size()) return {};
  const unsigned char byte = static_cast<unsigned char>(p.text[p.pos]);
  if (byte < 0x80) return {byte, 1};
  const tui::DecodedChar d = tui::decode_char(p.text, p.pos);
  return {d.code_point, d.length};
}

char32_t peek(const LatexParser& p) noexcept { return peek_char(p).c; }

char32_t next(LatexParser& p) noexcept {
  const Decoded d = peek_char(p);
  p.pos += d.length;
  return d.c;
}

std::string encode(char32_t c) {
  std::string out;
  base::append_utf8(out, c);
  return out;
}

bool is_ascii_letter(char32_t c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <std::size_t N>
using CharTable = std::array<std::pair<char32_t, char32_t>, N>;

constexpr CharTable<41> kSuperscripts{{
    {'(', 0x207D}, {')', 0x207E}, {'+', 0x207A}, {'=', 0x207C}, {'-', 0x207B}, {0x2212, 0x207B},
    {'0', 0x2070}, {'1', 0x00B9}, {'2', 0x00B2}, {'3', 0x00B3}, {'4', 0x2074}, {'5', 0x2075},
    {'6', 0x2076}, {'7', 0x2077}, {'8', 0x2078}, {'9', 0x2079}, {'a', 0x1D43}, {'b', 0x1D47},
    {'c', 0x1D9C}, {'d', 0x1D48}, {'e', 0x1D49}, {'f', 0x1DA0}, {'g', 0x1D4D}, {'h', 0x02B0},
    {'i', 0x2071}, {'j', 0x02B2}, {'k', 0x1D4F}, {'l', 0x02E1}, {'m', 0x1D50}, {'n', 0x207F},
    {'o', 0x1D52}, {'p', 0x1D56}, {'r', 0x02B3}, {'s', 0x02E2}, {'t', 0x1D57}, {'u', 0x1D58},
    {'v', 0x1D5B}, {'w', 0x02B7}, {'x', 0x02E3}, {'y', 0x02B8}, {'z', 0x1DBB},
}};

constexpr CharTable<33> kSubscripts{{
    {'(', 0x208D}, {')', 0x208E}, {'+', 0x208A}, {'=', 0x208C}, {'-', 0x208B}, {0x2212, 0x208B},
    {'0', 0x2080}, {'1', 0x2081}, {'2', 0x2082}, {'3', 0x2083}, {'4', 0x2084}, {'5', 0x2085},
    {'6', 0x2086}, {'7', 0x2087}, {'8', 0x2088}, {'9', 0x2089}, {'a', 0x2090}, {'e', 0x2091},
    {'h', 0x2095}, {'i', 0x1D62}, {'j', 0x2C7C}, {'k', 0x2096}, {'l', 0x2097}, {'m', 0x2098},
    {'n', 0x2099}, {'o', 0x2092}, {'p', 0x209A}, {'r', 0x1D63}, {'s', 0x209B}, {'t', 0x209C},
    {'u', 0x1D64}, {'v', 0x1D65}, {'x', 0x2093},
}};

template <std::size_t N>
std::optional<char32_t> lookup(const CharTable<N>& table, char32_t c) noexcept {
  for (const auto& [from, to] : table) {
    if (from == c) return to;
  }
  return std::nullopt;
}

constexpr std::array<std::pair<char, std::string_view>, 20> kBareCharacters{{
    {'-', "\u2212"}, {'/', "\u2044"}, {'\'', "\u2032"}, {'*', "\u22C5"}, {'!', "!"}, {'%', "%"},
    {'(', "("},      {')', ")"},      {'+', "+"},       {',', ","},      {'.', "."}, {':', ":"},
    {';', ";"},      {'<', "<"},      {'=', "="},       {'>', ">"},      {'?', "?"}, {'[', "["},
    {']', "]"},      {'|', "|"},
}};

constexpr std::array<char32_t, 28> kPassThrough{
    0x00B0, 0x00B1, 0x00D7, 0x00F7, 0x2190, 0x2192, 0x2194, 0x21D2, 0x21D4, 0x2200,
    0x2202, 0x2203, 0x2207, 0x2208, 0x2209, 0x220F, 0x2211, 0x221A, 0x221E, 0x2229,
    0x222A, 0x222B, 0x2248, 0x2260, 0x2264, 0x2265, 0x2282, 0x2286,
};

constexpr std::array<std::string_view, 24> kFunctionNames{
    "sin", "cos", "tan", "sinh", "cosh", "tanh", "cot", "sec", "csc", "arcsin", "arccos", "arctan",
    "exp", "ln",  "log", "min",  "max",  "det",  "dim", "deg", "arg", "mod",    "sup",    "inf",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 96> kSymbols{{
    // Greek small letters, U+03B1 onwards in alphabetical order.
    {"alpha", "\u03B1"}, {"beta", "\u03B2"}, {"gamma", "\u03B3"}, {"delta", "\u03B4"},
    {"epsilon", "\u03B5"}, {"zeta", "\u03B6"}, {"eta", "\u03B7"}, {"theta", "\u03B8"},
    {"iota", "\u03B9"}, {"kappa", "\u03BA"}, {"lambda", "\u03BB"}, {"mu", "\u03BC"},
    {"nu", "\u03BD"}, {"xi", "\u03BE"}, {"pi", "\u03C0"}, {"rho", "\u03C1"},
    {"sigma", "\u03C3"}, {"tau", "\u03C4"}, {"upsilon", "\u03C5"}, {"phi", "\u03C6"},
    {"chi", "\u03C7"}, {"psi", "\u03C8"}, {"omega", "\u03C9"},
    {"Gamma", "\u0393"}, {"Delta", "\u0394"}, {"Theta", "\u0398"}, {"Lambda", "\u039B"},
    {"Xi", "\u039E"}, {"Pi", "\u03A0"}, {"Sigma", "\u03A3"}, {"Upsilon", "\u03A5"},
    {"Phi", "\u03A6"}, {"Psi", "\u03A8"}, {"Omega", "\u03A9"},
    {"varepsilon", "\u03F5"}, {"vartheta", "\u03D1"}, {"varpi", "\u03D6"}, {"varrho", "\u03F1"},
    {"varsigma", "\u03C2"}, {"varphi", "\u03D5"},
    // Other symbols.
    {"cdot", "\u22C5"}, {"times", "\u00D7"}, {"div", "\u00F7"}, {"pm", "\u00B1"}, {"mp", "\u2213"},
    {"le", "\u2264"}, {"leq", "\u2264"}, {"ge", "\u2265"}, {"geq", "\u2265"}, {"ne", "\u2260"},
    {"neq", "\u2260"}, {"approx", "\u2248"}, {"sim", "\u223C"}, {"equiv", "\u2261"},
    {"propto", "\u221D"}, {"in", "\u2208"}, {"notin", "\u2209"}, {"subset", "\u2282"},
    {"subseteq", "\u2286"}, {"supset", "\u2283"}, {"supseteq", "\u2287"}, {"cup", "\u222A"},
    {"cap", "\u2229"}, {"land", "\u2227"}, {"wedge", "\u2227"}, {"lor", "\u2228"}, {"vee", "\u2228"},
    {"forall", "\u2200"}, {"exists", "\u2203"}, {"nexists", "\u2204"}, {"emptyset", "\u2205"},
    {"varnothing", "\u2205"}, {"partial", "\u2202"}, {"nabla", "\u2207"}, {"sum", "\u2211"},
    {"prod", "\u220F"}, {"int", "\u222B"}, {"oint", "\u222E"}, {"infty", "\u221E"},
    {"to", "\u2192"}, {"rightarrow", "\u2192"}, {"leftarrow", "\u2190"}, {"gets", "\u2190"},
    {"leftrightarrow", "\u2194"}, {"Rightarrow", "\u21D2"}, {"Leftrightarrow", "\u21D4"},
    {"mapsto", "\u21A6"}, {"dots", "\u22EF"}, {"cdots", "\u22EF"}, {"ldots", "\u2026"},
    {"therefore", "\u2234"}, {"because", "\u2235"}, {"degree", "\u00B0"}, {"prime", "\u2032"},
    {"quad", "  "}, {"qquad", "    "},
}};

struct Accent {
  std::string_view name;
  std::string_view characters;    // ASCII
  std::array<char32_t, 12> results;
};

constexpr std::array<Accent, 9> kAccents{{
    {"hat", "AEIOUYaeiouy",
     {0x00C2, 0x00CA, 0x00CE, 0x00D4, 0x00DB, 0x0176, 0x00E2, 0x00EA, 0x00EE, 0x00F4, 0x00FB, 0x0177}},
    {"bar", "AEIOUYaeiouy",
     {0x0100, 0x0112, 0x012A, 0x014C, 0x016A, 0x0232, 0x0101, 0x0113, 0x012B, 0x014D, 0x016B, 0x0233}},
    {"overline", "AEIOUYaeiouy",
     {0x0100, 0x0112, 0x012A, 0x014C, 0x016A, 0x0232, 0x0101, 0x0113, 0x012B, 0x014D, 0x016B, 0x0233}},
    {"acute", "aeiou", {0x00E1, 0x00E9, 0x00ED, 0x00F3, 0x00FA}},
    {"grave", "aeiou", {0x00E0, 0x00E8, 0x00EC, 0x00F2, 0x00F9}},
    {"tilde", "ano", {0x00E3, 0x00F1, 0x00F5}},
    {"ddot", "aeiou", {0x00E4, 0x00EB, 0x00EF, 0x00F6, 0x00FC}},
    {"breve", "aeg", {0x0103, 0x0115, 0x011F}},
    {"check", "csz", {0x010D, 0x0161, 0x017E}},
}};

// \dot and \vec are accents with no entries: they always fail.
constexpr std::array<std::string_view, 2> kEmptyAccents{"dot", "vec"};

constexpr std::array<std::string_view, 5> kFontGroups{"text", "mathrm", "mathbf", "mathit", "operatorname"};

template <typename Range>
bool contains(const Range& range, std::string_view name) {
  return std::find(range.begin(), range.end(), name) != range.end();
}

// The single code point a result holds, or nothing when it holds none or several.
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const tui::DecodedChar d = tui::decode_char(s, 0);
  if (d.length != s.size()) return std::nullopt;
  return d.code_point;
}

char32_t double_struck(char32_t letter) noexcept {
  switch (letter) {
    case 'C': return 0x2102;
    case 'H': return 0x210D;
    case 'N': return 0x2115;
    case 'P': return 0x2119;
    case 'Q': return 0x211A;
    case 'R': return 0x211D;
    case 'Z': return 0x2124;
    default: return 0x1D538 + (letter - 'A');
  }
}

char32_t script_capital(char32_t letter) noexcept {
  switch (letter) {
    case 'B': return 0x212C;
    case 'E': return 0x2130;
    case 'F': return 0x2131;
    case 'H': return 0x210B;
    case 'I': return 0x2110;
    case 'L': return 0x2112;
    case 'M': return 0x2133;
    case 'R': return 0x211B;
    default: return 0x1D49C + (letter - 'A');
  }
}

std::optional<std::string> parse_command(LatexParser& p) {
  const char32_t first = peek(p);
  if (first == '!') {
    next(p);
    return std::string();
  }
  if (first == ',' || first == ':' || first == ';') {
    next(p);
    return std::string(" ");
  }
  const std::size_t name_start = p.pos;
  while (p.pos < p.text.size() && is_ascii_letter(static_cast<unsigned char>(p.text[p.pos]))) ++p.pos;
  const std::string_view name = p.text.substr(name_start, p.pos - name_start);

  if (name.empty()) {
    const char32_t c = next(p);
    if (c == '#' || c == '%' || c == '&' || c == '_' || c == '{' || c == '}' || c == '\\') {
      return std::string(1, static_cast<char>(c));
    }
    return std::nullopt;
  }
  if (name == "left" || name == "right" || name == "displaystyle") return std::string();
  if (name == "frac") {
    if (p.in_frac_argument) return std::nullopt;
    std::optional<std::string> numerator = parse_frac_argument(p);
    if (!numerator) return std::nullopt;
    std::optional<std::string> denominator = parse_frac_argument(p);
    if (!denominator) return std::nullopt;
    return *numerator + "\u2044" + *denominator;
  }
  if (name == "mathbb" || name == "mathcal") {
    const std::optional<std::string> group = parse_braced_group(p);
    if (!group) return std::nullopt;
    const std::optional<char32_t> c = single_char(*group);
    if (!c || *c < 'A' || *c > 'Z') return std::nullopt;
    return encode(name == "mathbb" ? double_struck(*c) : script_capital(*c));
  }
  for (const Accent& accent : kAccents) {
    if (accent.name != name) continue;
    const std::optional<std::string> group = parse_braced_group(p);
    if (!group) return std::nullopt;
    const std::optional<char32_t> c = single_char(*group);
    if (!c || *c >= 0x80) return std::nullopt;
    const std::size_t at = accent.characters.find(static_cast<char>(*c));
    if (at == std::string_view::npos) return std::nullopt;
    return encode(accent.results[at]);
  }
  if (contains(kEmptyAccents, name)) {
    // Read the argument like the other accents; no character has an entry.
    (void)parse_braced_group(p);
    return std::nullopt;
  }
  if (name == "sqrt") {
    const std::optional<std::string> group = parse_braced_group(p);
    if (!group) return std::nullopt;
    if (single_char(*group)) return "\u221A" + *group;
    return "\u221A(" + *group + ")";
  }
  if (contains(kFontGroups, name)) return parse_braced_group(p);
  if (contains(kFunctionNames, name)) return std::string(name);
  for (const auto& [symbol, result] : kSymbols) {
    if (symbol == name) return std::string(result);
  }
  return std::nullopt;
}

// Undoes the depth count of one atom on every way out.
struct DepthGuard {
  LatexParser& parser;
  ~DepthGuard() { --parser.depth; }
};

}  // namespace

void skip_whitespace(LatexParser& p) {
  while (p.pos < p.text.size()) {
    const Decoded d = peek_char(p);
    if (!base::is_unicode_whitespace(d.c)) return;
    p.pos += d.length;
  }
}

std::optional<std::string> parse_sequence(LatexParser& p, std::optional<char32_t> terminator) {
  std::string out;
  while (p.pos < p.text.size()) {
    const std::size_t before = p.pos;
    skip_whitespace(p);
    if (p.pos != before) out += ' ';
    if (terminator && peek(p) == *terminator) {
      next(p);
      return out;
    }
    if (p.pos >= p.text.size()) break;
    const char32_t c = peek(p);
    if (c == '}') return std::nullopt;
    if (c == '^' || c == '_') {
      next(p);
      const std::optional<std::string> atom = parse_atom(p);
      if (!atom || atom->empty()) return std::nullopt;
      for (std::size_t pos = 0; pos < atom->size();) {
        const tui::DecodedChar d = tui::decode_char(*atom, pos);
        const std::optional<char32_t> mapped = c == '^' ? lookup(kSuperscripts, d.code_point) : lookup(kSubscripts, d.code_point);
        if (!mapped) return std::nullopt;
        base::append_utf8(out, *mapped);
        pos += d.length;
      }
      continue;
    }
    const std::optional<std::string> atom = parse_atom(p);
    if (!atom) return std::nullopt;
    out += *atom;
  }
  if (terminator) return std::nullopt;
  return out;
}

std::optional<std::string> parse_atom(LatexParser& p) {
  if (p.depth >= kMaxLatexDepth) return std::nullopt;
  ++p.depth;
  const DepthGuard guard{p};

  const char32_t c = next(p);
  if (c == kEnd) return std::nullopt;
  if (c == '\\') return parse_command(p);
  if (c == '~') return std::string(" ");
  if (c == '{') return parse_sequence(p, U'}');
  if ((c < 0x80 && (is_ascii_letter(c) || (c >= '0' && c <= '9'))) || (c >= 0x0370 && c <= 0x03FF) ||
      (c >= 0x1F00 && c <= 0x1FFF)) {
    return encode(c);
  }
  for (const auto& [bare, result] : kBareCharacters) {
    if (static_cast<char32_t>(static_cast<unsigned char>(bare)) == c) return std::string(result);
  }
  if (std::find(kPassThrough.begin(), kPassThrough.end(), c) != kPassThrough.end()) return encode(c);
  return std::nullopt;
}

std::optional<std::string> parse_frac_argument(LatexParser& p) {
  skip_whitespace(p);
  const bool saved = p.in_frac_argument;
  p.in_frac_argument = true;
  std::optional<std::string> result;
  if (peek(p) == '{') {
    next(p);
    result = parse_atom(p);
    if (result) {
      skip_whitespace(p);
      if (peek(p) != '}' || *result == "{" || *result == "}") {
        result.reset();
      } else {
        next(p);
      }
    }
  } else {
    result = parse_atom(p);
  }
  p.in_frac_argument = saved;
  return result;
}

std::optional<std::string> parse_braced_group(LatexParser& p) {
  skip_whitespace(p);
  if (next(p) != '{') return std::nullopt;
  return parse_sequence(p, U'}');
}

std::optional<std::string> convert_latex(std::string_view content) {
  LatexParser parser{content};
  std::optional<std::string> result = parse_sequence(parser, std::nullopt);
  if (!result || parser.pos < content.size()) return std::nullopt;
  return result;
}

}  // namespace ow::tui_text
