#include "base/try.hpp"
#include "daemon/permissions/string_matcher.hpp"

#include <map>
#include <mutex>

#include "daemon/permissions/shell_words.hpp"

namespace ow::daemon::permissions {
namespace {

constexpr std::string_view kDescendantSuffix = "{,/**}";

// A session's rules compile the same patterns several times (each grant's key, then the policy
// of all of them); a compiled matcher is immutable and shares its expression, so each pattern
// compiles once. Bounded: a full table starts over.
std::expected<core::CharGlobMatcher, core::GlobError> compile(std::string_view pattern) {
  constexpr std::size_t kKept = 1024;
  static std::mutex mutex;
  static auto* kept = new std::map<std::string, core::CharGlobMatcher, std::less<>>;   // lives to the exit
  {
    std::lock_guard lock(mutex);
    if (auto hit = kept->find(pattern); hit != kept->end()) return hit->second;
  }
  auto made = core::CharGlobMatcher::make(pattern, false);
  if (!made) return made;
  std::lock_guard lock(mutex);
  if (kept->size() >= kKept) kept->clear();
  kept->emplace(std::string(pattern), *made);
  return made;
}

}  // namespace

StringMatcher::StringMatcher(Kind kind) : kind_(std::move(kind)) {}

StringMatcher StringMatcher::from_exact(std::string text) { return StringMatcher(Exact{std::move(text)}); }

std::expected<StringMatcher, core::GlobError> StringMatcher::from_glob(std::string_view pattern) {
  auto glob = OW_TRY(compile(pattern));
  return StringMatcher(Glob{std::move(glob)});
}

std::expected<std::optional<StringMatcher>, core::GlobError> StringMatcher::from_glob_exact_or_descendant(
    std::string_view pattern) {
  if (!pattern.ends_with(kDescendantSuffix)) return std::nullopt;
  std::string_view prefix = pattern.substr(0, pattern.size() - kDescendantSuffix.size());
  if (!has_glob_char(prefix)) return std::nullopt;
  auto exact = OW_TRY(compile(prefix));
  auto descendant = OW_TRY(compile(std::string(prefix) + "/**"));
  return StringMatcher(ExactOrDescendant{std::move(exact), std::move(descendant), false});
}

std::optional<StringMatcher> StringMatcher::from_exact_or_descendant_with_url_suffix(std::string_view pattern,
                                                                                     bool url_suffix) {
  if (!pattern.ends_with(kDescendantSuffix)) return std::nullopt;
  std::string prefix(pattern.substr(0, pattern.size() - kDescendantSuffix.size()));
  std::string descendant = prefix == "/" ? "/" : prefix + "/";
  return StringMatcher(ExactOrDescendant{prefix, descendant, url_suffix});
}

StringMatcher StringMatcher::any_of(std::vector<StringMatcher> members) {
  return StringMatcher(AnyOf{std::move(members)});
}

bool StringMatcher::is_match(std::string_view text) const {
  struct Visitor {
    std::string_view text;
    bool operator()(const Exact& e) const { return text == e.text; }
    bool operator()(const Glob& g) const { return g.glob.is_match(text); }
    bool operator()(const ExactOrDescendant& m) const {
      if (const auto* exact = std::get_if<std::string>(&m.exact)) {
        if (text == *exact) return true;
      } else if (std::get<core::CharGlobMatcher>(m.exact).is_match(text)) {
        return true;
      }
      if (const auto* prefix = std::get_if<std::string>(&m.descendant)) {
        if (text.starts_with(*prefix)) return true;
      } else if (std::get<core::CharGlobMatcher>(m.descendant).is_match(text)) {
        return true;
      }
      if (const auto* exact = std::get_if<std::string>(&m.exact); exact && m.url_suffix && text.starts_with(*exact) &&
                                                                   text.size() > exact->size()) {
        char next = text[exact->size()];
        return next == '?' || next == '#';
      }
      return false;
    }
    bool operator()(const AnyOf& a) const {
      for (const auto& m : a.members)
        if (m.is_match(text)) return true;
      return false;
    }
  };
  return std::visit(Visitor{text}, kind_);
}

}  // namespace ow::daemon::permissions
