// Theme files: YAML text to a parsed file (references resolved, schema checked, styles read)
// and a parsed file to a Theme for one variant and colour mode. Every failure is one short
// English message; a parse never yields a partial theme.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/document/document_value.hpp"
#include "tui_theme/theme.hpp"

namespace ow::tui_theme::loader {

struct ParsedVariant {
  std::vector<std::pair<ThemeToken, TokenStyle>> entries;   // file order, recognised tokens only
  std::optional<tui::Color> body_fg;
  std::optional<tui::Color> app_background_bg;
  friend bool operator==(const ParsedVariant&, const ParsedVariant&) = default;
};

struct ParsedThemeFile {
  std::string title;
  ParsedVariant dark;
  ParsedVariant light;
  std::vector<std::string> warnings;   // dark's first, each variant in file order
  friend bool operator==(const ParsedThemeFile&, const ParsedThemeFile&) = default;
};

struct ThemeRefError {
  enum class Kind { SiblingKeys, RefNotString, NotFragmentPointer, TargetNotFound, MalformedPointer, Cycle };
  Kind kind = Kind::TargetNotFound;
  std::string detail;   // what fills the message's placeholder, already formatted
  std::string message() const;
};

struct ThemeValidationError {
  enum class Kind {
    RootNotMap, InvalidVersion, InvalidTitle, MissingTopLevelKey, UnknownTopLevelKey, NotAMap, UnknownTokenKey,
    InvalidColor, ModifierNotBoolean, MissingBodyForeground, MissingAppBackground,
  };
  Kind kind = Kind::RootNotMap;
  std::string message;   // the complete text
};

// One message: "YAML parse error: ...", a reference error or a schema error.
std::expected<ParsedThemeFile, std::vector<std::string>> parse_theme_yaml(std::string_view text);

// The document with every {$ref: "#/..."} map replaced by the value it points to.
std::expected<config::DocumentValue, ThemeRefError> resolve_refs(const config::DocumentValue& document);

// Schema check and style reading of a resolved document.
std::expected<ParsedThemeFile, ThemeValidationError> parse_theme_value(const config::DocumentValue& document);

// Messages for a variant that cannot serve as a theme (no body `fg`, no app_background `bg`).
std::vector<std::string> validate_fallback(const ParsedVariant& variant, std::string_view variant_name);

std::expected<Theme, std::vector<std::string>> build_theme(const ParsedThemeFile& parsed, ThemeVariant variant,
                                                           ColorMode mode);

// Messages joined with "; ", as warnings and internal errors show a list.
std::string join_messages(const std::vector<std::string>& messages);

}  // namespace ow::tui_theme::loader
