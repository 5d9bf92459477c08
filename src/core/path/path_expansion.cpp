#include "core/path/path_expansion.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/utf8.hpp"

namespace ow::core {

std::string expand_home_prefix(std::string_view path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !base::is_valid_utf8(home)) return expand_home_prefix_with(path, std::nullopt);
  return expand_home_prefix_with(path, std::string_view(home));
}

std::string expand_home_prefix_with(std::string_view path, std::optional<std::string_view> home) {
  if (!home || home->empty()) return std::string(path);
  if (path == "~") return std::string(*home);
  if (!path.starts_with("~/")) return std::string(path);
  // std::filesystem joining: an absolute rest replaces the home, as the path join rule asks.
  std::filesystem::path joined = std::filesystem::path(std::string(*home)) / std::string(path.substr(2));
  return base::utf8_lossy(joined.native());
}

std::string canonical_lexical_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> stack;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!absolute) {
        stack.push_back(piece);
      }
      continue;
    }
    stack.push_back(piece);
  }
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(stack[i]);
  }
  if (absolute) return "/" + out;
  return out.empty() ? std::string(".") : out;
}

bool CanonicalPath::has_parent_components() const {
  std::string_view rest = text_;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece == "..") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace ow::core
