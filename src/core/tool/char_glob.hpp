// CharGlobMatcher: the glob matcher for user-written patterns (hook matchers, shell-command
// permission rules). Usual glob syntax; `?` matches one whole Unicode character, not one byte.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace ow::core {

enum class GlobErrorKind {
  InvalidRecursive,
  UnclosedClass,
  InvalidRange,
  UnopenedAlternates,
  UnclosedAlternates,
  DanglingEscape,
  Regex,
};

struct GlobError {
  std::string glob;
  GlobErrorKind kind = GlobErrorKind::Regex;
  char32_t range_start = 0;  // for InvalidRange
  char32_t range_end = 0;
  std::string regex_message;  // for Regex

  // "error parsing glob '{glob}': {reason}"
  std::string display() const;
  friend bool operator==(const GlobError&, const GlobError&) = default;
};

// Translates a glob into an anchored byte-mode regular expression. Non-ASCII literals are
// written as their UTF-8 bytes, each as `\x` and two lowercase hex digits; `*` and `?` stay
// inside one path component when `literal_separator` is set.
std::expected<std::string, GlobError> glob_to_regex(std::string_view pattern,
                                                    bool literal_separator);

class CharGlobMatcher {
 public:
  static std::expected<CharGlobMatcher, GlobError> make(std::string_view pattern,
                                                        bool literal_separator);

  // The whole text must match.
  bool is_match(std::string_view text) const;

  // True when `?` wildcards were rewritten to whole-character matches.
  bool is_rewritten() const { return rewritten_; }

 private:
  CharGlobMatcher(std::shared_ptr<const re2::RE2> regex, bool rewritten)
      : regex_(std::move(regex)), rewritten_(rewritten) {}

  std::shared_ptr<const re2::RE2> regex_;
  bool rewritten_ = false;
};

}  // namespace ow::core
