#include "tui_theme/model_family.hpp"

#include <array>
#include <string>

#include "base/utf8.hpp"

namespace ow::tui_theme {
namespace {

struct FamilyRule {
  std::string_view substring;
  ThemeToken token;
};

// Tested in this order; the first contained substring wins ("mimo-minimax" is MiMo).
constexpr std::array<FamilyRule, 13> kRules = {{
    {"claude", ThemeToken::family_claude},
    {"openai", ThemeToken::family_openai},
    {"gpt", ThemeToken::family_openai},
    {"gemini", ThemeToken::family_gemini},
    {"glm", ThemeToken::family_glm},
    {"deepseek", ThemeToken::family_deepseek},
    {"mimo", ThemeToken::family_mimo},
    {"minimax", ThemeToken::family_minimax},
    {"nvidia", ThemeToken::family_nvidia},
    {"nemotron", ThemeToken::family_nvidia},
    {"kimi", ThemeToken::family_kimi},
    {"ollama", ThemeToken::family_ollama},
    {"llama", ThemeToken::family_ollama},
}};

}  // namespace

ThemeToken family_token_for_model(std::optional<std::string_view> model_name) {
  if (!model_name) return ThemeToken::family_unknown;
  const std::string_view trimmed = base::trim_unicode_whitespace(*model_name);
  if (trimmed.empty()) return ThemeToken::family_unknown;
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const FamilyRule& rule : kRules) {
    if (lower.find(rule.substring) != std::string::npos) return rule.token;
  }
  return ThemeToken::family_unknown;
}

}  // namespace ow::tui_theme
