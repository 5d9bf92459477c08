// `ostrawind theme`: the theme files discovery finds, the colour-token catalogue with the
// built-in default styles, and the validation of one theme file or of every discovered one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "cli/cli_types.hpp"
#include "cli/report.hpp"
#include "tui_kit/color.hpp"
#include "tui_theme/loader/sources.hpp"
#include "tui_theme/token.hpp"

namespace ow::cli::commands::theme {

struct TokenStyleJson {
  std::optional<std::string> fg;
  std::optional<std::string> bg;
  std::vector<std::string> modifiers;
};
OW_RL_DECLARE(TokenStyleJson);

struct TokenCatalogEntry {
  std::string name;
  std::string category;
  std::string description;
  bool required = false;
  std::optional<std::string> usage_notes;
  TokenStyleJson dark_style;
  TokenStyleJson light_style;
};
OW_RL_DECLARE(TokenCatalogEntry);

struct ThemeListJsonEntry {
  std::string identity;
  std::string source;
  std::string location;
  std::optional<std::string> title;
  bool valid = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
OW_RL_DECLARE(ThemeListJsonEntry);

// "Rgb(r, g, b)" as "#rrggbb", every other colour by its name ("Reset", "Indexed(208)").
std::optional<std::string> color_text(const std::optional<::ow::tui::Color>& color);
TokenStyleJson style_json(const tui_theme::TokenStyle& style);
TokenCatalogEntry catalog_entry_for_token(tui_theme::ThemeToken token, const tui_theme::TokenStyle& dark,
                                          const tui_theme::TokenStyle& light);
// The colour text, or "—" when the style sets none.
std::string style_fg_text(const TokenStyleJson& style);
std::string style_bg_text(const TokenStyleJson& style);

// What a run reads and where it writes; the production values come from `run`'s overload.
struct ThemeEnv {
  const tui_theme::loader::ThemeSourceBackend* backend = nullptr;
  std::optional<std::filesystem::path> config_dir;
  // False when standard output is gone.
  std::function<bool(std::string_view)> write;
};

CommandOutcome run(const ThemeArgs& args, const ThemeEnv& env);
CommandOutcome run(const ThemeArgs& args);

}  // namespace ow::cli::commands::theme
