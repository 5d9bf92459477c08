#include "cli/tui/theme/production_backend.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/vfs/vfs.hpp"

namespace ow::cli::tui::theme {
namespace {

namespace fs = std::filesystem;
using tui_theme::loader::BuiltinThemeText;
using tui_theme::loader::UserThemeText;

constexpr std::string_view kLogTarget = "ostrawind_tui_theme::loader";

// "a.yaml" to ("a", "yaml"); none for another extension or no stem.
std::optional<std::pair<std::string, std::string>> theme_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (extension != "yaml" && extension != "yml") return std::nullopt;
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return std::pair{std::string(name.substr(0, dot)), std::string(extension)};
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

std::vector<BuiltinThemeText> ProductionThemeBackend::list_builtin_yaml() const {
  auto entries = daemon::vfs::list_uri("ostrawind://themes");
  if (!entries) {
    if (entries.error().kind != daemon::vfs::VfsError::Kind::NotFound) {
      OW_LOG_WARN(kLogTarget, "failed to list ostrawind://themes for theme discovery; returning empty list",
                  {"error", entries.error().display()});
    }
    return {};
  }
  std::vector<std::tuple<std::string, std::string, std::string>> found;
  for (const daemon::vfs::VfsEntry& entry : *entries) {
    if (entry.is_dir) continue;
    auto name = theme_file_name(entry.name);
    if (!name) continue;
    const std::string uri = "ostrawind://themes/" + entry.name;
    auto text = daemon::vfs::read_uri(uri);
    if (!text) {
      OW_LOG_WARN(kLogTarget, "failed to read built-in theme file; skipping", {"uri", uri},
                  {"error", text.error().display()});
      continue;
    }
    found.emplace_back(std::move(name->first), std::move(name->second), std::move(*text));
  }
  std::ranges::sort(found, [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<BuiltinThemeText> out;
  for (auto& [stem, extension, text] : found) out.push_back({std::move(stem), std::move(text)});
  return out;
}

std::vector<UserThemeText> ProductionThemeBackend::list_user_yaml(const fs::path& config_dir) const {
  std::vector<UserThemeText> out;
  std::error_code ec;
  fs::directory_iterator it(config_dir / "themes", ec);
  if (ec) return out;
  std::vector<std::pair<std::string, std::string>> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto name = theme_file_name(it->path().filename().string())) names.push_back(std::move(*name));
  }
  std::ranges::sort(names);
  for (auto& [stem, extension] : names) {
    auto text = read_file(config_dir / "themes" / (stem + "." + extension));
    if (!text || !base::is_valid_utf8(*text)) continue;
    out.push_back({std::move(stem), std::move(extension), std::move(*text)});
  }
  return out;
}

std::optional<std::string> ProductionThemeBackend::read_user_theme(const fs::path& path) const {
  return read_file(path);
}

}  // namespace ow::cli::tui::theme
