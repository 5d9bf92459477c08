#include "cli/tui/prompt_typeahead/parse/parse.hpp"

#include <cstdlib>
#include <limits>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace ow::cli::tui::prompt_typeahead::parse {

namespace {

using slash_commands::FyiCommand;
using slash_commands::GoalCommand;
using slash_commands::ModelOptionCommand;
using slash_commands::SlashArgumentKind;
using slash_commands::SlashCommandKind;
using slash_commands::SystemAction;
using Tag = SlashCommandKind::Tag;

// One character at `i`, with ASCII decoded inline: these scans run on every keystroke over
// lines that may be very long.
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  return base::decode_utf8_at(text, i);
}

bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return base::is_unicode_whitespace(c);
}

// The byte index of the first white-space character at or after `from`, or the size.
std::size_t find_whitespace(std::string_view text, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size();) {
    const auto [c, n] = char_at(text, i);
    if (is_space(c)) return i;
    i += n;
  }
  return text.size();
}

// The byte index of the first character at or after `from` that is not white space.
std::size_t skip_whitespace(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size();) {
    const auto [c, n] = char_at(text, i);
    if (!is_space(c)) return i;
    i += n;
  }
  return text.size();
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += char_at(text, i).second;
  return count;
}

// Split once at the first white space; both halves trimmed.
std::pair<std::string_view, std::string_view> split_once(std::string_view argument) {
  const std::size_t at = find_whitespace(argument);
  return {base::trim_unicode_whitespace(argument.substr(0, at)), base::trim_unicode_whitespace(argument.substr(at))};
}

std::string_view first_word(std::string_view argument) { return argument.substr(0, find_whitespace(argument)); }

// Reads a quoted word whose opening quote is at `text[0]`; the index just past the closing
// quote, or none when it is never closed.
std::optional<std::size_t> read_quoted(std::string_view text, std::string& out) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      out.push_back(text[i]);  // the escaped byte; a multi-byte character's tail follows as is
    } else if (c == '"') {
      return i + 1;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

SlashSubmit submit(auto variant) { return SlashSubmit{std::move(variant)}; }

std::optional<SlashSubmit> parse_mcp_argument(std::string_view argument) {
  if (argument.empty()) return submit(SlashSubmit::OpenArgumentPicker{SlashArgumentKind::McpServer});
  const auto [server, action] = split_once(argument);
  if (action.empty()) return submit(SlashSubmit::OpenArgumentPicker{SlashArgumentKind::McpServer});
  if (action != "enable" && action != "disable") return std::nullopt;
  return submit(SlashSubmit::Mcp{std::string(server), std::string(action)});
}

std::optional<SlashSubmit> parse_argument(SlashArgumentKind kind, std::string_view argument, std::string_view text) {
  if (kind == SlashArgumentKind::Todo && argument.empty()) return submit(SlashSubmit::SystemAction{SystemAction::ShowTodos});
  if (kind == SlashArgumentKind::Jobs && argument.empty()) return submit(SlashSubmit::SystemAction{SystemAction::ShowJobs});
  if (kind == SlashArgumentKind::McpServer) return parse_mcp_argument(argument);
  if (argument.empty()) return submit(SlashSubmit::OpenArgumentPicker{kind});
  auto value = parse_single_argument(argument);
  if (!value) return std::nullopt;
  return submit(SlashSubmit::Argument{kind, std::move(*value), std::string(base::trim_unicode_whitespace(text))});
}

std::string quoted_message(std::string_view before, std::string_view word, std::string_view after) {
  std::string out(before);
  out += '"';
  out += word;
  out += '"';
  out += after;
  return out;
}

}  // namespace

std::string_view empty_list_text(PromptTypeaheadKind kind) {
  using K = PromptTypeaheadKind;
  switch (kind) {
    case K::Model: return "No models";
    case K::Facet: return "No facets";
    case K::Permissions: return "No permission modes";
    case K::Todo: return "No todos";
    case K::Jobs: return "No jobs";
    case K::McpServer: return "No MCP servers";
    case K::McpAction: return "No MCP actions";
    case K::Theme: return "No themes";
    case K::SlashCommand: return "No slash commands";
    case K::Reference: return "No files, skills, or subagents";
    case K::ModelOptionKey: return "No options for this model";
    case K::ModelOptionValue: return "No values";
    case K::Lsp: return "No LSP subcommands";
    case K::None: break;
  }
  return "";
}

bool feedback_disabled() {
  const char* value = std::getenv("OSTRAWIND_DISABLE_FEEDBACK");
  return value != nullptr && std::string_view(value) == "1";
}

bool slash_command_matches(const SlashCommandSpec& row, std::string_view name) {
  if (base::ascii_iequal(row.name, name)) return true;
  for (std::string_view alias : row.aliases) {
    if (base::ascii_iequal(alias, name)) return true;
  }
  return false;
}

const SlashCommandSpec* find_slash_command(std::string_view name, bool feedback_disabled) {
  for (const SlashCommandSpec& row : slash_commands::slash_command_table()) {
    if (!slash_command_matches(row, name)) continue;
    if (feedback_disabled && row.name == "/feedback") return nullptr;
    return &row;
  }
  return nullptr;
}

std::pair<std::string_view, std::string_view> split_command_head(std::string_view text) {
  const std::size_t at = find_whitespace(text);
  return {text.substr(0, at), text.substr(at)};
}

std::optional<SlashHead> parse_slash_head(std::string_view text, bool feedback_disabled) {
  std::optional<std::string_view> command_line;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = base::trim_unicode_whitespace(line);
    if (!trimmed.empty()) {
      if (command_line) return std::nullopt;  // a second non-blank line: an ordinary prompt
      command_line = trimmed;
    }
    start = end + 1;
  }
  if (!command_line || *command_line != base::trim_unicode_whitespace(text)) return std::nullopt;
  const auto [head, rest] = split_command_head(*command_line);
  const SlashCommandSpec* row = find_slash_command(head, feedback_disabled);
  if (row == nullptr) return std::nullopt;
  return SlashHead{head, rest, row};
}

std::optional<std::string> parse_single_argument(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!text.starts_with('"')) return std::string(text);
  std::string out;
  const auto end = read_quoted(text, out);
  if (!end || skip_whitespace(text, *end) != text.size()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> split_quoted_words(std::string_view text) {
  return split_words_at_most(text, std::numeric_limits<std::size_t>::max());
}

std::optional<std::vector<std::string>> split_words_at_most(std::string_view text, std::size_t limit) {
  std::vector<std::string> words;
  for (std::size_t i = skip_whitespace(text, 0); i < text.size() && words.size() < limit; i = skip_whitespace(text, i)) {
    if (text[i] == '"') {
      std::string word;
      const auto end = read_quoted(text.substr(i), word);
      if (!end) return std::nullopt;
      i += *end;
      if (i < text.size() && find_whitespace(text, i) != i) return std::nullopt;
      words.push_back(std::move(word));
    } else {
      const std::size_t end = find_whitespace(text, i);
      words.emplace_back(text.substr(i, end - i));
      i = end;
    }
  }
  return words;
}

std::optional<SlashSubmit> parse_goal_argument(std::string_view argument) {
  if (argument.empty()) return submit(SlashSubmit::Goal{GoalCommand{GoalCommand::Status{}}});
  const auto [verb, remainder] = split_once(argument);
  if (verb == "set") {
    if (remainder.empty()) return std::nullopt;
    return submit(SlashSubmit::Goal{GoalCommand{GoalCommand::Set{std::string(remainder)}}});
  }
  if (verb == "pause") return submit(SlashSubmit::Goal{GoalCommand{GoalCommand::Pause{}}});
  if (verb == "resume") return submit(SlashSubmit::Goal{GoalCommand{GoalCommand::Resume{}}});
  if (verb == "clear") return submit(SlashSubmit::Goal{GoalCommand{GoalCommand::Clear{}}});
  return std::nullopt;
}

std::optional<SlashSubmit> parse_fyi_argument(std::string_view argument) {
  if (argument.empty()) return submit(SlashSubmit::Fyi{FyiCommand::Toggle});
  const std::string_view word = first_word(argument);
  if (word == "open") return submit(SlashSubmit::Fyi{FyiCommand::Open});
  if (word == "close") return submit(SlashSubmit::Fyi{FyiCommand::Close});
  return std::nullopt;
}

std::optional<SlashSubmit> parse_lsp_argument(std::string_view argument) {
  // A second word already refuses the line: the rest need not be split.
  const auto words = split_words_at_most(argument, 2);
  if (!words) return std::nullopt;
  if (words->empty() || (words->size() == 1 && base::ascii_iequal((*words)[0], "status"))) {
    return submit(SlashSubmit::LspStatus{});
  }
  return std::nullopt;
}

std::optional<SlashSubmit> parse_model_option_argument(std::string_view argument) {
  // A third word already refuses the line: the rest need not be split.
  const auto words = split_words_at_most(argument, 3);
  if (!words) return std::nullopt;
  const auto command = [](auto v) { return submit(SlashSubmit::ModelOption{ModelOptionCommand{std::move(v)}}); };
  if (words->empty()) return command(ModelOptionCommand::Status{});
  if (words->size() == 1) {
    if (base::ascii_iequal((*words)[0], "status")) return command(ModelOptionCommand::Status{});
    return std::nullopt;
  }
  if (words->size() > 2) return std::nullopt;
  auto key = core::RequestOptionKey::make((*words)[0]);
  if (!key) return std::nullopt;
  const std::string& value = (*words)[1];
  if (base::ascii_iequal(value, "inherit") || base::ascii_iequal(value, "unset")) {
    return command(ModelOptionCommand::Unset{std::move(*key)});
  }
  if (base::ascii_iequal(value, "true") || base::ascii_iequal(value, "false")) {
    return command(ModelOptionCommand::Set{std::move(*key), core::RequestOptionValue::boolean(base::ascii_lowercase(value[0]) == 't')});
  }
  auto bounded = core::BoundedRequestOptionString::make(value);
  if (!bounded) return std::nullopt;
  return command(ModelOptionCommand::Set{std::move(*key), core::RequestOptionValue::open(std::move(*bounded))});
}

std::optional<SlashSubmit> parse_slash_submit(std::string_view text) {
  const auto head = parse_slash_head(text, feedback_disabled());
  if (!head) return std::nullopt;
  const std::string_view argument = base::trim_unicode_whitespace(head->rest);
  const SlashCommandKind kind = head->row->kind;
  switch (kind.tag) {
    case Tag::SystemAction:
      if (kind.action() == SystemAction::Goal) return parse_goal_argument(argument);
      if (kind.action() == SystemAction::Fyi) return parse_fyi_argument(argument);
      if (!argument.empty()) return std::nullopt;
      return submit(SlashSubmit::SystemAction{kind.action()});
    case Tag::ModelOption: return parse_model_option_argument(argument);
    case Tag::Lsp: return parse_lsp_argument(argument);
    case Tag::Argument: return parse_argument(kind.argument_kind(), argument, text);
    case Tag::TextAction: return submit(SlashSubmit::TextAction{kind.action(), std::string(argument)});
  }
  return std::nullopt;
}

std::optional<std::string> slash_command_rejection_message(std::string_view text) {
  const auto head = parse_slash_head(text, feedback_disabled());
  if (!head) return std::nullopt;
  if (parse_slash_submit(text)) return std::nullopt;
  const std::string_view argument = base::trim_unicode_whitespace(head->rest);
  const std::string name(head->row->name);
  const SlashCommandKind kind = head->row->kind;
  switch (kind.tag) {
    case Tag::ModelOption:
      return "Invalid /model-option form. Use /model-option status, or /model-option <key> <value|unset>";
    case Tag::Lsp: return name + " accepts no arguments or the `status` subcommand";
    case Tag::Argument:
      if (kind.argument_kind() == SlashArgumentKind::McpServer) {
        const std::string_view action = split_once(argument).second;
        if (action.empty() || action == "enable" || action == "disable") return std::nullopt;
        return quoted_message("Unknown /mcp action: ", action, ". Valid actions: enable, disable");
      }
      if (!argument.empty() && !parse_single_argument(argument)) return "Invalid argument for " + name;
      return std::nullopt;
    case Tag::SystemAction:
      if (kind.action() == SystemAction::Goal) {
        const std::string_view word = first_word(argument);
        if (word == "set") return "/goal set requires text: /goal set <description>";
        return quoted_message("Unknown /goal subcommand: ", word,
                              ". Valid: set <text>, pause, resume, clear (or no argument for status).");
      }
      if (kind.action() == SystemAction::Fyi) {
        return quoted_message("Unknown /fyi subcommand: ", first_word(argument),
                              ". Valid: open, close (or no argument to toggle the history).");
      }
      if (!argument.empty()) return name + " takes no arguments";
      return std::nullopt;
    case Tag::TextAction: return std::nullopt;
  }
  return std::nullopt;
}

// --- The typeahead at the cursor -----------------------------------------------------------------

namespace {

// A query over `line` from byte `from` to the cursor; one leading double quote is dropped.
TypeaheadQuery argument_query(std::string_view line, std::size_t line_index, std::size_t from, std::size_t cursor_byte,
                              std::size_t cursor_column, PromptTypeaheadKind kind) {
  if (from < cursor_byte && line[from] == '"') ++from;
  TypeaheadQuery q;
  q.token = std::string(line.substr(from, cursor_byte - from));
  q.line = line_index;
  q.start = count_chars(line.substr(0, from));
  q.end = cursor_column;
  q.kind = kind;
  q.query = q.token;
  return q;
}

// The start of the next word after the word at `from`, when white space follows that word and
// the next word starts at or before the cursor.
std::optional<std::size_t> second_word_start(std::string_view line, std::size_t from, std::size_t cursor_byte) {
  const std::size_t word_end = find_whitespace(line.substr(0, cursor_byte), from);
  if (word_end >= cursor_byte) return std::nullopt;
  const std::size_t next = skip_whitespace(line, word_end);
  if (next > cursor_byte) return std::nullopt;
  return next;
}

std::optional<TypeaheadQuery> slash_typeahead(std::string_view line, std::size_t cursor_byte, std::size_t cursor_column) {
  const std::string_view prefix = line.substr(0, cursor_byte);
  const auto [head, rest] = split_command_head(prefix);
  if (count_chars(head) >= cursor_column) {
    return TypeaheadQuery{std::string(prefix), 0, 0, cursor_column, PromptTypeaheadKind::SlashCommand,
                          std::string(prefix.substr(1))};
  }
  const SlashCommandSpec* row = find_slash_command(head, feedback_disabled());
  if (row == nullptr) return std::nullopt;
  const std::size_t s = skip_whitespace(line, head.size());
  if (cursor_byte < s) return std::nullopt;
  const SlashCommandKind kind = row->kind;
  switch (kind.tag) {
    case Tag::Lsp: return argument_query(line, 0, s, cursor_byte, cursor_column, PromptTypeaheadKind::Lsp);
    case Tag::ModelOption:
      if (auto value = second_word_start(line, s, cursor_byte)) {
        return argument_query(line, 0, *value, cursor_byte, cursor_column, PromptTypeaheadKind::ModelOptionValue);
      }
      return argument_query(line, 0, s, cursor_byte, cursor_column, PromptTypeaheadKind::ModelOptionKey);
    case Tag::Argument:
      if (kind.argument_kind() == SlashArgumentKind::McpServer) {
        if (auto action = second_word_start(line, s, cursor_byte)) {
          return argument_query(line, 0, *action, cursor_byte, cursor_column, PromptTypeaheadKind::McpAction);
        }
      }
      return argument_query(line, 0, s, cursor_byte, cursor_column, argument_typeahead(kind.argument_kind()));
    case Tag::SystemAction:
    case Tag::TextAction: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TypeaheadQuery> parse_active_typeahead(std::span<const std::string> lines, std::size_t count,
                                                     std::size_t cursor_line, std::size_t cursor_column) {
  if (cursor_line >= count || cursor_line >= lines.size()) return std::nullopt;
  const std::string_view line = lines[cursor_line];

  // One walk to the cursor: its byte index, where the word at it starts, and where the last
  // quoted reference ("@\"" at a word start) that is still open begins.
  std::size_t byte = 0, column = 0;
  std::size_t word_byte = 0, word_column = 0;
  bool quote_open = false;
  std::size_t quote_byte = 0, quote_column = 0;
  while (column < cursor_column) {
    if (byte >= line.size()) return std::nullopt;  // the cursor lies past the line's end
    const auto [c, n] = char_at(line, byte);
    if (c == '"' && quote_open && quote_byte + 1 != byte) {
      quote_open = false;
    } else if (c == '@' && byte == word_byte && byte + 1 < line.size() && line[byte + 1] == '"') {
      quote_open = true;
      quote_byte = byte;
      quote_column = column;
    }
    byte += n;
    ++column;
    if (is_space(c)) {
      word_byte = byte;
      word_column = column;
    }
  }
  // A quoted reference may hold white space: its word starts at the "@".
  if (quote_open && quote_byte < word_byte) {
    word_byte = quote_byte;
    word_column = quote_column;
  }
  const std::string_view token = line.substr(word_byte, byte - word_byte);

  if (token.starts_with('@')) {
    TypeaheadQuery q{std::string(token), cursor_line, word_column, cursor_column, PromptTypeaheadKind::Reference, {}};
    if (token.starts_with("@\"")) {
      q.query = std::string(token.substr(2));
      return q;
    }
    const std::string_view r = token.substr(1);
    if (r.starts_with("a:")) {
      q.query = "subagent:" + std::string(r.substr(2));
    } else if (r.starts_with("s:")) {
      q.query = "skill:" + std::string(r.substr(2));
    } else if (r.starts_with("m:")) {
      q.query = "model:" + std::string(r.substr(2));
    } else {
      q.query = std::string(r);
    }
    if (q.query.starts_with("model:")) {
      if (const std::size_t paren = q.query.find('('); paren != std::string::npos) q.query.resize(paren);
    }
    return q;
  }

  if (cursor_line != 0 || !line.starts_with('/')) return std::nullopt;
  return slash_typeahead(line, byte, cursor_column);
}

}  // namespace ow::cli::tui::prompt_typeahead::parse
