#include "core/tool/gitignore.hpp"

#include <cstring>

namespace ow::core {
namespace {

enum WildResult { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// ASCII classes as git defines them, independent of the locale.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
bool is_print(unsigned char c) { return c >= 0x20 && c <= 0x7e; }
bool is_graph(unsigned char c) { return c > 0x20 && c <= 0x7e; }
bool is_punct(unsigned char c) { return is_graph(c) && !is_alpha(c) && !is_digit(c); }
bool is_xdigit(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Pattern and text are NUL-terminated copies, as the matcher reads one past the end freely.
int dowild(const unsigned char* p, const unsigned char* text, bool pathname) {
  const unsigned char* pattern = p;
  unsigned char p_ch;
  for (; (p_ch = *p) != '\0'; text++, p++) {
    int matched;
    bool match_slash;
    unsigned char t_ch = *text;
    if (t_ch == '\0' && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        // A trailing backslash compares with the text's end and fails.
        p_ch = *++p;
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (pathname && t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        if (*++p == '*') {
          const unsigned char* prev_p = p - 2;
          while (*++p == '*') {
          }
          if ((prev_p < pattern || *prev_p == '/') &&
              (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "foo/**/bar" also matches "foo/bar": try the rest with no directory at all.
            if (p[0] == '/' && dowild(p + 1, text, pathname) == kMatch) return kMatch;
            match_slash = true;
          } else {
            match_slash = false;
          }
        } else {
          match_slash = !pathname;
        }
        if (*p == '\0') {
          if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/')) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && *p == '/') {
          const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
          if (!slash) return kNoMatch;
          text = reinterpret_cast<const unsigned char*>(slash);
          break;  // the slash is consumed by the loop
        }
        while (true) {
          if (t_ch == '\0') break;
          if (!is_glob_special(*p)) {
            p_ch = *p;
            while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
              if (t_ch == p_ch) break;
              text++;
            }
            if (t_ch != p_ch) return kNoMatch;
          }
          if ((matched = dowild(p, text, pathname)) != kNoMatch) {
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          t_ch = *++text;
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = *++p;
        if (p_ch == '^') p_ch = '!';
        bool negated = p_ch == '!';
        if (negated) p_ch = *++p;
        unsigned char prev_ch = 0;
        matched = 0;
        do {
          if (!p_ch) return kAbortAll;
          if (p_ch == '\\') {
            p_ch = *++p;
            if (!p_ch) return kAbortAll;
            if (t_ch == p_ch) matched = 1;
          } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            p_ch = *++p;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (!p_ch) return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = 1;
            p_ch = 0;  // a range cannot start another range
          } else if (p_ch == '[' && p[1] == ':') {
            const unsigned char* s;
            for (s = p += 2; (p_ch = *p) && p_ch != ']'; p++) {
            }
            if (!p_ch) return kAbortAll;
            long i = p - s - 1;
            if (i < 0 || p[-1] != ':') {
              // No ":]": the "[" is an ordinary member.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = 1;
              continue;
            }
            std::string_view name(reinterpret_cast<const char*>(s), static_cast<std::size_t>(i));
            bool hit;
            if (name == "alnum") hit = is_alpha(t_ch) || is_digit(t_ch);
            else if (name == "alpha") hit = is_alpha(t_ch);
            else if (name == "blank") hit = t_ch == ' ' || t_ch == '\t';
            else if (name == "cntrl") hit = t_ch < 0x20 || t_ch == 0x7f;
            else if (name == "digit") hit = is_digit(t_ch);
            else if (name == "graph") hit = is_graph(t_ch);
            else if (name == "lower") hit = is_lower(t_ch);
            else if (name == "print") hit = is_print(t_ch);
            else if (name == "punct") hit = is_punct(t_ch);
            else if (name == "space") hit = is_space(t_ch);
            else if (name == "upper") hit = is_upper(t_ch);
            else if (name == "xdigit") hit = is_xdigit(t_ch);
            else return kAbortAll;  // unknown class name
            if (hit) matched = 1;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = 1;
          }
        } while (prev_ch = p_ch, (p_ch = *++p) != ']');
        if (matched == static_cast<int>(negated) || (pathname && t_ch == '/')) return kNoMatch;
        continue;
      }
    }
  }
  return *text ? kNoMatch : kMatch;
}

std::string_view strip_leading(std::string_view path) {
  while (true) {
    if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/")) {
      path.remove_prefix(1);
    } else {
      return path;
    }
  }
}

// Removes unescaped trailing spaces (spaces only, as git does; a tab is kept).
std::string trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (line[i] == '\\') {
      ++i;
      if (i >= line.size()) return std::string(line);
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  if (last_space != std::string_view::npos) end = last_space;
  return std::string(line.substr(0, end));
}

// Git compares the literal head of a pattern first and wildmatches only the rest, so a `**`
// right after that head counts as a leading one ("k**/t" matches "k/u/t").
bool match_pathname(std::string_view pattern, std::string_view name) {
  std::size_t prefix = 0;
  while (prefix < pattern.size() && !is_glob_special(static_cast<unsigned char>(pattern[prefix]))) ++prefix;
  if (pattern.starts_with('/')) {
    pattern.remove_prefix(1);
    --prefix;
  }
  if (prefix > 0) {
    if (prefix > name.size() || pattern.substr(0, prefix) != name.substr(0, prefix)) return false;
    pattern.remove_prefix(prefix);
    name.remove_prefix(prefix);
    if (pattern.empty() && name.empty()) return true;
  }
  return wildmatch(pattern, name, true);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  std::string p(pattern);
  std::string t(text);
  return dowild(reinterpret_cast<const unsigned char*>(p.c_str()),
                reinterpret_cast<const unsigned char*>(t.c_str()), pathname) == kMatch;
}

bool GitignoreBuilder::add_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return false;
  std::string text = trim_trailing_spaces(line);
  Gitignore::Pattern pattern;
  std::string_view rest = text;
  if (rest.starts_with('!')) {
    pattern.negated = true;
    rest.remove_prefix(1);
  }
  if (rest.ends_with('/')) {
    pattern.must_be_dir = true;
    rest.remove_suffix(1);
  }
  if (rest.empty()) return false;  // matches nothing
  pattern.basename_only = rest.find('/') == std::string_view::npos;
  pattern.text = std::string(rest);
  ignore_.patterns_.push_back(std::move(pattern));
  return true;
}

Gitignore GitignoreBuilder::build() const { return ignore_; }

IgnoreMatch Gitignore::matched(std::string_view path, bool is_dir) const {
  path = strip_leading(path);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return IgnoreMatch::None;
  std::size_t slash = path.rfind('/');
  std::string_view basename = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->must_be_dir && !is_dir) continue;
    bool hit;
    if (it->basename_only) {
      hit = wildmatch(it->text, basename, false);
    } else {
      hit = match_pathname(it->text, path);
    }
    if (hit) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace ow::core
