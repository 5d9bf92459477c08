#include "cli/command_tree.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

#include "base/utf8.hpp"
#include "cli/commands/cleanup/duration.hpp"
#include "core/ids/session_id.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "daemon/startup/listener.hpp"

namespace ow::cli {
namespace {

constexpr std::string_view kVersion = OW_VERSION;

// ---- value rules --------------------------------------------------------------------------

// A value rule: the empty text when `text` is acceptable, else the message.
using Rule = std::string (*)(const std::string&);

// The grammar's one refusal of a value that is not UTF-8. Like the other parse failures it is
// followed by the usage; it names no option.
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// CLI11 leaves the name of a hidden option out of its message, so such a rule names it itself.
CLI::Validator rule(Rule check, std::string_view hidden_name = {}) {
  const std::string prefix = hidden_name.empty() ? std::string() : std::string(hidden_name) + ": ";
  return CLI::Validator(
      [check, prefix](std::string& text) {
        std::string message = check(text);
        return message.empty() || message == kInvalidUtf8 ? message : prefix + message;
      },
      "", "");
}

// For rules whose message does not show the value.
CLI::Validator rule_naming_value(Rule check) {
  return CLI::Validator(
      [check](std::string& text) {
        std::string message = check(text);
        if (!message.empty()) message += " (got '" + text + "')";
        return message;
      },
      "", "");
}

std::string check_session_id(const std::string& text) {
  auto id = core::SessionId::parse(text);
  return id ? std::string() : id.error().display();
}

std::string check_socket_address(const std::string& text) {
  return daemon::socket_address_port(text) ? std::string() : "invalid socket address syntax";
}

std::string check_reasoning_effort(const std::string& text) {
  auto effort = core::ReasoningEffort::from_str(text);
  return effort ? std::string() : effort.error();
}

std::string check_permission_mode(const std::string& text) {
  if (!base::is_valid_utf8(text)) return std::string(kInvalidUtf8);
  if (text == "standard" || text == "bypass" || text == "bypass_plus" || text == "autonomous") return {};
  return "invalid permission mode " + core::quoted(text) + "; expected standard, bypass, bypass_plus, or autonomous";
}

// Decimal integers, refused with the standard integer parser's messages.
template <class Int>
std::string check_integer(const std::string& text) {
  std::string_view digits = text;
  if (digits.empty()) return "cannot parse integer from empty string";
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || negative) {
    if (negative && !std::is_signed_v<Int>) return "invalid digit found in string";
    digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
  }
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  Int value{};
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);  // from_chars takes '-' but not '+'
  if (std::from_chars(begin, text.data() + text.size(), value).ec == std::errc::result_out_of_range)
    return negative ? "number too small to fit in target type" : "number too large to fit in target type";
  return {};
}

CLI::Validator member_of(std::span<const PossibleValue> values) {
  std::string listed;
  for (const auto& v : values) {
    if (!listed.empty()) listed += ", ";
    listed += v.value;
  }
  std::vector<std::string_view> accepted;
  for (const auto& v : values) accepted.push_back(v.value);
  return CLI::Validator(
      [accepted, listed](std::string& text) -> std::string {
        for (std::string_view v : accepted) {
          if (v == text) return {};
        }
        return "invalid value '" + text + "' [possible values: " + listed + "]";
      },
      "", "");
}

constexpr PossibleValue kOutputFormats[] = {
    {"human", "Human-readable text (default)"},
    {"json", "Compact JSON"},
    {"json-pretty", "Pretty-printed JSON with indentation"},
    {"yaml", "YAML"},
};
constexpr PossibleValue kShells[] = {{"bash", {}}, {"elvish", {}}, {"fish", {}}, {"powershell", {}}, {"zsh", {}}};
constexpr PossibleValue kCommandDocFormats[] = {{"json", {}}, {"json-pretty", {}}, {"yaml", {}}};
constexpr PossibleValue kSchemaNames[] = {
    {"app-config", {}},        {"agents-frontmatter", {}}, {"facet-frontmatter", {}}, {"subagent-frontmatter", {}},
    {"skill-frontmatter", {}}, {"permissions-config", {}}, {"plugin-event", {}},
};

// ---- texts ----------------------------------------------------------------------------------

constexpr std::string_view kConfigDirLongHelp =
    "Config directory for this invocation.\n\nRuntime commands use this as the project config directory. Config "
    "management commands use it as the user/global config directory.";

constexpr std::string_view kTodoDirLongHelp =
    "Override where todo records are read from and written to.\n\nBy default, todos live under "
    "`$XDG_DATA_HOME/ostrawind/sessions/{session_id}/todos/` (or the `$HOME/.local/share/ostrawind/...` "
    "fallback). That default is session-local: every new daemon session gets its own empty todo directory, todos "
    "are not committed alongside source code, and resuming a fresh session never inherits old work.\n\nPass "
    "`--todo-dir <path>` only when you want multiple sessions to share one todo list. The directory is created if "
    "it does not exist.";

constexpr std::string_view kDoctorLongAbout =
    "Run startup-readiness checks and report a checklist.\n\nOstrawind runs the same configuration, provider, "
    "permission, hook, skill, facet, subagent, tool, and MCP server load steps the daemon uses at startup, reports "
    "each as a check, and exits non-zero if any check fails. MCP connection failures and timeouts are reported as "
    "warnings and do not cause a non-zero exit on their own.\n\nThe command performs no fork, binds no listener, "
    "writes no session record, and leaves no session directory behind. Use it to confirm Ostrawind can come up in "
    "a tree, or as a developer smoke test after editing configuration.";
constexpr std::string_view kVfsLongAbout =
    "Inspect shipped `ostrawind://` resources (`ls` and `cat`).\n\nRead-only commands backed by the in-memory "
    "virtual filesystem. Only `ostrawind://`-prefixed URIs are accepted.";
constexpr std::string_view kPluginListLongAbout =
    "List discovered plugins offline (no daemon required).\n\nRuns discovery, package parsing, manifest validation, "
    "Sigstore verification, and the approval-file comparison against the production trust root, then prints "
    "name/version/digest/state rows. Per-entry discovery errors are printed to stderr.";
constexpr std::string_view kPluginStatusLongAbout =
    "Print the live plugin status of a running daemon session.\n\nResolves the session record and daemon credential "
    "like `ostrawind continue`/`attach`, then fetches `GET /plugins`. With no session id, the newest live session is "
    "used.";
constexpr std::string_view kVfsLsLongAbout =
    "List VFS schemes or entries in a `ostrawind://` directory.\n\nWithout an argument, lists the VFS schemes this "
    "command can inspect. Directory entries are suffixed with `/` when a URI is provided.";
constexpr std::string_view kValidateLongAbout =
    "Validate a skill, facet, or subagent definition file.\n\nEach subcommand accepts either a definition name "
    "(resolved via standard discovery tiers) or a direct filesystem path to a markdown file. The command parses "
    "and validates the definition using the same logic the daemon runs at startup, reporting any errors and "
    "exiting non-zero on failure.\n\nSkills discovered in `.agents/skills/` tiers use best-effort validation: "
    "validation issues produce a warning on stderr instead of a non-zero exit. Skills in `.ostrawind/skills/` "
    "tiers and direct-path targets remain strict.";
constexpr std::string_view kThemeLongAbout =
    "Inspect discovered themes and the design token catalog.\n\nProvides `list`, `tokens`, and `validate` "
    "subcommands for theme-file introspection. These are read-only diagnostic commands.";
constexpr std::string_view kLspLongAbout =
    "Inspect language-server support.\n\n`check` lists every language server Ostrawind knows how to start — the "
    "built-in catalog plus configured `daemon.lsp.servers` entries — with the expected binary and whether it "
    "resolves on this machine. Pass a server id to check one server; the exit code then reflects availability. "
    "The full listing always exits 0.";
constexpr std::string_view kLspCheckLongAbout =
    "Check which language servers are installed.\n\nLists every known server (built-in catalog plus configured "
    "`daemon.lsp.servers` entries) with its expected binary and whether the binary resolves. Pass a server id to "
    "check one server: the named check also runs the binary's `--version` under a short deadline and appends the "
    "outcome as an informational note; its exit code reflects PATH resolution only. The full listing stays "
    "PATH-fast (it never runs servers) and always exits 0.";
constexpr std::string_view kCompletionsLongAbout =
    "Generate shell completion scripts for bash, zsh, fish, powershell, or elvish.\n\nWrites the completion script "
    "to stdout. Redirect to the appropriate completion directory for your shell.";
constexpr std::string_view kUpdateLongAbout =
    "Check for and apply Ostrawind self-updates.\n\nFetches the signed update feed, verifies the release artifacts, "
    "and performs a crash-safe binary replacement. Use `--check` to see if an update is available without applying "
    "it.";

constexpr std::string_view kSessionsDirHelp =
    "Override the sessions registry directory. Useful for tests and for supervisors that want a non-XDG location";
constexpr std::string_view kSkillsDirHelp =
    "Add a directory of skills for this session. Cannot be combined with `--resume`";
constexpr std::string_view kFacetsDirHelp =
    "Add a directory of facets for this session. Cannot be combined with `--resume`";
constexpr std::string_view kSubagentsDirHelp =
    "Add a directory of subagents for this session. Cannot be combined with `--resume`";

// ---- builder --------------------------------------------------------------------------------

class Builder {
 public:
  Builder(CommandTree& tree, CLI::App* app) : tree_(tree), app_(app) {}

  CLI::App* app() const { return app_; }

  CLI::Option* value(std::string_view id, std::string_view name, std::string_view value_name,
                     std::string_view help = {}) {
    CLI::Option* option = app_->add_option(std::string(name))->description(std::string(help));
    // Every occurrence is kept: the once-only rule is checked after the parse, with our message.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->type_name(std::string(value_name));
    register_option(option, id, value_name);
    return option;
  }
  CLI::Option* repeatable(std::string_view id, std::string_view name, std::string_view value_name,
                          std::string_view help = {}) {
    CLI::Option* option = value(id, name, value_name, help);
    tree_.facts_of(option).repeatable = true;
    return option;
  }
  CLI::Option* flag(std::string_view id, std::string_view name, std::string_view value_name,
                    std::string_view help = {}) {
    CLI::Option* option = app_->add_flag(std::string(name))->description(std::string(help));
    option->disable_flag_override();
    register_option(option, id, value_name);
    return option;
  }
  CLI::Option* positional(std::string_view id, std::string_view value_name, std::string_view help = {}) {
    CLI::Option* option = app_->add_option(std::string(id))->description(std::string(help));
    option->type_name(std::string(value_name));
    register_option(option, id, value_name);
    return option;
  }
  CLI::Option* enumeration(CLI::Option* option, std::span<const PossibleValue> values, std::string_view fallback) {
    option->check(member_of(values));
    if (!fallback.empty()) option->default_str(std::string(fallback));
    tree_.facts_of(option).possible_values.assign(values.begin(), values.end());
    return option;
  }
  CLI::Option* hidden(CLI::Option* option) {
    option->group("");
    return option;
  }
  void long_help(CLI::Option* option, std::string_view text) { tree_.facts_of(option).long_help = text; }

  Builder command(std::string_view name, std::string_view about, std::string_view long_about = {}) {
    CLI::App* sub = app_->add_subcommand(std::string(name), std::string(about));
    sub->allow_extras();  // stray words are found after the parse and reported with our message
    tree_.facts_of(sub).long_about = long_about;
    return Builder(tree_, sub);
  }
  void hide() { app_->group(""); }
  // The command's options and subcommands, made when the parse reaches the command (or a walker
  // asks for them): a run builds only the part of the tree it uses.
  void fill(void (*filler)(Builder)) {
    CommandTree* tree = &tree_;
    CLI::App* app = app_;
    tree_.set_filler(app, [tree, app, filler] { filler(Builder(*tree, app)); });
    app_->preparse_callback([tree, app](std::size_t) { tree->populate(app); });
  }
  // No subcommand is answered with the command's help on standard error.
  void needs_subcommand() { tree_.facts_of(app_).needs_subcommand = true; }

  // `help [COMMAND]...`, listed last among the subcommands. It takes the words after it in
  // their order, whatever they are (CLI11 would take the name of a sibling command for a
  // command of its own).
  void help_command() {
    Builder help = command("help", "Print this message or the help of the given subcommand(s)");
    help.app()->prefix_command();
    tree_.facts_of(help.app()).is_help = true;
    app_->require_subcommand(0, 1);
  }

 private:
  void register_option(CLI::Option* option, std::string_view id, std::string_view value_name) {
    OptionFacts& facts = tree_.facts_of(option);
    facts.id = id;
    facts.value_name = value_name;
  }

  CommandTree& tree_;
  CLI::App* app_;
};

void add_print_format(Builder& b) {
  b.enumeration(b.value("format", "--format,--formats", "FORMAT", "Output format"), kCommandDocFormats,
                "json-pretty");
}

void add_print_tree(Builder root) {
  root.command("print", "Print machine-readable Ostrawind metadata").fill([](Builder print) {
    print.needs_subcommand();
    struct Doc {
      std::string_view name, about;
    };
    static constexpr Doc docs[] = {
        {"commands", "Print structured CLI command metadata to stdout"},
        {"tools", "Print structured tool documentation metadata to stdout"},
        {"lsp-servers",
         "Print the built-in language-server catalog to stdout, in catalog (precedence) order. Pure catalog data: no "
         "config loading, no PATH probing"},
        {"slash-commands", "Print structured slash-command documentation metadata to stdout"},
        {"tui-command-actions", "Print structured TUI keyboard command-action metadata to stdout"},
        {"openapi", "Print the daemon's OpenAPI document to stdout"},
        {"event-schema", "Print the JSON Schema for the DaemonEvent wire envelope to stdout"},
        {"sync-event-schema", "Print the JSON Schema for the daemon sync-event wire envelope to stdout"},
        {"fleet-event-schema", "Print the JSON Schema for the Fenrock fleet-event wire union to stdout"},
        {"fenrock-openapi", "Print the Fenrock OpenAPI document to stdout"},
    };
    for (const Doc& doc : docs) {
      Builder sub = print.command(doc.name, doc.about);
      add_print_format(sub);
    }
    Builder models = print.command(
        "models",
        "Print the effective runtime model catalog's selectable references, one per line (the completion-candidate "
        "surface for `--model`). With a machine `--format`, prints the full models report instead. Reads the "
        "effective config — root `--config-dir` is honored — and emits nothing else on stdout; diagnostics go to "
        "stderr only");
    models.enumeration(models.value("format", "--format,--formats", "FORMAT",
                                    "Output format. The default prints one selectable model reference per line "
                                    "(completion-friendly); machine formats print the models report"),
                       kOutputFormats, "human");
    Builder schema = print.command("schema", "Print an authored JSON Schema to stdout");
    schema.enumeration(schema.positional("schema", "SCHEMA"), kSchemaNames, {})->required();
    add_print_format(schema);
    print.help_command();
  });
}

void add_legacy_commands(Builder root) {
  for (std::string_view name : {std::string_view("openapi"), std::string_view("event-schema")}) {
    Builder legacy = root.command(name, name == "openapi" ? "Legacy alias for `print openapi`"
                                                          : "Legacy alias for `print event-schema`");
    legacy.hide();
    legacy.fill([](Builder b) {
      b.enumeration(b.value("format", "--format", "FORMAT", "Output format"), kCommandDocFormats, "json-pretty");
    });
  }
  struct Legacy {
    std::string_view name, about;
  };
  static constexpr Legacy printers[] = {
      {"print-commands", "Legacy alias for `print commands`"},
      {"print-tools", "Legacy alias for `print tools`"},
      {"print-lsp-servers", "Legacy alias for `print lsp-servers`"},
      {"print-slash-commands", "Legacy alias for `print slash-commands`"},
      {"print-tui-command-actions", "Legacy alias for `print tui-command-actions`"},
  };
  for (const Legacy& legacy : printers) {
    Builder sub = root.command(legacy.name, legacy.about);
    sub.hide();
    sub.fill([](Builder b) { add_print_format(b); });
  }
  Builder schemas = root.command("schemas", "Legacy alias for `print schema`");
  schemas.hide();
  schemas.fill([](Builder b) {
    b.enumeration(b.positional("schema", "SCHEMA"), kSchemaNames, {})->required();
    b.enumeration(b.value("output", "--output", "OUTPUT"), kCommandDocFormats, "json-pretty");
  });
}

void add_daemon(Builder root) {
  root.command("daemon", "Run the daemon in the foreground (not forked)").fill([](Builder d) {
    d.value("listen", "--listen", "LISTEN")->default_str("127.0.0.1:0")->check(rule_naming_value(check_socket_address));
    d.value("harness_type", "--harness-type", "HARNESS_TYPE",
            "Kind of client driving the session (free text, e.g. `tui` for the terminal UI, `fenrock` for "
            "Fenrock-launched sessions, `exec` for exec mode). Recorded in the session metadata and rendered to "
            "templates as `harness_type`")
        ->required();
    d.value("orchestrator", "--orchestrator", "ORCHESTRATOR",
            "Comma-separated list of TUI orchestrator environments detected by the launching client (`tmux`, "
            "`zellij`, `duder`). The literal value `none` records an empty list; otherwise entries are trimmed, "
            "emptied entries dropped, and duplicates deduplicated");
    d.value("sessions_dir", "--sessions-dir", "SESSIONS_DIR");
    d.value("log_dir", "--log-dir", "LOG_DIR");
    d.value("project_path", "--project-dir", "PROJECT_PATH")->required();
    d.value("session_id", "--session-id", "SESSION_ID")->check(rule_naming_value(check_session_id));
    d.value("parent_session_id", "--parent-session-id", "PARENT_SESSION_ID")
        ->check(rule_naming_value(check_session_id));
    d.hidden(d.value("startup_facet", "--facet", "STARTUP_FACET",
                     "Startup facet requested by child-session launchers. Hidden until user-facing child startup flows "
                     "are wired"));
    d.hidden(d.value("startup_prompt", "--initiation-prompt", "STARTUP_PROMPT",
                     "Initial prompt requested by child-session launchers. Hidden until user-facing child startup "
                     "flows are wired"));
    d.hidden(d.value("startup_model", "--model", "STARTUP_MODEL",
                     "Startup model requested by an internal session launcher"));
    d.hidden(d.value("startup_reasoning_effort", "--reasoning-effort", "STARTUP_REASONING_EFFORT",
                     "Startup reasoning effort requested by an internal session launcher"))
        ->check(rule(check_reasoning_effort, "--reasoning-effort"));
    d.hidden(d.value("startup_permission_mode", "--permission-mode", "STARTUP_PERMISSION_MODE",
                     "Startup permission monitor mode requested by an internal session launcher"))
        ->check(rule(check_permission_mode, "--permission-mode"));
    d.value("listener_fd", "--listener-fd", "LISTENER_FD")->check(rule_naming_value(check_integer<std::int32_t>));
    d.hidden(d.value("log_file", "--log-file", "LOG_FILE",
                     "Absolute startup log path handed off by the daemonizing grandchild (OW-1946). When present, the "
                     "daemon consumes it verbatim so the tracing subscriber appends to the same file stdio was "
                     "`dup2`ed onto pre-exec — one log file per pid. Hidden: set only by the daemonizer"));
    d.value("global_config", "--global-config-dir", "GLOBAL_CONFIG", "Global config directory");
    d.value("project_config", "--project-config-dir", "PROJECT_CONFIG", "Project-level config directory");
    d.long_help(
        d.value("todo_dir", "--todo-dir", "TODO_DIR", "Override where todo records are read from and written to"),
        kTodoDirLongHelp);
    d.repeatable("skills_dirs", "--skills-dir", "DIR", kSkillsDirHelp);
    d.repeatable("facets_dirs", "--facets-dir", "DIR", kFacetsDirHelp);
    d.repeatable("subagents_dirs", "--subagents-dir", "DIR", kSubagentsDirHelp);
    d.flag("resume", "--resume", "RESUME", "Resume an existing session from saved history. Requires `--session-id`");
    d.value("credential_file", "--credential-file", "CREDENTIAL_FILE",
            "Path to the daemon credential file. The CLI generates a credential file at startup and passes this path "
            "to the daemon")
        ->envname("OSTRAWIND_DAEMON_CREDENTIAL_FILE")
        ->required();
    d.hidden(d.flag("isolated", "--isolated", "ISOLATED",
                    "Hidden flag set by the daemonize path when `--config-dir` was used. When true, the daemon skips XDG "
                    "global config fallback"));
    d.value("auth_dir", "--auth-dir", "AUTH_DIR",
            "Override the auth directory. When set, the daemon resolves Codex device auth and MCP OAuth credentials "
            "from this directory instead of the default `data_root()/auth/`");
    d.hidden(d.value("fenrock_services_bootstrap_file", "--fenrock-services-bootstrap-file",
                     "FENROCK_SERVICES_BOOTSTRAP_FILE",
                     "Path to the Fenrock services bootstrap file (set by the Fenrock when spawning daemon sessions)"))
        ->envname("FENROCK_SERVICES_BOOTSTRAP_FILE");
  });
}

void add_exec(Builder root) {
  root.command("exec",
                           "Run a single non-interactive prompt, print the final result, and write stable `exec: ...` "
                           "progress lines to stderr during provider retry waits").fill([](Builder e) {
    e.positional("prompt", "PROMPT", "Prompt text. If stdin is piped, stdin content is appended");
    e.repeatable("skills_dirs", "--skills-dir", "DIR", "Add a directory of skills for this invocation (runtime-only)");
    e.repeatable("facets_dirs", "--facets-dir", "DIR", "Add a directory of facets for this invocation (runtime-only)");
    e.repeatable("subagents_dirs", "--subagents-dir", "DIR",
                 "Add a directory of subagents for this invocation (runtime-only)");
    e.value("model", "--model", "MODEL", "Override the configured default model for this invocation");
    e.value("facet", "--facet", "FACET", "Override the exec facet for this invocation");
    e.value("max_tool_turns", "--max-tool-turns", "MAX_TOOL_TURNS",
            "Override the maximum number of tool turns for this invocation")
        ->check(rule_naming_value(check_integer<std::uint32_t>));
    e.value("output_schema", "--output-schema", "OUTPUT_SCHEMA",
            "JSON Schema file the exec completion tool must capture before the run finishes. Without it, every exec "
            "run still ends by calling the exec_structured_output tool, which captures a default {\"output\": string} "
            "payload; the captured string is printed raw as the run's stdout");
    e.value("todo_dir", "--todo-dir", "TODO_DIR", "Override where todo records are read from and written to");
    e.flag("print_session_logs", "--print-session-logs", "PRINT_SESSION_LOGS",
           "Mirror session id, JSONL session events, and exec trace logs to stderr");
  });
}

void add_new(Builder root) {
  root.command("new", "Spawn a new daemon session and attach the TUI").fill([](Builder n) {
    n.value("sessions_dir", "--sessions-dir", "SESSIONS_DIR", kSessionsDirHelp);
    n.value("log_dir", "--log-dir", "LOG_DIR", "Override the log directory");
    n.flag("no_attach", "--no-attach", "NO_ATTACH",
           "Spawn the daemon and print its session id and port without attaching");
    n.repeatable("skills_dirs", "--skills-dir", "DIR", kSkillsDirHelp);
    n.repeatable("facets_dirs", "--facets-dir", "DIR", kFacetsDirHelp);
    n.repeatable("subagents_dirs", "--subagents-dir", "DIR", kSubagentsDirHelp);
    n.hidden(n.value("global_config", "--global-config-dir", "GLOBAL_CONFIG",
                     "Global config directory. Hidden; used by tests"));
    n.value("prompt", "--prompt", "PROMPT",
            "Immediately submit this text as the session's first prompt. With the TUI (default), the prompt is "
            "submitted after the TUI attaches. With --no-attach, the prompt is submitted via HTTP after the daemon is "
            "healthy so the agent starts working in the background");
    n.value("model", "--model", "MODEL",
            "Override the configured default model for this session. Accepts a model name exactly as `exec --model` "
            "does: short names and fully qualified strings like `model(reasoning)`. An unknown model fails the "
            "command. A facet that pins a model takes precedence over this value");
    n.value("facet", "--facet", "FACET",
            "Override the session's startup facet. An unknown facet fails the command. A facet that pins a model takes "
            "precedence over `--model`");
    n.flag("adventurous_auto_approve_plan", "--adventurously-auto-approve-plan", "ADVENTUROUS_AUTO_APPROVE_PLAN",
           "Start the session with adventurous auto-handoff enabled, as if `/adventurously-auto-approve-plan` had been "
           "run. Takes effect while the session is in the plan facet");
  });
}

void add_attach(Builder root) {
  root.command(
      "attach",
      "Attach the TUI to a session that is already running. Fails when the session's daemon is not running; use "
      "`ostrawind continue` to resume a stopped session or reattach a running one. With no session ID, opens the "
      "same interactive session picker as `ostrawind continue` (stopped sessions offer Resume)").fill([](Builder a) {
    a.positional("session_id", "session_id",
                 "Attach with no argument opens the same interactive session picker as `continue` (identical candidate "
                 "list, search, and actions; stopped sessions offer Resume). With a nominated session ID, attach stays "
                 "strict: the session's daemon must already be running, and the command fails when it is not")
        ->check(rule_naming_value(check_session_id));
    a.value("sessions_dir", "--sessions-dir", "SESSIONS_DIR", kSessionsDirHelp);
  });
}

void add_sessions(Builder root) {
  root.command("sessions",
                           "List live sessions (stale-cleans any dead entries as a side effect). Pass --all to list "
                           "every session stored on disk, including historical and legacy sessions").fill([](Builder s) {
    constexpr std::string_view kHelp =
        "Override the sessions registry directory. For `sessions repair`, Ostrawind accepts this root or the "
        "versioned `<name>-v1` root beside it; a copied v1 root without its sibling directories is refused";
    s.value("sessions_dir", "--sessions-dir", "SESSIONS_DIR", kHelp);
    CLI::Option* all = s.flag("all", "--all", "ALL",
                              "List all sessions from disk (live, historical, and legacy) instead of only live ones. "
                              "Read-only: skips stale registry cleanup");
    s.flag("unattached", "--unattached", "UNATTACHED",
           "List only live local sessions whose daemon currently has no attached TUI. Conflicts with --all")
        ->excludes(all);
    s.enumeration(s.value("format", "--format", "FORMAT", "Output format"), kOutputFormats, "human");
    Builder repair = s.command("repair", "Repair a damaged session history log, keeping the log as it was beside it");
    repair.positional("session_id", "SESSION_ID")->required()->check(rule_naming_value(check_session_id));
    // The one option of `sessions` that is also taken after `repair`.
    repair.value("sessions_dir", "--sessions-dir", "SESSIONS_DIR", kHelp);
    s.help_command();
  });
}

std::string check_duration(const std::string& text) {
  auto duration = commands::cleanup::parse_duration(text);
  return duration ? std::string() : duration.error();
}

void add_cleanup(Builder root) {
  root.command("cleanup",
               "Delete stored sessions and daemon logs older than --older-than. Starred sessions are kept unless "
               "--delete-starred is passed")
      .fill([](Builder c) {
        c.needs_subcommand();
        constexpr std::string_view kForms = " Accepts human-readable durations such as `14d`, `14 days` or `1w`.";
        constexpr std::string_view kDryRun =
            "Print what would be deleted and the reclaimable disk space, then exit without deleting anything";
        const auto older_than = [&](Builder& b, std::string_view what) {
          b.value("older_than", "--older-than", "OLDER_THAN",
                  "Delete " + std::string(what) + " is older than this duration (default: 14 days)." +
                      std::string(kForms))
              ->default_str("14 days")
              ->check(rule_naming_value(check_duration));
        };
        Builder sessions = c.command("sessions",
                                     "Delete stored sessions older than --older-than. Starred sessions are kept unless "
                                     "--delete-starred is passed; live sessions are never deleted");
        older_than(sessions, "sessions whose last activity");
        sessions.flag("dry_run", "--dry-run", "DRY_RUN", kDryRun);
        sessions.flag("yes", "--yes", "YES", "Skip the confirmation prompt");
        sessions.flag("delete_starred", "--delete-starred", "DELETE_STARRED",
                      "Also delete starred sessions. Starred sessions are protected by default");
        sessions.value("sessions_dir", "--sessions-dir", "SESSIONS_DIR", "Override the sessions directory");
        Builder logs = c.command("logs", "Delete daemon log files older than --older-than");
        older_than(logs, "log files whose last modification");
        logs.flag("dry_run", "--dry-run", "DRY_RUN", kDryRun);
        logs.flag("yes", "--yes", "YES", "Skip the confirmation prompt");
        logs.value("logs_dir", "--logs-dir", "LOGS_DIR", "Override the log directory");
        c.help_command();
      });
}

void add_continue(Builder root) {
  Builder shell = root.command("continue", "Resume a previous session from history");
  shell.app()->alias("resume");  // hidden: aliases of commands are never listed
  shell.fill([](Builder c) {
    CLI::Option* id =
        c.positional("session_id", "session_id", "Session ID to resume directly, skipping the picker")
            ->check(rule_naming_value(check_session_id));
    c.flag("no_attach", "--no-attach", "NO_ATTACH", "Resume without attaching the TUI; requires an explicit session ID")
        ->needs(id);
    c.value("sessions_dir", "--sessions-dir", "SESSIONS_DIR");
    c.value("log_dir", "--log-dir", "LOG_DIR");
    c.hidden(c.value("global_config", "--global-config-dir", "GLOBAL_CONFIG"));
  });
}

void add_config(Builder root) {
  root.command("config", "Validate and manage Ostrawind configuration").fill([](Builder c) {
    c.needs_subcommand();
    c.hidden(c.value("global_config", "--global-config-dir", "GLOBAL_CONFIG",
                     "Global config directory for config subcommands"));
    Builder ui = c.command("ui", "Open the interactive configuration shell");
    ui.app()->alias("configure");
    Builder edit = c.command("edit", "Edit a Ostrawind configuration file, then validate it");
    edit.flag("user", "--user", "USER", "Edit the user/global config layer instead of the current project layer");
    static constexpr PossibleValue kFormats[] = {{"yaml", ""}, {"toml", ""}, {"json5", ""}};
    edit.enumeration(edit.value("format", "--format", "FORMAT", "Format to use when creating a missing config file"),
                     kFormats, "yaml");
    Builder validate = c.command("validate", "Validate Ostrawind configuration files");
    CLI::Option* user = validate.flag("user", "--user", "USER", "Validate only the user/global config layer");
    validate.flag("project", "--project", "PROJECT", "Validate only the current project's config layer")->excludes(user);
    c.help_command();
  });
}

void add_validate(Builder root) {
  root.command("validate", "Validate a skill, facet, or subagent definition file", kValidateLongAbout)
      .fill([](Builder v) {
        v.needs_subcommand();
        constexpr std::string_view kTargetHelp =
            "Skill/subagent/facet name (resolved via standard discovery) or path to a markdown file";
        for (const auto& [name, about] : {std::pair{"skill", "Validate a skill definition file by name or path"},
                                          std::pair{"subagent", "Validate a subagent definition file by name or path"},
                                          std::pair{"facet", "Validate a facet definition file by name or path"}}) {
          Builder kind = v.command(name, about);
          kind.positional("target", "TARGET", kTargetHelp)->required();
        }
        Builder files = v.command("instruction-files",
                                  "Check every instruction file under a directory: each must opt into templating "
                                  "through its front matter and name tools through tool_name()");
        files.value("root_dir", "--root-dir", "ROOT_DIR",
                    "Directory to scan for AGENTS.md and .ostrawind/skills/*/SKILL.md files");
        v.help_command();
      });
}

void add_auth(Builder root) {
  root.command("auth", "Manage provider authentication state").fill([](Builder a) {
    a.needs_subcommand();
    a.command("mcp", "Manage authentication for a configured HTTP MCP server").fill([](Builder m) {
      m.needs_subcommand();
      const auto server = [](Builder& b) { b.value("server", "--server", "SERVER", "Configured MCP server name")->required(); };
      Builder login = m.command("login", "Log in to a configured HTTP MCP server with OAuth");
      server(login);
      login.flag("force", "--force", "FORCE", "Overwrite existing OAuth state without prompting");
      login.flag("no_open", "--no-open", "NO_OPEN", "Print the authorization URL without trying to open it in a browser");
      Builder status = m.command("status", "Show whether a configured HTTP MCP server has stored OAuth state");
      server(status);
      Builder logout = m.command("logout", "Remove stored OAuth state for a configured HTTP MCP server");
      server(logout);
      logout.flag("yes", "--yes", "YES", "Confirm logout without prompting");
      m.help_command();
    });
    a.command("provider",
              "Manage authentication for a configured provider. A provider with "
              "`providers.<name>.enabled: false` is not visible to these commands; re-enable the provider first")
        .fill([](Builder p) {
          p.needs_subcommand();
          const auto provider = [](Builder& b) {
            b.value("provider", "--provider", "PROVIDER", "Configured provider name")->required();
          };
          Builder login = p.command("login", "Log in to a configured provider with its interactive auth flow");
          provider(login);
          login.flag("force", "--force", "FORCE", "Overwrite existing valid auth state without prompting");
          login.flag("authorization_code", "--authorization-code", "AUTHORIZATION_CODE",
                     "Use the browser OAuth authorization-code flow instead of the device flow (Codex providers only)");
          Builder status = p.command("status",
                                     "Show stored auth state for a configured provider, or for every configured provider "
                                     "that uses managed auth when --provider is omitted");
          status.value("provider", "--provider", "PROVIDER",
                       "Configured provider name. Omit to show every configured provider that uses managed auth");
          Builder refresh = p.command("refresh", "Refresh stored auth state for a configured provider");
          provider(refresh);
          Builder logout = p.command("logout", "Remove stored auth state for a configured provider");
          provider(logout);
          logout.flag("yes", "--yes", "YES", "Confirm logout without prompting");
          p.help_command();
        });
    a.help_command();
  });
}

void add_theme(Builder root) {
  root.command("theme", "Inspect discovered themes and the design token catalog", kThemeLongAbout).fill([](Builder t) {
    t.needs_subcommand();
    static constexpr PossibleValue kThemeFormats[] = {
        {"human", "Human-readable aligned text (default)"},
        {"json", "Machine-readable JSON"},
    };
    Builder list = t.command("list", "List discovered theme files (built-in and user)");
    list.enumeration(list.value("format", "--format", "FORMAT", "Output format"), kThemeFormats, "human");
    Builder tokens = t.command("tokens", "List the design token catalog with metadata and default resolved styles");
    tokens.enumeration(tokens.value("format", "--format", "FORMAT", "Output format"), kThemeFormats, "human");
    Builder validate = t.command("validate", "Validate theme files, reporting errors and warnings");
    validate.flag("all", "--all", "ALL", "Validate all discovered themes instead of one file");
    validate.positional("path", "PATH",
                        "Theme file path or `ostrawind://` URI to validate. When omitted (and `--all` is not set), "
                        "validates the built-in default");
    t.help_command();
  });
}

void add_lsp(Builder root) {
  root.command("lsp", "Inspect language-server support", kLspLongAbout).fill([](Builder l) {
    l.needs_subcommand();
    static constexpr PossibleValue kLspFormats[] = {
        {"human", "One line per server with a check mark or cross"},
        {"json", "Compact JSON: an array for the full listing, a single object for a named check"},
        {"json-pretty", "Pretty-printed JSON (same shapes as `json`)"},
    };
    Builder check = l.command("check", "Check which language servers are installed", kLspCheckLongAbout);
    check.positional("name", "NAME", "Server id to check (e.g. `gopls`). Omit to list every server");
    check.enumeration(check.value("format", "--format", "FORMAT",
                                  "Output format. JSON renders the full listing as one array and a named check as a "
                                  "single object"),
                      kLspFormats, "human");
    l.help_command();
  });
}

void add_update(Builder root) {
  root.command("update", "Check for and apply Ostrawind self-updates", kUpdateLongAbout).fill([](Builder u) {
    static constexpr PossibleValue kChannels[] = {{"latest", ""}, {"stable", ""}};
    static constexpr PossibleValue kFormats[] = {{"human", ""}, {"json", ""}};
    u.enumeration(u.value("channel", "--channel", "CHANNEL",
                          "Release channel to track. Defaults to the `updates.channel` config value, or `latest` if "
                          "unset. If Ostrawind cannot load the config, Ostrawind warns on stderr and uses `latest`"),
                  kChannels, {});
    u.value("target_version", "--target-version", "TARGET_VERSION",
            "Install a specific version instead of the channel latest. Bypasses the newer-than check (allows "
            "downgrades)");
    u.flag("check", "--check", "CHECK", "Check for available updates without applying them");
    u.enumeration(u.value("format", "--format", "FORMAT",
                          "Output format. `human` (default) prints progress messages; `json` emits structured JSON to "
                          "stdout"),
                  kFormats, "human");
  });
}

void add_plugin_dev(Builder root) {
  root.command("plugin-dev", "Build, pack, install, and scaffold local TypeScript plugins").fill([](Builder p) {
    p.needs_subcommand();
    p.command("doctor", "Report local authoring-tool availability without installing anything");
    Builder sign = p.command("sign", "Sign a package with the author's keyless cosign installation");
    sign.positional("file", "FILE")->required();
    sign.value("out", "--out", "OUT");
    sign.flag("force", "--force", "FORCE");
    Builder verify = p.command("verify", "Verify a package offline using the production Sigstore verifier");
    verify.positional("file", "FILE")->required();
    verify.flag("require_signature", "--require-signature", "REQUIRE_SIGNATURE",
                "Require a cryptographically verified signature instead of allowing unsigned preflight");
    Builder build = p.command("build", "Build `dist/bundle.wasm` from a TypeScript project using local tools");
    build.value("project", "--project", "PROJECT");
    Builder pack = p.command("pack", "Pack `dist/bundle.wasm`, declarations, and `resources/` into a package");
    pack.value("project", "--project", "PROJECT");
    pack.value("out", "--out", "OUT")->required();
    Builder install = p.command("install", "Install a plugin package for local project testing");
    install.positional("file", "FILE")->required();
    install.value("project", "--project", "PROJECT");
    install.flag("force", "--force", "FORCE");
    Builder add = p.command("add", "Scaffold one VFS resource entry point");
    add.needs_subcommand();
    for (std::string_view kind : {"skill", "subagent", "facet", "template"}) {
      Builder resource = add.command(kind, "");
      resource.positional("name", "NAME")->required();
      resource.value("project", "--project", "PROJECT");
    }
    add.help_command();
    p.help_command();
  });
}

void add_format_only(Builder root, std::string_view name, std::string_view about, std::string_view long_about = {}) {
  root.command(name, about, long_about).fill([](Builder b) {
    b.enumeration(b.value("format", "--format", "FORMAT", "Output format"), kOutputFormats, "human");
  });
}

}  // namespace

CommandTree::CommandTree() : root_(std::make_unique<CLI::App>("Ostrawind CLI", "ostrawind")) {
  CLI::App& app = *root_;
  // -h short help, --help long help, inherited by every subcommand created below.
  app.set_help_flag("-h", "Print help");
  app.set_help_all_flag("--help", "Print help");
  app.set_version_flag("-V,--version", "ostrawind " + std::string(kVersion), "Print version");
  app.allow_extras();
  app.require_subcommand(0, 1);

  Builder root(*this, &app);
  root.long_help(root.value("config", "--config-dir", "CONFIG", "Config directory for this invocation"),
                 kConfigDirLongHelp);
  root.value("working_dir", "--working-dir", "WORKING_DIR", "Working directory for this invocation");

  add_config(root);
  add_auth(root);
  add_print_tree(root);
  add_legacy_commands(root);
  add_daemon(root);
  add_exec(root);
  add_format_only(root, "models", "List configured models and selectable reasoning variants");
  add_new(root);
  add_attach(root);
  add_sessions(root);
  add_cleanup(root);
  root.command("reap", "Kill unattached local session daemons").fill([](Builder r) {
    r.positional("session_id", "SESSION_ID", "Reap exactly this session without checking TUI attachment")
        ->check(rule_naming_value(check_session_id));
    r.flag("force", "--force", "FORCE", "Skip confirmation");
    r.value("sessions_dir", "--sessions-dir", "SESSIONS_DIR", "Override the sessions registry directory");
  });
  add_continue(root);
  root.command("export-session",
               "Export a retained local session as standalone HTML without loading configuration or "
               "contacting a daemon")
      .fill([](Builder e) {
        e.positional("session_id", "SESSION_ID", "Retained session identifier to export")
            ->required()
            ->check(rule_naming_value(check_session_id));
        e.value("output_file", "--output-file", "OUTPUT_FILE",
                "Output HTML file. Relative paths resolve from the invocation cwd")
            ->required();
        e.value("sessions_dir", "--sessions-dir", "SESSIONS_DIR", "Override the retained sessions directory");
        e.flag("force", "--force", "FORCE", "Replace an existing output file atomically");
      });
  add_format_only(root, "doctor", "Run startup-readiness checks and report a checklist", kDoctorLongAbout);
  root.command("vfs", "Inspect shipped `ostrawind://` resources (`ls` and `cat`)", kVfsLongAbout).fill([](Builder v) {
    Builder ls = v.command("ls", "List VFS schemes or entries in a `ostrawind://` directory", kVfsLsLongAbout);
    ls.positional("uri", "URI", "Optional `ostrawind://` URI to list. Omit to list available VFS schemes");
    Builder cat = v.command("cat", "Print the exact contents of a `ostrawind://` file to stdout");
    cat.positional("uri", "URI", "The `ostrawind://` URI to read")->required();
    v.help_command();
    v.app()->require_subcommand(1, 1);  // after help_command, which allows none
  });
  {
    root.command("plugin", "Inspect discovered plugins and live plugin status").fill([](Builder p) {
      Builder list = p.command("list", "List discovered plugins offline (no daemon required)", kPluginListLongAbout);
      list.value("project", "--project", "PROJECT",
                 "Project root used for plugin discovery and the approval file (defaults to the current working "
                 "directory)");
      Builder status =
          p.command("status", "Print the live plugin status of a running daemon session", kPluginStatusLongAbout);
      status
          .positional("session_id", "SESSION_ID",
                      "The session whose daemon should be queried (defaults to the newest resumable session)")
          ->check(rule_naming_value(check_session_id));
      p.help_command();
      p.app()->require_subcommand(1, 1);  // after help_command, which allows none
    });
  }
  add_plugin_dev(root);
  add_validate(root);
  add_theme(root);
  add_lsp(root);
  root.command("completions", "Generate shell completion scripts for bash, zsh, fish, powershell, or elvish",
               kCompletionsLongAbout)
      .fill([](Builder c) {
        c.enumeration(c.positional("shell", "SHELL", "Shell to generate completions for"), kShells, {})->required();
      });
  add_update(root);
  root.help_command();
}

void CommandTree::set_filler(const CLI::App* app, std::function<void()> filler) {
  fillers_[app] = std::move(filler);
}

void CommandTree::populate(const CLI::App* app) {
  auto found = fillers_.find(app);
  if (found == fillers_.end()) return;
  const std::function<void()> filler = std::move(found->second);
  fillers_.erase(found);
  filler();
}

void CommandTree::populate_all(CLI::App* app) {
  populate(app);
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) populate_all(sub);
}

const OptionFacts* CommandTree::facts(const CLI::Option* option) const {
  auto found = options_.find(option);
  return found == options_.end() ? nullptr : &found->second;
}

const CommandFacts& CommandTree::facts(const CLI::App* app) const {
  static const CommandFacts none;
  auto found = commands_.find(app);
  return found == commands_.end() ? none : found->second;
}

bool CommandTree::visible(const CLI::Option* option) { return !option->get_group().empty(); }
bool CommandTree::visible(const CLI::App* app) { return !app->get_group().empty(); }

std::string CommandTree::path_of(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent())
    path = parent->get_name() + " " + path;
  return path;
}

}  // namespace ow::cli
