// Where theme files come from (the built-in themes and the user's `themes` directory, both
// reached through a backend so tests need no files), discovery of every theme with its
// validity, loading a theme by name while the interface runs, and the start-up choice of the
// configured theme file with its fallback to the built-in default.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tui_theme/theme.hpp"

namespace ow::tui_theme::loader {

struct BuiltinThemeText {
  std::string name;   // the file name without its extension
  std::string yaml;
};
struct UserThemeText {
  std::string name;
  std::string extension;   // "yaml" or "yml"
  std::string yaml;
};

class ThemeSourceBackend {
 public:
  virtual ~ThemeSourceBackend() = default;
  // Sorted by (stem, extension), byte order.
  virtual std::vector<BuiltinThemeText> list_builtin_yaml() const = 0;
  // The files of `<config_dir>/themes`, sorted by (stem, extension); failures drop silently.
  virtual std::vector<UserThemeText> list_user_yaml(const std::filesystem::path& config_dir) const = 0;
  virtual std::optional<std::string> read_user_theme(const std::filesystem::path& path) const = 0;
};

enum class ThemeSource : std::uint8_t { builtin, user };
// "built-in" and "user".
std::string_view to_string(ThemeSource source) noexcept;

struct DiscoveredTheme {
  std::string name;
  // "ostrawind://themes/<name>.yaml" for a built-in theme, the file's path for a user theme.
  std::string identity;
  std::vector<std::string> errors;     // the parse error of a file that does not parse
  std::vector<std::string> warnings;   // the parser's warnings of one that does
  std::optional<std::string> title;
  ThemeSource source = ThemeSource::builtin;
  bool valid = false;   // parses; the variants are not built
};

std::vector<DiscoveredTheme> discover_builtin_themes(const ThemeSourceBackend& backend);
std::vector<DiscoveredTheme> discover_user_themes(const ThemeSourceBackend& backend,
                                                  const std::filesystem::path& config_dir);
// The built-in themes, then (with a directory) the user's.
std::vector<DiscoveredTheme> discover_all_themes(const ThemeSourceBackend& backend,
                                                 const std::optional<std::filesystem::path>& config_dir);

// The theme of that name (a built-in one before a user one, "x.yaml" before "x.yml") built for
// the variant and mode; none when there is no such theme or it fails to parse or build.
std::optional<Theme> load_theme_by_identity(std::string_view name, ThemeVariant variant, ColorMode mode,
                                            const ThemeSourceBackend& backend,
                                            const std::optional<std::filesystem::path>& config_dir);

// Whether `value`, trailing slashes removed, is "ostrawind://themes/<name>.yaml" or ".yml".
bool matches_builtin_theme_uri(std::string_view value, std::string_view name);

using DefaultThemeFn = std::function<Theme(ThemeVariant, ColorMode)>;

struct StartupTheme {
  Theme theme;
  std::optional<std::string> warning;
};
// The configured `theme-file` (an "ostrawind://" address or a file path) for the variant and
// mode; the default theme and a warning when it is missing, does not parse or does not build.
StartupTheme load_theme_for_startup_with_warning(const std::optional<std::string>& theme_file, ThemeVariant variant,
                                                 ColorMode mode, const ThemeSourceBackend& backend,
                                                 const DefaultThemeFn& default_theme);

}  // namespace ow::tui_theme::loader
