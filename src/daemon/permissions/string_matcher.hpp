// The matcher compiled permission rules use for strings: exact, glob (wildcards cross "/"),
// a path with everything below it, or any of several.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/tool/char_glob.hpp"

namespace ow::daemon::permissions {

class StringMatcher {
 public:
  struct Exact {
    std::string text;
  };
  struct Glob {
    core::CharGlobMatcher glob;
  };
  struct ExactOrDescendant {
    std::variant<std::string, core::CharGlobMatcher> exact;
    std::variant<std::string, core::CharGlobMatcher> descendant;  // a prefix text or a glob
    bool url_suffix = false;
  };
  struct AnyOf {
    std::vector<StringMatcher> members;
  };

  static StringMatcher from_exact(std::string text);
  static std::expected<StringMatcher, core::GlobError> from_glob(std::string_view pattern);
  // For "prefix{,/**}" whose prefix holds a glob character; none otherwise.
  static std::expected<std::optional<StringMatcher>, core::GlobError> from_glob_exact_or_descendant(
      std::string_view pattern);
  // For "prefix{,/**}": the prefix itself or anything below it; none otherwise.
  static std::optional<StringMatcher> from_exact_or_descendant_with_url_suffix(std::string_view pattern,
                                                                               bool url_suffix);
  static StringMatcher any_of(std::vector<StringMatcher> members);

  bool is_match(std::string_view text) const;
  const auto& kind() const { return kind_; }

 private:
  using Kind = std::variant<Exact, Glob, ExactOrDescendant, AnyOf>;
  explicit StringMatcher(Kind kind);
  Kind kind_;
};

}  // namespace ow::daemon::permissions
