// The theme files of a running program: the built-in themes under "ostrawind://themes" and
// the YAML files of `<config>/themes`. Holds no state; every call reads afresh.
#pragma once

#include "tui_theme/loader/sources.hpp"

namespace ow::cli::tui::theme {

class ProductionThemeBackend final : public tui_theme::loader::ThemeSourceBackend {
 public:
  std::vector<tui_theme::loader::BuiltinThemeText> list_builtin_yaml() const override;
  std::vector<tui_theme::loader::UserThemeText> list_user_yaml(const std::filesystem::path& config_dir) const override;
  std::optional<std::string> read_user_theme(const std::filesystem::path& path) const override;
};

}  // namespace ow::cli::tui::theme
