#include "cli/metadata/command_doc.hpp"

#include <array>

#include "cli/command_tree.hpp"

namespace ow::cli::metadata {
namespace {

std::optional<std::string> text_or_null(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

enum class Builtin { none, help_short, help_long, version };

Builtin builtin_of(const CLI::App& app, const CLI::Option* option) {
  if (option == app.get_help_ptr()) return Builtin::help_short;
  if (option == app.get_help_all_ptr()) return Builtin::help_long;
  if (option == app.get_version_ptr()) return Builtin::version;
  return Builtin::none;
}

std::string_view builtin_action(Builtin builtin) {
  switch (builtin) {
    case Builtin::help_short:
      return "help_short";
    case Builtin::help_long:
      return "help_long";
    case Builtin::version:
      return "version";
    case Builtin::none:
      break;
  }
  return "help";
}

ArgumentKind kind_of(bool positional, std::string_view action) {
  if (positional) return ArgumentKind::positional;
  return action == "set" || action == "append" ? ArgumentKind::option : ArgumentKind::flag;
}

// CLI11's own help and version options carry no facts of ours: their identifier is their
// first name without dashes ("help", "h", "version").
ArgumentDoc builtin_argument(const CLI::Option& option, Builtin builtin) {
  ArgumentDoc doc;
  const auto& longs = option.get_lnames();
  const auto& shorts = option.get_snames();
  doc.id = !longs.empty() ? longs.front() : shorts.front();
  doc.action = builtin_action(builtin);
  doc.kind = kind_of(false, doc.action);
  if (!shorts.empty()) doc.short_name = shorts.front();
  if (!longs.empty()) doc.long_name = longs.front();
  doc.help = text_or_null(option.get_description());
  return doc;
}

ArgumentDoc declared_argument(const CommandTree& tree, const CLI::Option& option) {
  const OptionFacts* facts = tree.facts(&option);
  ArgumentDoc doc;
  doc.id = facts != nullptr ? std::string(facts->id) : option.get_name(true);
  const bool positional = option.get_positional();
  const bool takes_value = positional || option.get_items_expected_max() > 0;
  const bool repeatable = facts != nullptr && facts->repeatable;
  doc.action = takes_value ? (repeatable ? "append" : "set") : "set_true";
  doc.kind = kind_of(positional, doc.action);
  if (!option.get_snames().empty()) doc.short_name = option.get_snames().front();
  const auto& longs = option.get_lnames();
  if (!longs.empty()) {
    doc.long_name = longs.front();
    // The grammar declares no hidden long alias: every further long name is listed in help.
    doc.aliases.assign(longs.begin() + 1, longs.end());
    doc.visible_aliases = doc.aliases;
  }
  if (facts != nullptr && !facts->value_name.empty()) doc.value_names.emplace_back(facts->value_name);
  if (facts != nullptr) {
    for (const PossibleValue& value : facts->possible_values)
      doc.possible_values.push_back({std::string(value.value), {}, text_or_null(value.help)});
  }
  doc.help = text_or_null(option.get_description());
  if (facts != nullptr) doc.long_help = text_or_null(facts->long_help);
  doc.required = option.get_required();
  doc.multiple = doc.action == "append";
  if (!option.get_default_str().empty()) {
    doc.default_values.push_back(option.get_default_str());
  } else if (doc.action == "set_true") {
    doc.default_values.emplace_back("false");
  }
  return doc;
}

// What `help [COMMAND]...` takes: its help shows it as an argument, so the document does too.
ArgumentDoc help_command_words() {
  ArgumentDoc doc;
  doc.id = "subcommand";
  doc.kind = ArgumentKind::positional;
  doc.value_names = {"COMMAND"};
  doc.help = "Print help for the subcommand(s)";
  doc.multiple = true;
  doc.action = "append";
  return doc;
}

}  // namespace

CommandDoc build_command_doc(const CommandTree& tree, const CLI::App& command,
                             const std::vector<std::string>& parent_path) {
  CommandDoc doc;
  doc.name = command.get_name();
  doc.path = parent_path;
  doc.path.push_back(doc.name);
  // A command's aliases are all hidden: help lists none of them.
  doc.aliases = command.get_aliases();
  doc.about = text_or_null(command.get_description());
  doc.long_about = text_or_null(tree.facts(&command).long_about);
  if (command.get_parent() == nullptr) doc.version = OW_VERSION;

  // The arguments in declaration order, then what CLI11 adds, in the order help lists them:
  // -h, --help, -V/--version.
  std::array<std::optional<ArgumentDoc>, 3> builtins;
  for (const CLI::Option* option : command.get_options()) {
    if (const Builtin builtin = builtin_of(command, option); builtin != Builtin::none) {
      builtins[static_cast<std::size_t>(builtin) - 1] = builtin_argument(*option, builtin);
    } else if (CommandTree::visible(option)) {
      doc.arguments.push_back(declared_argument(tree, *option));
    }
  }
  if (tree.facts(&command).is_help) doc.arguments.push_back(help_command_words());
  for (std::optional<ArgumentDoc>& builtin : builtins) {
    if (builtin) doc.arguments.push_back(std::move(*builtin));
  }

  for (const CLI::App* sub : const_cast<CLI::App&>(command).get_subcommands([](CLI::App*) { return true; })) {
    if (CommandTree::visible(sub)) doc.subcommands.push_back(build_command_doc(tree, *sub, doc.path));
  }
  return doc;
}

CommandDoc grammar_command_doc() {
  CommandTree tree;
  tree.populate_all();
  return build_command_doc(tree, tree.root());
}

}  // namespace ow::cli::metadata
