// The command metadata document over the real grammar: the items a walker of the tree could get
// wrong (kinds, actions, defaults, what CLI11 adds, hidden items), every field written, and help
// and the document agreeing on every command.
#include "cli/metadata/command_doc.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/record/api.hpp"
#include "cli/command_tree.hpp"
#include "cli/help_format.hpp"

namespace ow::cli::metadata {
namespace {

const CommandDoc* find_command(const CommandDoc& root, const std::vector<std::string>& names) {
  const CommandDoc* at = &root;
  for (const std::string& name : names) {
    const CommandDoc* next = nullptr;
    for (const CommandDoc& sub : at->subcommands) {
      if (sub.name == name) next = &sub;
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

std::vector<std::string> ids_of(const CommandDoc& command) {
  std::vector<std::string> ids;
  for (const ArgumentDoc& argument : command.arguments) ids.push_back(argument.id);
  return ids;
}

const CommandDoc& grammar() {
  static const CommandDoc doc = grammar_command_doc();
  return doc;
}

TEST(CommandDoc, TheRootAndWhatIsHidden) {
  const CommandDoc& root = grammar();
  EXPECT_EQ(root.name, "ostrawind");
  EXPECT_EQ(root.path, std::vector<std::string>{"ostrawind"});
  EXPECT_EQ(root.version, "0.10.2");
  EXPECT_EQ(root.about, "Ostrawind CLI");
  EXPECT_EQ(root.long_about, std::nullopt);
  std::set<std::string> names;
  for (const CommandDoc& sub : root.subcommands) {
    names.insert(sub.name);
    EXPECT_EQ(sub.version, std::nullopt) << sub.name;
  }
  for (const char* hidden : {"openapi", "event-schema", "schemas", "print-commands", "print-tools", "print-lsp-servers",
                             "print-slash-commands", "print-tui-command-actions"})
    EXPECT_EQ(names.count(hidden), 0u) << hidden;
  EXPECT_EQ(root.subcommands.back().name, "help");

  const CommandDoc* resume = find_command(root, {"continue"});
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(resume->aliases, std::vector<std::string>{"resume"});
  EXPECT_TRUE(resume->visible_aliases.empty());
  EXPECT_EQ(ids_of(*resume), (std::vector<std::string>{"session_id", "no_attach", "sessions_dir", "log_dir", "h", "help"}));

  const CommandDoc* commands = find_command(root, {"print", "commands"});
  ASSERT_NE(commands, nullptr);
  EXPECT_EQ(commands->path, (std::vector<std::string>{"ostrawind", "print", "commands"}));
  EXPECT_EQ(ids_of(*commands), (std::vector<std::string>{"format", "h", "help"}));

  // Hidden options are left out wherever they are.
  for (const auto& [path, hidden] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"daemon"}, "startup_permission_mode"}, {{"daemon"}, "log_file"}, {{"daemon"}, "isolated"},
           {{"new"}, "global_config"}, {{"continue"}, "global_config"}}) {
    const CommandDoc* command = find_command(root, path);
    ASSERT_NE(command, nullptr) << path.front();
    const auto ids = ids_of(*command);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), hidden), 0) << path.front() << " " << hidden;
  }
}

ArgumentDoc expected(std::string id, ArgumentKind kind, std::optional<std::string> short_name,
                     std::optional<std::string> long_name, std::vector<std::string> value_names, std::string action,
                     std::vector<std::string> defaults) {
  ArgumentDoc doc;
  doc.id = std::move(id);
  doc.kind = kind;
  doc.short_name = std::move(short_name);
  doc.long_name = std::move(long_name);
  doc.value_names = std::move(value_names);
  doc.action = std::move(action);
  doc.multiple = doc.action == "append";
  doc.default_values = std::move(defaults);
  return doc;
}

TEST(CommandDoc, ArgumentsAsTheParserHasThem) {
  using K = ArgumentKind;
  ArgumentDoc format = expected("format", K::option, {}, "format", {"FORMAT"}, "set", {"json-pretty"});
  format.aliases = format.visible_aliases = {"formats"};
  format.help = "Output format";
  for (const char* value : {"json", "json-pretty", "yaml"}) format.possible_values.push_back({value, {}, std::nullopt});
  ArgumentDoc no_attach = expected("no_attach", K::flag, {}, "no-attach", {"NO_ATTACH"}, "set_true", {"false"});
  no_attach.help = "Spawn the daemon and print its session id and port without attaching";
  ArgumentDoc skills = expected("skills_dirs", K::option, {}, "skills-dir", {"DIR"}, "append", {});
  skills.help = "Add a directory of skills for this session. Cannot be combined with `--resume`";
  ArgumentDoc attached = expected("session_id", K::positional, {}, {}, {"session_id"}, "set", {});
  attached.help =
      "Attach with no argument opens the same interactive session picker as `continue` (identical candidate list, "
      "search, and actions; stopped sessions offer Resume). With a nominated session ID, attach stays strict: the "
      "session's daemon must already be running, and the command fails when it is not";
  ArgumentDoc listen = expected("listen", K::option, {}, "listen", {"LISTEN"}, "set", {"127.0.0.1:0"});
  ArgumentDoc harness = expected("harness_type", K::option, {}, "harness-type", {"HARNESS_TYPE"}, "set", {});
  harness.required = true;
  harness.help =
      "Kind of client driving the session (free text, e.g. `tui` for the terminal UI, `fenrock` for Fenrock-launched "
      "sessions, `exec` for exec mode). Recorded in the session metadata and rendered to templates as `harness_type`";
  ArgumentDoc config = expected("config", K::option, {}, "config-dir", {"CONFIG"}, "set", {});
  config.help = "Config directory for this invocation";
  config.long_help =
      "Config directory for this invocation.\n\nRuntime commands use this as the project config directory. Config "
      "management commands use it as the user/global config directory.";
  ArgumentDoc help_short = expected("h", K::flag, "h", {}, {}, "help_short", {});
  help_short.help = "Print help";
  ArgumentDoc help_long = expected("help", K::flag, {}, "help", {}, "help_long", {});
  help_long.help = "Print help";
  ArgumentDoc version = expected("version", K::flag, "V", "version", {}, "version", {});
  version.help = "Print version";
  ArgumentDoc help_words = expected("subcommand", K::positional, {}, {}, {"COMMAND"}, "append", {});
  help_words.help = "Print help for the subcommand(s)";

  const struct {
    std::vector<std::string> command;
    ArgumentDoc argument;
  } rows[] = {
      {{"print", "commands"}, format}, {{"new"}, no_attach},        {{"new"}, skills},
      {{"attach"}, attached},          {{"daemon"}, listen},        {{"daemon"}, harness},
      {{}, config},                    {{}, help_short},            {{}, help_long},
      {{}, version},                   {{"sessions", "repair"}, help_long},
      {{"help"}, help_words},          {{"print", "help"}, help_words},
  };
  for (const auto& row : rows) {
    const CommandDoc* command = find_command(grammar(), row.command);
    ASSERT_NE(command, nullptr);
    const ArgumentDoc* found = nullptr;
    for (const ArgumentDoc& argument : command->arguments) {
      if (argument.id == row.argument.id) found = &argument;
    }
    ASSERT_NE(found, nullptr) << row.argument.id;
    EXPECT_EQ(rl::to_json(*found), rl::to_json(row.argument));
  }
  // Only the root has the version option.
  EXPECT_EQ(ids_of(*find_command(grammar(), {"new"})).back(), "help");
}

TEST(CommandDoc, EveryFieldIsWrittenInItsPlaceAndAnAbsentOneAsNull) {
  EXPECT_EQ(rl::to_json(ArgumentDoc{}),
            R"({"id":"","kind":"flag","short":null,"long":null,"aliases":[],"visible_aliases":[],"value_names":[],)"
            R"("possible_values":[],"help":null,"long_help":null,"required":false,"multiple":false,"action":"",)"
            R"("default_values":[]})");
  EXPECT_EQ(rl::to_json(CommandDoc{}),
            R"({"name":"","path":[],"aliases":[],"visible_aliases":[],"about":null,"long_about":null,"version":null,)"
            R"("arguments":[],"subcommands":[]})");
  EXPECT_EQ(rl::to_json(PossibleValueDoc{"yaml", {}, std::nullopt}), R"({"name":"yaml","aliases":[],"help":null})");
}

// The option names a help text lists ("--format", "-h"): an option's line starts "  -x, --name"
// or "      --name"; a wrapped description that goes on with an option's name is indented further.
std::set<std::string> listed_options(const std::string& help) {
  std::set<std::string> names;
  const std::regex line("\n  (?:(-[A-Za-z])(?:, (--[a-z0-9-]+))?|    (--[a-z0-9-]+))");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), line); it != std::sregex_iterator(); ++it) {
    for (int group : {1, 2, 3})
      if ((*it)[group].matched) names.insert((*it)[group].str());
  }
  return names;
}

void expect_agreement(const CommandTree& tree, const CLI::App& app, const CommandDoc& doc) {
  const std::string help = render_help(tree, app, HelpDepth::long_help);
  std::set<std::string> documented;
  for (const ArgumentDoc& argument : doc.arguments) {
    if (argument.short_name) documented.insert("-" + *argument.short_name);
    if (argument.long_name) documented.insert("--" + *argument.long_name);
  }
  EXPECT_EQ(documented, listed_options(help)) << CommandTree::path_of(&app);
  std::vector<std::string> subcommands;
  for (const CommandDoc& sub : doc.subcommands) {
    subcommands.push_back(sub.name);
    EXPECT_TRUE(help.find("\n  " + sub.name + " ") != std::string::npos ||
                help.find("\n  " + sub.name + "\n") != std::string::npos)
        << CommandTree::path_of(&app) << " " << sub.name;
  }
  std::size_t index = 0;
  for (const CLI::App* sub : const_cast<CLI::App&>(app).get_subcommands([](CLI::App*) { return true; })) {
    if (!CommandTree::visible(sub)) continue;
    ASSERT_LT(index, doc.subcommands.size());
    expect_agreement(tree, *sub, doc.subcommands[index++]);
  }
  EXPECT_EQ(index, doc.subcommands.size());
}

TEST(CommandDoc, HelpAndTheDocumentListTheSameOptionsAndCommands) {
  CommandTree tree;
  tree.populate_all();
  expect_agreement(tree, tree.root(), build_command_doc(tree, tree.root()));
}

}  // namespace
}  // namespace ow::cli::metadata
