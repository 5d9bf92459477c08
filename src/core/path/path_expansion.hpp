// Path helpers that work on text alone, never on the file system: a leading "~" becomes the
// home directory, and a path is normalised lexically ("." dropped, ".." folded). Shared by
// prompt references, file tools, shell analysis and confinement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ow::core {

// The path with a leading "~" or "~/" expanded from the environment variable HOME; unchanged
// when HOME is unset, empty or not valid UTF-8 (callers take an unchanged result to mean that).
std::string expand_home_prefix(std::string_view path);
// "~user" forms are never expanded.
std::string expand_home_prefix_with(std::string_view path, std::optional<std::string_view> home);

// "/a/../../b" gives "/b", "a/../../b" gives "../b", "" and "./" give ".".
std::string canonical_lexical_path(std::string_view path);

// A path text produced by canonical_lexical_path.
class CanonicalPath {
 public:
  explicit CanonicalPath(std::string_view path) : text_(canonical_lexical_path(path)) {}
  const std::string& as_str() const { return text_; }
  // A relative result may keep leading ".." pieces.
  bool has_parent_components() const;
  friend bool operator==(const CanonicalPath&, const CanonicalPath&) = default;

 private:
  std::string text_;
};

}  // namespace ow::core
