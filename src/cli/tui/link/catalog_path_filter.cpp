#include "cli/tui/link/catalog_path_filter.hpp"

#include <array>
#include <string_view>

#include "base/utf8.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::array<std::string_view, 5> kVersionControlDirs = {".git", ".hg", ".svn", ".jj", ".sl"};
constexpr std::string_view kProjectDir = ".ostrawind";

bool is_version_control_dir(std::string_view name) {
  for (std::string_view vcs : kVersionControlDirs) {
    if (name == vcs) return true;
  }
  return false;
}

// One normal name of the path: may the picker offer a path through it? `path_utf8`: the whole
// path is valid UTF-8, so is every name of it ('/' never occurs inside a multi-byte sequence)
// and the name need not be checked again.
bool keep_name(std::string_view name, bool include_ignored, bool path_utf8) {
  const bool utf8 = path_utf8 || base::is_valid_utf8(name);
  if (include_ignored) return !utf8 || !is_version_control_dir(name);
  if (!utf8) return false;
  if (name == kProjectDir) return false;
  return !name.starts_with('.');
}

}  // namespace

std::optional<std::string> keep_catalog_path(std::string path, bool include_ignored) {
  const std::string_view text = path;
  // A POSIX path's components: a leading '/' is the root; runs of '/' separate names; a "."
  // is a component of its own only at the start (elsewhere it names the same directory and
  // is no component, as a trailing '/' is none).
  if (text.starts_with('/')) return std::nullopt;
  const bool path_utf8 = base::is_valid_utf8(text);
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    if (name == "..") return std::nullopt;
    if (!keep_name(name, include_ignored, path_utf8)) return std::nullopt;
  }
  return std::optional<std::string>(std::move(path));
}

}  // namespace ow::cli::tui
