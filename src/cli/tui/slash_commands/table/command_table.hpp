// The 30 slash commands the prompt understands, in lookup and listing order, and the parsed
// form of a submitted command line. The table is static data; nothing here keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/options/request_option_values.hpp"

namespace ow::cli::tui::slash_commands {

enum class SystemAction : std::uint8_t {
  Help = 0,
  Rewind = 1,
  ShowTodos = 2,
  ShowJobs = 3,
  Title = 4,
  StarSession = 5,
  Compact = 6,
  ClearContext = 7,
  ResetShell = 8,
  Refresh = 9,
  Quit = 10,
  Detach = 11,
  Version = 12,
  AdventurousHandoff = 13,
  InputDebug = 14,
  DaemonReload = 15,
  Goal = 16,
  Feedback = 17,
  BackgroundShell = 18,
  Plugins = 19,
  License = 20,
  ExportSession = 21,
  Fyi = 22,
};

enum class SlashArgumentKind : std::uint8_t {
  Model = 0,
  Facet = 1,
  Permissions = 2,
  Todo = 3,
  Jobs = 4,
  McpServer = 5,
  McpAction = 6,
  Theme = 7,
};

// Two bytes: the tag and, for SystemAction, Argument and TextAction, the payload.
struct SlashCommandKind {
  enum class Tag : std::uint8_t { SystemAction = 0, ModelOption = 1, Lsp = 2, Argument = 3, TextAction = 4 };
  Tag tag = Tag::SystemAction;
  std::uint8_t payload = 0;

  static constexpr SlashCommandKind system(SystemAction a) { return {Tag::SystemAction, static_cast<std::uint8_t>(a)}; }
  static constexpr SlashCommandKind model_option() { return {Tag::ModelOption, 0}; }
  static constexpr SlashCommandKind lsp() { return {Tag::Lsp, 0}; }
  static constexpr SlashCommandKind argument(SlashArgumentKind k) { return {Tag::Argument, static_cast<std::uint8_t>(k)}; }
  static constexpr SlashCommandKind text(SystemAction a) { return {Tag::TextAction, static_cast<std::uint8_t>(a)}; }

  constexpr SystemAction action() const { return static_cast<SystemAction>(payload); }
  constexpr SlashArgumentKind argument_kind() const { return static_cast<SlashArgumentKind>(payload); }

  // The payload of ModelOption and Lsp carries nothing.
  friend constexpr bool operator==(const SlashCommandKind& a, const SlashCommandKind& b) {
    if (a.tag != b.tag) return false;
    return a.tag == Tag::ModelOption || a.tag == Tag::Lsp || a.payload == b.payload;
  }
};

struct SlashCommandSpec {
  std::string_view name;  // canonical, with its slash
  std::span<const std::string_view> aliases;
  std::string_view description;
  SlashCommandKind kind;
  // Listed by the typeahead only for a query starting with "adv"; parsing ignores it.
  bool hidden = false;
};

inline constexpr std::size_t kSlashCommandCount = 30;
std::span<const SlashCommandSpec, kSlashCommandCount> slash_command_table();

// --- The parsed command -------------------------------------------------------------------------

struct ModelOptionCommand {
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Set {
    core::RequestOptionKey key;
    core::RequestOptionValue value;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Unset {
    core::RequestOptionKey key;
    friend bool operator==(const Unset&, const Unset&) = default;
  };
  std::variant<Status, Set, Unset> v;
  friend bool operator==(const ModelOptionCommand&, const ModelOptionCommand&) = default;
};

struct GoalCommand {
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Set {
    std::string text;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Pause {
    friend bool operator==(const Pause&, const Pause&) = default;
  };
  struct Resume {
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  struct Clear {
    friend bool operator==(const Clear&, const Clear&) = default;
  };
  std::variant<Status, Set, Pause, Resume, Clear> v;
  friend bool operator==(const GoalCommand&, const GoalCommand&) = default;
};

enum class FyiCommand : std::uint8_t { Toggle = 0, Open = 1, Close = 2 };

struct SlashSubmit {
  struct SystemAction {
    slash_commands::SystemAction action = slash_commands::SystemAction::Help;
    friend bool operator==(const SystemAction&, const SystemAction&) = default;
  };
  struct LspStatus {
    friend bool operator==(const LspStatus&, const LspStatus&) = default;
  };
  struct ModelOption {
    ModelOptionCommand command;
    friend bool operator==(const ModelOption&, const ModelOption&) = default;
  };
  struct OpenArgumentPicker {
    SlashArgumentKind kind = SlashArgumentKind::Model;
    friend bool operator==(const OpenArgumentPicker&, const OpenArgumentPicker&) = default;
  };
  struct TextAction {
    slash_commands::SystemAction action = slash_commands::SystemAction::Title;
    std::string text;  // the argument trimmed, possibly empty
    friend bool operator==(const TextAction&, const TextAction&) = default;
  };
  struct Argument {
    SlashArgumentKind kind = SlashArgumentKind::Model;
    std::string argument;  // unquoted
    std::string raw_line;  // the whole input trimmed
    friend bool operator==(const Argument&, const Argument&) = default;
  };
  struct Mcp {
    std::string server;
    std::string action;  // "enable" or "disable"
    friend bool operator==(const Mcp&, const Mcp&) = default;
  };
  struct Goal {
    GoalCommand command;
    friend bool operator==(const Goal&, const Goal&) = default;
  };
  struct Fyi {
    FyiCommand command = FyiCommand::Toggle;
    friend bool operator==(const Fyi&, const Fyi&) = default;
  };
  std::variant<SystemAction, LspStatus, ModelOption, OpenArgumentPicker, TextAction, Argument, Mcp, Goal, Fyi> v;
  friend bool operator==(const SlashSubmit&, const SlashSubmit&) = default;
};

}  // namespace ow::cli::tui::slash_commands
