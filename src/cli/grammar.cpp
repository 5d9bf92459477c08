#include "cli/grammar.hpp"

#include <algorithm>
#include <array>

#include "base/try.hpp"
#include "cli/command_tree.hpp"
#include "cli/commands/cleanup/duration.hpp"
#include "cli/help_format.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {

CLI::App* deepest_selected(CLI::App& root) {
  CLI::App* at = &root;
  for (auto subs = at->get_subcommands(); !subs.empty(); subs = at->get_subcommands()) at = subs.front();
  return at;
}

std::vector<CLI::App*> selected_chain(CLI::App& root) {
  std::vector<CLI::App*> chain{&root};
  for (auto subs = root.get_subcommands(); !subs.empty(); subs = chain.back()->get_subcommands())
    chain.push_back(subs.front());
  return chain;
}

ParseStop failure(const CommandTree& tree, const CLI::App& app, std::string diagnostic) {
  const std::string path = CommandTree::path_of(&app);
  return ParseStop{2, true, render_usage(tree, app) + "\n\nRun `" + path + " --help` for the options.\n",
                   std::move(diagnostic)};
}

// CLI11's "--log-dir: 1 required LOG_DIR missing" in the words a person reads.
std::string tidy_diagnostic(const CommandTree& tree, const CLI::App& app, std::string message) {
  if (message.starts_with(": ")) message.erase(0, 2);  // a rule of an option without a name
  // CLI11's "shell is required" for a positional, "A subcommand is required" for a group.
  if (message == "A subcommand is required") return "a subcommand is required but one was not provided";
  if (message.ends_with(" is required")) {
    const std::string name = message.substr(0, message.size() - std::string_view(" is required").size());
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option != nullptr && !option->nonpositional())
      return "the following required argument was not provided: " + name;
  }
  const std::size_t colon = message.find(": 1 required ");
  if (colon != std::string::npos && message.ends_with(" missing")) {
    const CLI::Option* option = app.get_option_no_throw(message.substr(0, colon));
    if (option != nullptr)
      return "a value is required for " + argument_display(tree, *option) + " but none was supplied";
  }
  return message;
}

// Words CLI11 left over; "--" only separates.
std::vector<std::string> leftover_words(const CLI::App& app) {
  std::vector<std::string> words = app.remaining();
  words.erase(std::remove(words.begin(), words.end(), "--"), words.end());
  return words;
}

// Stray words and second uses, level by level from the root.
std::optional<ParseStop> check_selected(const CommandTree& tree, CLI::App& root) {
  for (CLI::App* app : selected_chain(root)) {
    if (!tree.facts(app).is_help) {
      const auto words = leftover_words(*app);
      if (!words.empty()) return failure(tree, *app, "unexpected argument '" + words.front() + "'");
    }
    for (const CLI::Option* option : app->get_options()) {
      const OptionFacts* facts = tree.facts(option);
      if (facts == nullptr || facts->repeatable || option->count() <= 1) continue;
      return failure(tree, *app, "the argument " + argument_display(tree, *option) + " cannot be used multiple times");
    }
  }
  return std::nullopt;
}

// `help [COMMAND]...` prints what `COMMAND --help` prints.
ParseStop answer_help_command(CommandTree& tree, CLI::App& help) {
  CLI::App* target = help.get_parent();
  for (const std::string& word : help.remaining()) {
    tree.populate(target);
    const auto named = target->get_subcommands([&](CLI::App* sub) { return sub->check_name(word); });
    if (named.empty()) return failure(tree, help, "unrecognized subcommand '" + word + "'");
    target = named.front();
  }
  tree.populate(target);
  return ParseStop{0, false, render_help(tree, *target, HelpDepth::long_help), {}};
}

// ---- reading what was matched ---------------------------------------------------------------

class Matched {
 public:
  explicit Matched(const CLI::App& app) : app_(app) {}

  std::optional<std::string> text(std::string_view name) const {
    const CLI::Option* option = app_.get_option(std::string(name));
    if (option->count() == 0 || option->results().empty()) return std::nullopt;
    return option->results().back();
  }
  std::string text_or(std::string_view name, std::string_view fallback) const {
    return text(name).value_or(std::string(fallback));
  }
  std::optional<fs::path> path(std::string_view name) const {
    auto t = text(name);
    if (!t) return std::nullopt;
    return fs::path(*t);
  }
  std::vector<fs::path> paths(std::string_view name) const {
    const auto& results = app_.get_option(std::string(name))->results();
    return {results.begin(), results.end()};
  }
  bool flag(std::string_view name) const { return app_.get_option(std::string(name))->count() > 0; }
  std::optional<core::SessionId> session_id(std::string_view name) const {
    auto t = text(name);
    if (!t) return std::nullopt;
    return *core::SessionId::parse(*t);  // the value rule has checked it
  }
  // The enumeration value whose text `text_of` gives, among the first `count`.
  template <class Enum>
  Enum choice(std::string_view name, std::string_view (*text_of)(Enum), std::size_t count, Enum fallback) const {
    auto t = text(name);
    if (!t) return fallback;
    for (std::size_t i = 0; i < count; ++i) {
      if (text_of(static_cast<Enum>(i)) == *t) return static_cast<Enum>(i);
    }
    return fallback;  // the value rule let nothing else through
  }
  std::vector<std::string> leftovers() const { return leftover_words(app_); }

 private:
  const CLI::App& app_;
};

OutputFormat output_format(const Matched& m) {
  return m.choice("--format", &output_format_text, 4, OutputFormat::human);
}
CommandDocFormat doc_format(const Matched& m, std::string_view option = "--format") {
  return m.choice(option, &command_doc_format_text, 3, CommandDocFormat::json_pretty);
}
SchemaName schema_name(const Matched& m) { return m.choice("schema", &schema_name_text, 7, SchemaName::app_config); }

std::string_view permission_mode_text(core::PermissionMonitorMode mode) {
  static constexpr std::array<std::string_view, 4> texts = {"standard", "bypass", "bypass_plus", "autonomous"};
  return texts[static_cast<std::size_t>(mode)];
}

daemon::DaemonArgs daemon_args(const Matched& m) {
  daemon::DaemonArgs a;
  a.listen = m.text_or("--listen", "127.0.0.1:0");
  a.harness_type = m.text_or("--harness-type", "");
  a.orchestrator = m.text("--orchestrator");
  a.sessions_dir = m.path("--sessions-dir");
  a.log_dir = m.path("--log-dir");
  a.project_path = m.text_or("--project-dir", "");
  a.session_id = m.session_id("--session-id");
  a.parent_session_id = m.session_id("--parent-session-id");
  a.startup_facet = m.text("--facet");
  a.startup_prompt = m.text("--initiation-prompt");
  a.startup_model = m.text("--model");
  if (auto effort = m.text("--reasoning-effort")) a.startup_reasoning_effort = *core::ReasoningEffort::from_str(*effort);
  if (m.text("--permission-mode"))
    a.startup_permission_mode =
        m.choice("--permission-mode", &permission_mode_text, 4, core::PermissionMonitorMode::standard);
  if (auto fd = m.text("--listener-fd")) a.listener_fd = std::stoi(*fd);
  a.log_file = m.path("--log-file");
  a.global_config = m.path("--global-config-dir");
  a.project_config = m.path("--project-config-dir");
  a.todo_dir = m.path("--todo-dir");
  a.skills_dirs = m.paths("--skills-dir");
  a.facets_dirs = m.paths("--facets-dir");
  a.subagents_dirs = m.paths("--subagents-dir");
  a.resume = m.flag("--resume");
  a.credential_file = m.text_or("--credential-file", "");
  a.isolated = m.flag("--isolated");
  a.auth_dir = m.path("--auth-dir");
  a.fenrock_services_bootstrap_file = m.path("--fenrock-services-bootstrap-file");
  return a;
}

exec::ExecArgs exec_args(const Matched& m) {
  exec::ExecArgs a;
  a.prompt = m.text("prompt");
  a.skills_dirs = m.paths("--skills-dir");
  a.facets_dirs = m.paths("--facets-dir");
  a.subagents_dirs = m.paths("--subagents-dir");
  a.model = m.text("--model");
  a.facet = m.text("--facet");
  if (auto turns = m.text("--max-tool-turns")) a.max_tool_turns = static_cast<std::uint32_t>(std::stoul(*turns));
  a.output_schema = m.path("--output-schema");
  a.todo_dir = m.path("--todo-dir");
  a.print_session_logs = m.flag("--print-session-logs");
  return a;
}

NewArgs new_args(const Matched& m) {
  NewArgs a;
  a.sessions_dir = m.path("--sessions-dir");
  a.log_dir = m.path("--log-dir");
  a.no_attach = m.flag("--no-attach");
  a.skills_dirs = m.paths("--skills-dir");
  a.facets_dirs = m.paths("--facets-dir");
  a.subagents_dirs = m.paths("--subagents-dir");
  a.global_config = m.path("--global-config-dir");
  a.prompt = m.text("--prompt");
  a.model = m.text("--model");
  a.facet = m.text("--facet");
  a.adventurous_auto_approve_plan = m.flag("--adventurously-auto-approve-plan");
  return a;
}

PrintCommand print_command(const CLI::App& sub) {
  const Matched m(sub);
  auto which = PrintSubcommand::commands;
  for (std::size_t i = 0; i < 12; ++i) {
    if (print_subcommand_name(static_cast<PrintSubcommand>(i)) == sub.get_name()) which = static_cast<PrintSubcommand>(i);
  }
  if (which == PrintSubcommand::models) return {which, PrintModelsArgs{output_format(m)}};
  if (which == PrintSubcommand::schema) return {which, PrintSchemaArgs{schema_name(m), doc_format(m)}};
  return {which, PrintCommandsArgs{doc_format(m)}};
}

PluginDevArgs plugin_dev_args(const CLI::App& sub) {
  namespace pd = plugin_dev;
  const Matched m(sub);
  const std::string& which = sub.get_name();
  if (which == "doctor") return {pd::DoctorArgs{}};
  if (which == "sign") return {pd::SignArgs{*m.path("file"), m.path("--out"), m.flag("--force")}};
  if (which == "verify") return {pd::VerifyArgs{*m.path("file"), m.flag("--require-signature")}};
  if (which == "build") return {pd::BuildArgs{m.path("--project")}};
  if (which == "pack") return {pd::PackArgs{m.path("--project"), *m.path("--out")}};
  if (which == "install") return {pd::InstallArgs{*m.path("file"), m.path("--project"), m.flag("--force")}};
  const CLI::App& resource = *sub.get_subcommands().front();
  const Matched r(resource);
  static constexpr std::array<std::string_view, 4> kinds = {"skill", "subagent", "facet", "template"};
  const auto kind = static_cast<pd::AddKind>(std::find(kinds.begin(), kinds.end(), resource.get_name()) - kinds.begin());
  return {pd::AddArgs{kind, pd::AddResourceArgs{*r.text("name"), r.path("--project")}}};
}

// The record of a selected command; a stop for the one rule that spans two levels.
std::expected<CommandArgs, ParseStop> command_args(const CommandTree& tree, CommandName name, CLI::App& app) {
  const Matched m(app);
  const auto sub = app.get_subcommands();
  switch (name) {
    case CommandName::config: {
      ConfigArgs a;
      a.global_config = m.path("--global-config-dir");
      static constexpr std::array<std::string_view, 3> subs = {"ui", "edit", "validate"};
      a.command = static_cast<ConfigSubcommand>(std::find(subs.begin(), subs.end(), sub.front()->get_name()) -
                                                subs.begin());
      const Matched subm(*sub.front());
      if (a.command != ConfigSubcommand::ui) a.user = subm.flag("--user");
      if (a.command == ConfigSubcommand::validate) a.project = subm.flag("--project");
      if (a.command == ConfigSubcommand::edit) {
        const std::string format = subm.text_or("--format", "yaml");
        a.format = format == "toml" ? ConfigFormat::toml : format == "json5" ? ConfigFormat::json5 : ConfigFormat::yaml;
      }
      return a;
    }
    case CommandName::plugin: {
      const Matched subm(*sub.front());
      if (sub.front()->get_name() == "list") return PluginArgs{PluginListArgs{subm.path("--project")}};
      return PluginArgs{PluginStatusArgs{subm.session_id("session_id")}};
    }
    case CommandName::print:
      return PrintArgs{print_command(*sub.front())};
    case CommandName::openapi:
    case CommandName::event_schema:
      return SpecFormatArgs{doc_format(m)};
    case CommandName::print_commands:
    case CommandName::print_tools:
    case CommandName::print_lsp_servers:
    case CommandName::print_slash_commands:
    case CommandName::print_tui_command_actions:
      return PrintCommandsArgs{doc_format(m)};
    case CommandName::schemas:
      return SchemasArgs{schema_name(m), doc_format(m, "--output")};
    case CommandName::daemon:
      return daemon_args(m);
    case CommandName::exec:
      return exec_args(m);
    case CommandName::models:
      return ModelsArgs{output_format(m)};
    case CommandName::doctor:
      return DoctorArgs{output_format(m)};
    case CommandName::new_session:
      return new_args(m);
    case CommandName::attach:
      return AttachArgs{m.session_id("session_id"), m.path("--sessions-dir")};
    case CommandName::continue_session:
      return ContinueArgs{m.session_id("session_id"), m.flag("--no-attach"), m.path("--sessions-dir"),
                          m.path("--log-dir"), m.path("--global-config-dir")};
    case CommandName::sessions: {
      SessionsArgs a{m.path("--sessions-dir"), m.flag("--all"), m.flag("--unattached"), output_format(m), std::nullopt};
      if (!sub.empty()) {
        const Matched repair(*sub.front());
        a.command = SessionsRepair{*repair.session_id("session_id")};
        if (auto dir = repair.path("--sessions-dir")) {
          if (a.sessions_dir)
            return std::unexpected(failure(
                tree, *sub.front(),
                "the argument " + argument_display(tree, *sub.front()->get_option("--sessions-dir")) +
                    " cannot be used multiple times"));
          a.sessions_dir = dir;
        }
      }
      return a;
    }
    case CommandName::auth: {
      CLI::App& group = *sub.front();
      CLI::App& leaf = *group.get_subcommands().front();
      const Matched subm(leaf);
      if (group.get_name() == "provider") {
        const std::string& which = leaf.get_name();
        std::optional<std::string> provider = subm.text("--provider");
        if (which == "status") return AuthArgs{auth::ProviderAuthArgs{auth::ProviderStatusArgs{std::move(provider)}}};
        std::string name = provider.value_or("");
        if (which == "login")
          return AuthArgs{auth::ProviderAuthArgs{
              auth::ProviderLoginArgs{std::move(name), subm.flag("--force"), subm.flag("--authorization-code")}}};
        if (which == "refresh") return AuthArgs{auth::ProviderAuthArgs{auth::ProviderRefreshArgs{std::move(name)}}};
        return AuthArgs{auth::ProviderAuthArgs{auth::ProviderLogoutArgs{std::move(name), subm.flag("--yes")}}};
      }
      std::string server = subm.text("--server").value_or("");
      const std::string& which = leaf.get_name();
      if (which == "login") return AuthArgs{auth::McpAuthArgs{auth::McpLoginArgs{server, subm.flag("--force"), subm.flag("--no-open")}}};
      if (which == "status") return AuthArgs{auth::McpAuthArgs{auth::McpStatusArgs{server}}};
      return AuthArgs{auth::McpAuthArgs{auth::McpLogoutArgs{server, subm.flag("--yes")}}};
    }
    case CommandName::cleanup: {
      const Matched c(*sub.front());
      // The value was checked by the parse.
      const auto older_than = *commands::cleanup::parse_duration(c.text_or("--older-than", "14 days"));
      if (sub.front()->get_name() == "logs")
        return CleanupArgs{CleanupLogsArgs{older_than, c.flag("--dry-run"), c.flag("--yes"), c.path("--logs-dir")}};
      return CleanupArgs{CleanupSessionsArgs{older_than, c.flag("--dry-run"), c.flag("--yes"),
                                             c.flag("--delete-starred"), c.path("--sessions-dir")}};
    }
    case CommandName::reap:
      return ReapArgs{m.session_id("session_id"), m.flag("--force"), m.path("--sessions-dir")};
    case CommandName::export_session:
      return ExportSessionArgs{*m.session_id("session_id"), *m.path("--output-file"), m.path("--sessions-dir"),
                               m.flag("--force")};
    case CommandName::vfs: {
      const Matched subm(*sub.front());
      if (sub.front()->get_name() == "ls") return VfsArgs{VfsLsArgs{subm.text("uri")}};
      return VfsArgs{VfsCatArgs{*subm.text("uri")}};
    }
    case CommandName::plugin_dev:
      return plugin_dev_args(*sub.front());
    case CommandName::validate: {
      const Matched subm(*sub.front());
      static constexpr std::array<std::string_view, 4> subs = {"skill", "subagent", "facet", "instruction-files"};
      ValidateArgs a;
      a.command = static_cast<ValidateSubcommand>(std::find(subs.begin(), subs.end(), sub.front()->get_name()) -
                                                  subs.begin());
      if (a.command == ValidateSubcommand::instruction_files) {
        a.root_dir = subm.path("--root-dir");
      } else {
        a.target = subm.text("target").value_or("");
      }
      return a;
    }
    case CommandName::theme: {
      const Matched subm(*sub.front());
      const std::string& which = sub.front()->get_name();
      const auto format = [&] {
        return subm.text("--format") == "json" ? ThemeOutputFormat::json : ThemeOutputFormat::human;
      };
      if (which == "list") return ThemeArgs{ThemeListArgs{format()}};
      if (which == "tokens") return ThemeArgs{ThemeTokensArgs{format()}};
      return ThemeArgs{ThemeValidateArgs{subm.flag("--all"), subm.text("path")}};
    }
    case CommandName::lsp: {
      const Matched subm(*sub.front());
      const std::string format = subm.text_or("--format", "human");
      return LspArgs{LspCheckArgs{subm.text("name"), format == "json"          ? LspOutputFormat::json
                                                     : format == "json-pretty" ? LspOutputFormat::json_pretty
                                                                               : LspOutputFormat::human}};
    }
    case CommandName::completions:
      return CompletionsArgs{m.choice("shell", &completion_shell_text, 5, CompletionShell::bash)};
    case CommandName::update:
      return UpdateArgs{m.text("--channel").transform([](const std::string& c) {
                          return c == "stable" ? UpdateChannelArg::stable : UpdateChannelArg::latest;
                        }),
                        m.text("--target-version"), m.flag("--check"),
                        m.text_or("--format", "human") == "json" ? UpdateFormatArg::json : UpdateFormatArg::human};
  }
  return AuthArgs{};  // not reached: every name is handled above
}

std::optional<CommandName> command_named(std::string_view text) {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto name = static_cast<CommandName>(i);
    if (command_name_text(name) == text) return name;
  }
  return std::nullopt;
}

}  // namespace

std::string ParseStop::render(bool colour) const {
  if (diagnostic.empty()) return text;
  return std::string(colour ? "\x1b[1;31merror:\x1b[0m " : "error: ") + diagnostic + "\n\n" + text;
}

std::expected<Cli, ParseStop> parse_command_line(const std::vector<std::string>& arguments) {
  // The version alone is answered before the tree is built: building the root's commands and
  // CLI11's exception that carries the answer were nearly all of what `--version` cost.
  if (arguments.size() == 1 && (arguments[0] == "--version" || arguments[0] == "-V"))
    return std::unexpected(ParseStop{0, false, "ostrawind " OW_VERSION "\n", {}});
  CommandTree tree;
  CLI::App& root = tree.root();
  // The root's help alone needs no parse, and so no exception to carry it out of one.
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h"))
    return std::unexpected(ParseStop{0, false,
                                     render_help(tree, root, arguments[0] == "-h" ? HelpDepth::short_help : HelpDepth::long_help),
                                     {}});
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());  // CLI11 takes them from the back
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(ParseStop{0, false, render_help(tree, *deepest_selected(root), HelpDepth::short_help), {}});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(ParseStop{0, false, render_help(tree, *deepest_selected(root), HelpDepth::long_help), {}});
  } catch (const CLI::CallForVersion& version) {
    return std::unexpected(ParseStop{0, false, std::string(version.what()) + "\n", {}});
  } catch (const CLI::ParseError& error) {
    const CLI::App& at = *deepest_selected(root);
    return std::unexpected(failure(tree, at, tidy_diagnostic(tree, at, error.what())));
  }
  if (auto stop = check_selected(tree, root)) return std::unexpected(std::move(*stop));

  CLI::App* leaf = deepest_selected(root);
  if (tree.facts(leaf).is_help) return std::unexpected(answer_help_command(tree, *leaf));
  if (tree.facts(leaf).needs_subcommand)
    return std::unexpected(ParseStop{2, true, render_help(tree, *leaf, HelpDepth::short_help), {}});

  const Matched matched(root);
  Cli cli{matched.path("--config-dir"), matched.path("--working-dir"), std::nullopt};
  const auto subs = root.get_subcommands();
  if (subs.empty()) return cli;
  CLI::App& sub = *subs.front();
  const CommandName name = *command_named(sub.get_name());
  auto args = OW_TRY(command_args(tree, name, sub));
  cli.command = Command{name, std::move(args)};
  return cli;
}

}  // namespace ow::cli
