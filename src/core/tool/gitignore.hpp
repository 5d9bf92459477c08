// Gitignore-pattern matching with git's own rules (wildmatch, anchoring, directory-only and
// negated patterns, last match wins). Asks about one path; parent directories are the
// caller's business, as they are in git's walk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ow::core {

enum class IgnoreMatch { None, Ignore, Whitelist };

// Matches `text` against a wildmatch pattern; with `pathname` set, `*`, `?` and classes never
// match "/" and only a whole-component `**` crosses directories.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

class Gitignore {
 public:
  // The verdict of the last pattern that matches `path` (relative to the root, "/"-separated;
  // a leading "./" or "/" is ignored), asked as a directory when `is_dir`.
  IgnoreMatch matched(std::string_view path, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }
  std::size_t size() const { return patterns_.size(); }

 private:
  friend class GitignoreBuilder;
  struct Pattern {
    std::string text;  // without "!" and the trailing "/"
    bool negated = false;
    bool must_be_dir = false;
    bool basename_only = false;  // no "/" in the pattern: matched against the last component
  };
  std::vector<Pattern> patterns_;
};

class GitignoreBuilder {
 public:
  // Adds one line of a .gitignore file (without its line feed). Blank lines and comments are
  // not patterns; the answer says whether the line became one.
  bool add_line(std::string_view line);
  Gitignore build() const;

 private:
  Gitignore ignore_;
};

}  // namespace ow::core
