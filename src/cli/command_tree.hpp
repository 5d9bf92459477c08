// The command tree: every command, option, positional and help text the executable accepts, as
// one CLI11 tree, plus the facts CLI11 has no place for (long help texts, value names of flags,
// record identifiers, the possible values of enumerations and their help texts). Walked by the
// parser, the help formatter and the command metadata and completion generators.
// Includes CLI11: only the files that walk the tree include this header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <CLI/CLI.hpp>

namespace ow::cli {

struct PossibleValue {
  std::string_view value;
  std::string_view help;  // empty when the enumeration has no value texts
};

struct OptionFacts {
  std::string_view id;          // the record field: "sessions_dir", "adventurous_auto_approve_plan"
  std::string_view value_name;  // flags have one too; it is shown only in the command metadata
  std::string_view long_help;   // empty: the short help serves both
  std::vector<PossibleValue> possible_values;
  bool repeatable = false;
};

struct CommandFacts {
  std::string_view long_about;    // empty: the about text serves both
  bool needs_subcommand = false;  // `print`: no subcommand prints its help on standard error
  bool is_help = false;           // the `help [COMMAND]...` subcommand
};

class CommandTree {
 public:
  CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  CLI::App& root() { return *root_; }
  const CLI::App& root() const { return *root_; }

  // Nothing for CLI11's own help and version flags.
  const OptionFacts* facts(const CLI::Option* option) const;
  const CommandFacts& facts(const CLI::App* app) const;

  // Visible means listed in help: hidden items are in the group "".
  static bool visible(const CLI::Option* option);
  static bool visible(const CLI::App* app);
  // "ostrawind", "ostrawind sessions repair".
  static std::string path_of(const CLI::App* app);

  // A command's options and subcommands are made when the parse reaches it. Before walking a
  // command the parse did not reach (help of another command, metadata, completions), fill it.
  void populate(const CLI::App* app);
  void populate_all() { populate_all(root_.get()); }

  // Registration, for the builder.
  OptionFacts& facts_of(const CLI::Option* option) { return options_[option]; }
  CommandFacts& facts_of(const CLI::App* app) { return commands_[app]; }
  void set_filler(const CLI::App* app, std::function<void()> filler);

 private:
  void populate_all(CLI::App* app);

  std::unique_ptr<CLI::App> root_;
  std::unordered_map<const CLI::Option*, OptionFacts> options_;
  std::unordered_map<const CLI::App*, CommandFacts> commands_;
  std::unordered_map<const CLI::App*, std::function<void()>> fillers_;
};

}  // namespace ow::cli
