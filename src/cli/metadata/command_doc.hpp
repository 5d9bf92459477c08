// The command metadata document of `print commands`: one record per visible command of the
// grammar's tree, walked after the tree is complete, so help, this document and the completions
// never disagree. Hidden commands and arguments are left out; hidden aliases are still listed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"

namespace CLI {
class App;
}

namespace ow::cli {
class CommandTree;
}

namespace ow::cli::metadata {

enum class ArgumentKind : std::uint8_t { flag, option, positional };
OW_RL_DECLARE(ArgumentKind);

struct PossibleValueDoc {
  std::string name;
  std::vector<std::string> aliases;
  std::optional<std::string> help;
  friend bool operator==(const PossibleValueDoc&, const PossibleValueDoc&) = default;
};
OW_RL_DECLARE(PossibleValueDoc);

struct ArgumentDoc {
  std::string id;
  ArgumentKind kind = ArgumentKind::flag;
  std::optional<std::string> short_name;  // one character
  std::optional<std::string> long_name;   // without dashes
  std::vector<std::string> aliases;
  std::vector<std::string> visible_aliases;
  std::vector<std::string> value_names;
  std::vector<PossibleValueDoc> possible_values;
  std::optional<std::string> help;
  std::optional<std::string> long_help;
  bool required = false;
  bool multiple = false;
  // "set", "append", "set_true", "set_false", "count", "help", "help_short", "help_long", "version"
  std::string action;
  std::vector<std::string> default_values;
  friend bool operator==(const ArgumentDoc&, const ArgumentDoc&) = default;
};
OW_RL_DECLARE(ArgumentDoc);

struct CommandDoc {
  std::string name;
  std::vector<std::string> path;
  std::vector<std::string> aliases;
  std::vector<std::string> visible_aliases;
  std::optional<std::string> about;
  std::optional<std::string> long_about;
  std::optional<std::string> version;
  std::vector<ArgumentDoc> arguments;
  std::vector<CommandDoc> subcommands;
  friend bool operator==(const CommandDoc&, const CommandDoc&) = default;
};
OW_RL_DECLARE(CommandDoc);

// The document of `command` and everything below it. The tree must be complete
// (`CommandTree::populate_all`); `parent_path` is empty for the root.
CommandDoc build_command_doc(const CommandTree& tree, const CLI::App& command,
                             const std::vector<std::string>& parent_path = {});

// The whole grammar's document, built from a tree of its own.
CommandDoc grammar_command_doc();

}  // namespace ow::cli::metadata
