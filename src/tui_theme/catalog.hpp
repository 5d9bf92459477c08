// The static metadata of every colour token (name, description, category, usage notes) and
// the lookup of a token by its name, as theme files and the token listing use them.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "tui_theme/token.hpp"

namespace ow::tui_theme::catalog {

struct TokenMetadata {
  std::string_view name;          // the key in theme files
  std::string_view description;   // one sentence on the token's role
  TokenCategory category = TokenCategory::base;
  bool required = false;          // a theme must style it (body, app_background)
  std::optional<std::string_view> usage_notes;
};

const TokenMetadata& metadata_for(ThemeToken token) noexcept;

// The metadata of all tokens, in catalogue order.
std::span<const TokenMetadata, kTokenCount> all_metadata() noexcept;

// Exact and case-sensitive: "body" is a token, "Body" is not.
std::optional<ThemeToken> token_from_name(std::string_view name) noexcept;

// "Base", "Semantic", ... "Animation".
std::string_view category_label(TokenCategory category) noexcept;

}  // namespace ow::tui_theme::catalog
