#include "daemon/permissions/shell_words.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace ow::daemon::permissions {
namespace {

// A brace-expansion unit: one unquoted character, or a whole piece that braces never split.
struct Unit {
  char c = 0;
  const WordPiece* piece = nullptr;
  bool is(char x) const { return piece == nullptr && c == x; }
};
using Units = std::vector<Unit>;

void remove_quotes_of(const WordPiece& p, std::string& out) {
  switch (p.kind) {
    case PieceKind::SingleQuoted: out.append(p.text, 1, p.text.size() - 2); break;
    case PieceKind::AnsiC: out += decode_ansi_c(std::string_view(p.text).substr(2, p.text.size() - 3)); break;
    case PieceKind::Escape: out.append(p.text, 1); break;
    case PieceKind::DoubleQuoted:
    case PieceKind::GettextDoubleQuoted:
      for (const auto& q : p.parts) remove_quotes_of(q, out);
      break;
    default: out += p.text; break;
  }
}

bool piece_has_parameter(const WordPiece& p) {
  if (p.kind == PieceKind::Parameter) return true;
  if (p.kind == PieceKind::DoubleQuoted || p.kind == PieceKind::GettextDoubleQuoted)
    for (const auto& q : p.parts)
      if (piece_has_parameter(q)) return true;
  return false;
}

ExpandedWord finish(const Units& units) {
  ExpandedWord w;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (u.piece == nullptr) {
      w.text.push_back(u.c);
      // A "[" without a later "]" is no bracket expression: "[" itself is the test command.
      bool bracket = u.c == '[' && std::any_of(units.begin() + static_cast<long>(i) + 1, units.end(),
                                                [](const Unit& x) { return x.is(']'); });
      if (u.c == '*' || u.c == '?' || bracket) {
        w.has_glob = true;
        if (i == 0) w.starts_with_glob = true;
      }
    } else {
      remove_quotes_of(*u.piece, w.text);
      if (piece_has_parameter(*u.piece)) w.has_parameter = true;
    }
  }
  return w;
}

// Index of the brace that closes the one opened just before `from`, or npos; sets `comma`
// when a comma stands at its top level.
std::size_t matching_brace(const Units& u, std::size_t from, bool& comma) {
  int depth = 0;
  comma = false;
  for (std::size_t i = from; i < u.size(); ++i) {
    if (u[i].is('{')) ++depth;
    else if (u[i].is('}')) {
      if (depth == 0) return i;
      --depth;
    } else if (u[i].is(',') && depth == 0) {
      comma = true;
    }
  }
  return std::string::npos;
}

std::optional<long long> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size() || s.size() > 18) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  return std::strtoll(std::string(s).c_str(), nullptr, 10);
}

// x..y[..step] over integers or single characters; nullopt when the text is no sequence.
std::optional<std::vector<std::string>> sequence(const Units& amble, std::size_t limit) {
  std::string text;
  for (const auto& u : amble) {
    if (u.piece) return std::nullopt;
    text.push_back(u.c);
  }
  std::size_t dots = text.find("..");
  if (dots == std::string::npos) return std::nullopt;
  std::string a = text.substr(0, dots);
  std::string rest = text.substr(dots + 2);
  std::string b = rest;
  long long step = 1;
  if (std::size_t d2 = rest.find(".."); d2 != std::string::npos) {
    b = rest.substr(0, d2);
    auto s = parse_int(rest.substr(d2 + 2));
    if (!s) return std::nullopt;
    step = *s == 0 ? 1 : std::llabs(*s);
  }
  std::vector<std::string> out;
  auto x = parse_int(a);
  auto y = parse_int(b);
  if (x && y) {
    auto padded = [](const std::string& t) {
      std::string_view v(t);
      if (v.starts_with('-') || v.starts_with('+')) v.remove_prefix(1);
      return v.size() > 1 && v[0] == '0';
    };
    std::size_t width = (padded(a) || padded(b)) ? std::max(a.size(), b.size()) : 0;
    long long dir = *x <= *y ? 1 : -1;
    for (long long v = *x; dir > 0 ? v <= *y : v >= *y; v += dir * step) {
      if (out.size() > limit) return out;
      std::string s = std::to_string(std::llabs(v));
      std::size_t w = width > 0 && v < 0 ? width - 1 : width;
      if (s.size() < w) s.insert(0, w - s.size(), '0');
      if (v < 0) s.insert(0, 1, '-');
      out.push_back(s);
    }
    return out;
  }
  if (a.size() == 1 && b.size() == 1 && !x && !y &&
      std::isalpha(static_cast<unsigned char>(a[0])) == std::isalpha(static_cast<unsigned char>(b[0]))) {
    int from = static_cast<unsigned char>(a[0]);
    int to = static_cast<unsigned char>(b[0]);
    int dir = from <= to ? 1 : -1;
    for (int v = from; dir > 0 ? v <= to : v >= to; v += dir * static_cast<int>(step)) {
      out.push_back(std::string(1, static_cast<char>(v)));
      if (out.size() > limit) return out;
    }
    return out;
  }
  return std::nullopt;
}

std::vector<Units> cross(const Units& pre, const std::vector<Units>& mids, const std::vector<Units>& posts,
                         std::size_t limit) {
  std::vector<Units> out;
  for (const auto& m : mids)
    for (const auto& p : posts) {
      if (out.size() > limit) return out;
      Units u = pre;
      u.insert(u.end(), m.begin(), m.end());
      u.insert(u.end(), p.begin(), p.end());
      out.push_back(std::move(u));
    }
  return out;
}

std::vector<Units> brace_expand(const Units& u, std::size_t limit) {
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < u.size(); ++i)
    if (u[i].is('{')) {
      open = i;
      break;
    }
  if (open == std::string::npos) return {u};
  bool comma = false;
  std::size_t close = matching_brace(u, open + 1, comma);
  if (close == std::string::npos) return {u};
  Units pre(u.begin(), u.begin() + static_cast<long>(open));
  Units amble(u.begin() + static_cast<long>(open) + 1, u.begin() + static_cast<long>(close));
  Units post_units(u.begin() + static_cast<long>(close) + 1, u.end());
  std::vector<Units> mids;
  if (comma) {
    Units current;
    int depth = 0;
    for (const auto& x : amble) {
      if (x.is('{')) ++depth;
      if (x.is('}')) --depth;
      if (x.is(',') && depth == 0) {
        for (auto& e : brace_expand(current, limit)) mids.push_back(std::move(e));
        current.clear();
      } else {
        current.push_back(x);
      }
      if (mids.size() > limit) return mids;
    }
    for (auto& e : brace_expand(current, limit)) mids.push_back(std::move(e));
  } else if (auto seq = sequence(amble, limit)) {
    for (const auto& s : *seq) {
      Units m;
      for (char c : s) m.push_back({c, nullptr});
      mids.push_back(std::move(m));
    }
  } else {
    // Not an expansion: the braces stay, the rest may still expand.
    Units head(u.begin(), u.begin() + static_cast<long>(close) + 1);
    return cross(head, {Units{}}, brace_expand(post_units, limit), limit);
  }
  return cross(pre, mids, brace_expand(post_units, limit), limit);
}

}  // namespace

std::string decode_ansi_c(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      continue;
    }
    char n = s[++i];
    int value = -1;
    switch (n) {
      case 'a': value = 7; break;
      case 'b': value = 8; break;
      case 'e':
      case 'E': value = 27; break;
      case 'f': value = 12; break;
      case 'n': value = 10; break;
      case 'r': value = 13; break;
      case 't': value = 9; break;
      case 'v': value = 11; break;
      case '\\':
      case '\'':
      case '"':
      case '?': value = static_cast<unsigned char>(n); break;
      case 'x': {
        int v = 0;
        std::size_t k = 0;
        while (k < 2 && i + 1 < s.size() && hex(s[i + 1]) >= 0) v = v * 16 + hex(s[++i]), ++k;
        if (k == 0) {
          out += "\\x";
          continue;
        }
        value = v;
        break;
      }
      case 'c':
        if (i + 1 < s.size()) {
          char x = s[++i];
          if (x == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
          value = x == '?' ? 0x7f : (static_cast<unsigned char>(x) & 0x1f);
        } else {
          out += "\\c";
          continue;
        }
        break;
      default:
        if (n >= '0' && n <= '7') {
          int v = n - '0';
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
            v = v * 8 + (s[++i] - '0');
          value = v & 0xff;
        } else {
          out.push_back('\\');
          out.push_back(n);
          continue;
        }
    }
    if (value == 0) return out;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

std::optional<std::vector<ExpandedWord>> expand_word(const Word& word) {
  Units units;
  for (const auto& p : word.pieces) {
    if (p.kind == PieceKind::Plain) {
      for (char c : p.text) units.push_back({c, nullptr});
    } else {
      units.push_back({0, &p});
    }
  }
  std::vector<ExpandedWord> out;
  auto expanded = brace_expand(units, kMaxBraceWords);
  if (expanded.size() > kMaxBraceWords) return std::nullopt;
  for (const auto& u : expanded) {
    if (u.empty()) continue;
    out.push_back(finish(u));
  }
  return out;
}

std::string remove_quotes(const Word& word) {
  std::string out;
  for (const auto& p : word.pieces) remove_quotes_of(p, out);
  return out;
}

namespace {
bool piece_is_static(const WordPiece& p) {
  switch (p.kind) {
    case PieceKind::Plain:
    case PieceKind::SingleQuoted:
    case PieceKind::AnsiC:
    case PieceKind::Tilde:
    case PieceKind::Escape: return true;
    case PieceKind::DoubleQuoted:
    case PieceKind::GettextDoubleQuoted:
      for (const auto& q : p.parts)
        if (!piece_is_static(q)) return false;
      return true;
    default: return false;
  }
}
}  // namespace

bool is_static_word(const Word& word) {
  for (const auto& p : word.pieces)
    if (!piece_is_static(p)) return false;
  return true;
}

bool word_has_tilde_prefix(const Word& word) {
  return !word.pieces.empty() && word.pieces[0].kind == PieceKind::Tilde;
}

bool is_plain_fd_duplicate(const Word& word) {
  if (!is_static_word(word)) return false;
  std::string t = remove_quotes(word);
  if (t == "-") return true;
  if (t.ends_with('-')) t.pop_back();
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

bool has_glob_char(std::string_view text) {
  return text.find_first_of("*?[{") != std::string_view::npos;
}

}  // namespace ow::daemon::permissions
