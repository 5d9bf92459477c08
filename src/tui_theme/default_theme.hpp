// The built-in default theme. Its dark and light palettes are written once, as the theme file
// default_theme.yaml, which is compiled into the program; the compiled-in theme is read from
// that same text, so the file shipped as ostrawind://themes/default.yaml paints identically.
#pragma once

#include <string_view>

#include "tui_theme/theme.hpp"

namespace ow::tui_theme {

// The text of default_theme.yaml as it was at build time.
std::string_view default_theme_yaml() noexcept;

// The default theme for a variant, in the given colour mode. Both variants are read once per
// process, on first use (safe under concurrent first use); each call returns a copy. The text
// is part of the program, so failing to read it is a programming error: std::logic_error
// with "built-in default theme YAML must parse: ..." or "... must validate: ...".
Theme default_theme(ThemeVariant variant, ColorMode mode);

}  // namespace ow::tui_theme
