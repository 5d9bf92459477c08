#include "tui_theme/loader/sources.hpp"

#include "base/log/log.hpp"
#include "tui_theme/loader/loader.hpp"

namespace ow::tui_theme::loader {
namespace {

constexpr std::string_view kLogTarget = "ostrawind_tui_theme::loader";

DiscoveredTheme discovered(std::string name, std::string identity, std::string_view yaml, ThemeSource source) {
  DiscoveredTheme out{.name = std::move(name), .identity = std::move(identity), .source = source};
  auto parsed = parse_theme_yaml(yaml);
  if (parsed) {
    out.valid = true;
    out.title = std::move(parsed->title);
    out.warnings = std::move(parsed->warnings);
  } else {
    out.errors = std::move(parsed.error());
  }
  return out;
}

std::string builtin_identity(std::string_view name) { return "ostrawind://themes/" + std::string(name) + ".yaml"; }

}  // namespace

std::string_view to_string(ThemeSource source) noexcept {
  return source == ThemeSource::builtin ? "built-in" : "user";
}

std::vector<DiscoveredTheme> discover_builtin_themes(const ThemeSourceBackend& backend) {
  std::vector<DiscoveredTheme> out;
  for (BuiltinThemeText& t : backend.list_builtin_yaml()) {
    std::string identity = builtin_identity(t.name);
    out.push_back(discovered(std::move(t.name), std::move(identity), t.yaml, ThemeSource::builtin));
  }
  return out;
}

std::vector<DiscoveredTheme> discover_user_themes(const ThemeSourceBackend& backend,
                                                  const std::filesystem::path& config_dir) {
  std::vector<DiscoveredTheme> out;
  for (UserThemeText& t : backend.list_user_yaml(config_dir)) {
    std::string identity = (config_dir / "themes" / (t.name + "." + t.extension)).string();
    out.push_back(discovered(std::move(t.name), std::move(identity), t.yaml, ThemeSource::user));
  }
  return out;
}

std::vector<DiscoveredTheme> discover_all_themes(const ThemeSourceBackend& backend,
                                                 const std::optional<std::filesystem::path>& config_dir) {
  std::vector<DiscoveredTheme> out = discover_builtin_themes(backend);
  if (config_dir) {
    for (DiscoveredTheme& t : discover_user_themes(backend, *config_dir)) out.push_back(std::move(t));
  }
  return out;
}

std::optional<Theme> load_theme_by_identity(std::string_view name, ThemeVariant variant, ColorMode mode,
                                            const ThemeSourceBackend& backend,
                                            const std::optional<std::filesystem::path>& config_dir) {
  std::optional<std::string> yaml;
  for (BuiltinThemeText& t : backend.list_builtin_yaml()) {
    if (t.name == name) {
      yaml = std::move(t.yaml);
      break;
    }
  }
  if (!yaml && config_dir) {
    for (UserThemeText& t : backend.list_user_yaml(*config_dir)) {
      if (t.name == name) {
        yaml = std::move(t.yaml);
        break;
      }
    }
  }
  if (!yaml) return std::nullopt;
  const auto parsed = parse_theme_yaml(*yaml);
  if (!parsed) {
    OW_LOG_WARN(kLogTarget, "theme failed to parse during runtime load", {"theme", std::string(name)},
                {"errors", join_messages(parsed.error())});
    return std::nullopt;
  }
  auto theme = build_theme(*parsed, variant, mode);
  if (!theme) {
    OW_LOG_WARN(kLogTarget, "theme failed validation during runtime load", {"theme", std::string(name)},
                {"errors", join_messages(theme.error())});
    return std::nullopt;
  }
  return *theme;
}

bool matches_builtin_theme_uri(std::string_view value, std::string_view name) {
  while (value.ends_with('/')) value.remove_suffix(1);
  const std::string stem = "ostrawind://themes/" + std::string(name);
  return value == stem + ".yaml" || value == stem + ".yml";
}

StartupTheme load_theme_for_startup_with_warning(const std::optional<std::string>& theme_file, ThemeVariant variant,
                                                 ColorMode mode, const ThemeSourceBackend& backend,
                                                 const DefaultThemeFn& default_theme) {
  if (!theme_file) return {default_theme(variant, mode), std::nullopt};
  const std::string& value = *theme_file;
  std::optional<std::string> yaml;
  if (value.starts_with("ostrawind://")) {
    for (BuiltinThemeText& t : backend.list_builtin_yaml()) {
      if (matches_builtin_theme_uri(value, t.name)) {
        yaml = std::move(t.yaml);
        break;
      }
    }
  } else {
    yaml = backend.read_user_theme(value);
  }
  if (!yaml) {
    OW_LOG_WARN(kLogTarget, "configured theme file not found; using built-in default", {"theme_path", value});
    return {default_theme(variant, mode), "Theme file '" + value + "' was not found; using the built-in default."};
  }
  const auto parsed = parse_theme_yaml(*yaml);
  if (!parsed) {
    const std::string errors = join_messages(parsed.error());
    OW_LOG_WARN(kLogTarget, "configured theme failed to parse on startup load; using built-in default",
                {"theme_path", value}, {"errors", errors});
    return {default_theme(variant, mode),
            "Theme file '" + value + "' could not be parsed (" + errors + "); using the built-in default."};
  }
  auto theme = build_theme(*parsed, variant, mode);
  if (!theme) {
    const std::string errors = join_messages(theme.error());
    OW_LOG_WARN(kLogTarget, "configured theme failed validation; using built-in default", {"theme_path", value},
                {"errors", errors});
    return {default_theme(variant, mode),
            "Theme file '" + value + "' failed validation (" + errors + "); using the built-in default."};
  }
  return {*theme, std::nullopt};
}

}  // namespace ow::tui_theme::loader
