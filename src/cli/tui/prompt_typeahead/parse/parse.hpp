// What the user is typing in the prompt: the typeahead query of the word at the cursor, the
// slash command a submitted text is, and the message that explains a malformed one. Pure
// functions of the text and the slash-command table; positions count characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/slash_commands/table/command_table.hpp"

namespace ow::cli::tui::prompt_typeahead::parse {

using slash_commands::SlashCommandSpec;
using slash_commands::SlashSubmit;

// The first eight are the slash commands' argument pickers; None is no typeahead open.
enum class PromptTypeaheadKind : std::uint8_t {
  Model = 0,
  Facet = 1,
  Permissions = 2,
  Todo = 3,
  Jobs = 4,
  McpServer = 5,
  McpAction = 6,
  Theme = 7,
  SlashCommand = 8,
  Reference = 9,
  ModelOptionKey = 11,
  ModelOptionValue = 12,
  Lsp = 13,
  None = 14,
};

// The picker a slash command's argument is chosen in.
constexpr PromptTypeaheadKind argument_typeahead(slash_commands::SlashArgumentKind kind) {
  using A = slash_commands::SlashArgumentKind;
  switch (kind) {
    case A::Model: return PromptTypeaheadKind::Model;
    case A::Facet: return PromptTypeaheadKind::Facet;
    case A::Permissions: return PromptTypeaheadKind::Permissions;
    case A::Todo: return PromptTypeaheadKind::Todo;
    case A::Jobs: return PromptTypeaheadKind::Jobs;
    case A::McpServer: return PromptTypeaheadKind::McpServer;
    case A::McpAction: return PromptTypeaheadKind::McpAction;
    case A::Theme: return PromptTypeaheadKind::Theme;
  }
  return PromptTypeaheadKind::None;
}
// One of the argument pickers, whose list fills the prompt's scratch command.
constexpr bool is_argument_typeahead(PromptTypeaheadKind kind) { return kind < PromptTypeaheadKind::SlashCommand; }

// The text the typeahead shows when nothing matches.
std::string_view empty_list_text(PromptTypeaheadKind kind);

struct TypeaheadQuery {
  std::string token;        // from `start` to the cursor: what acceptance replaces
  std::size_t line = 0;
  std::size_t start = 0;    // character column
  std::size_t end = 0;      // the cursor's character column
  PromptTypeaheadKind kind = PromptTypeaheadKind::SlashCommand;
  std::string query;
  friend bool operator==(const TypeaheadQuery&, const TypeaheadQuery&) = default;
};

// The word at the cursor, when it opens a typeahead. Only the cursor line is decoded.
std::optional<TypeaheadQuery> parse_active_typeahead(std::span<const std::string> lines, std::size_t count,
                                                     std::size_t cursor_line, std::size_t cursor_column);

// The command a submitted text is; none for an ordinary prompt and for a malformed command.
std::optional<SlashSubmit> parse_slash_submit(std::string_view text);

// For a known command that `parse_slash_submit` refused: why, naming the canonical command.
// None when the text is not a command at all (it goes to the agent).
std::optional<std::string> slash_command_rejection_message(std::string_view text);

// --- Helpers, in the order the parse uses them --------------------------------------------------

// The name or an alias, ASCII case-insensitively.
bool slash_command_matches(const SlashCommandSpec& row, std::string_view name);
// The first matching row; "/feedback" is absent while feedback is disabled.
const SlashCommandSpec* find_slash_command(std::string_view name, bool feedback_disabled);
// Split at the first white space: the head, and the rest with its leading white space.
std::pair<std::string_view, std::string_view> split_command_head(std::string_view text);

struct SlashHead {
  std::string_view head;
  std::string_view rest;
  const SlashCommandSpec* row = nullptr;
};
// The one non-blank line of the text, as a known command.
std::optional<SlashHead> parse_slash_head(std::string_view text, bool feedback_disabled);

// A trimmed argument: a double-quoted one (backslash escapes, nothing but white space after
// the closing quote), or the text as it is.
std::optional<std::string> parse_single_argument(std::string_view text);
// Words split at white space; a word starting with a double quote is read as quoted.
std::optional<std::vector<std::string>> split_quoted_words(std::string_view text);
// The same, stopping once `limit` words are read (the rest is not looked at).
std::optional<std::vector<std::string>> split_words_at_most(std::string_view text, std::size_t limit);

std::optional<SlashSubmit> parse_goal_argument(std::string_view argument);
std::optional<SlashSubmit> parse_fyi_argument(std::string_view argument);
std::optional<SlashSubmit> parse_lsp_argument(std::string_view argument);
std::optional<SlashSubmit> parse_model_option_argument(std::string_view argument);

// OSTRAWIND_DISABLE_FEEDBACK is "1", read at each call.
bool feedback_disabled();

}  // namespace ow::cli::tui::prompt_typeahead::parse
