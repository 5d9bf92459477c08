#include "cli/commands/lsp.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/record/api.hpp"
#include "cli/new_command.hpp"
#include "cli/report.hpp"
#include "config/loader/tolerant.hpp"
#include "core/ids/directories.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "proc/child.hpp"

namespace ow::cli::commands::lsp {
namespace fs = std::filesystem;
namespace catalog = ow::lsp;
namespace runtime = ow::daemon::lsp_runtime;

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};
constexpr std::uint64_t kDeadlineSeconds = 5;

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

bool stdout_is_colour_terminal() {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

// A launch that depends on where the command is run: a relative command with a directory
// part, or a bare name found through a relative PATH entry.
bool resolves_relative_to_working_dir(std::string_view command) {
  const fs::path c{std::string(command)};
  if (!c.parent_path().empty()) return c.is_relative();
  for (const auto& dir : runtime::path_directories()) {
    if (runtime::is_executable_file(dir / c)) return dir.is_relative();
  }
  return false;
}

std::string label_of(const ServerCheck& row) {
  std::string label = row.id;
  if (row.origin == "custom") label += " (custom)";
  if (row.disabled) label += " (disabled)";
  return label;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

// The approvals store allows this project-defined launch without asking.
bool launch_approved(const fs::path& project_dir, const ServerCheck& row) {
  auto root = core::config_root();
  if (!root) return false;
  auto store = launch_approvals::LaunchApprovalStore::for_project(*root, project_dir);
  if (!store) return false;
  const std::string program = row.launch_command.value_or(row.command);
  return store->check(launch_approvals::kLspServerKind, row.id, launch_command_digest(program, row.launch_args))
      .approved();
}

}  // namespace

std::string launch_command_digest(std::string_view command, const std::vector<std::string>& args) {
  boost::json::object doc;
  doc["command"] = command;
  boost::json::array list;
  for (const auto& a : args) list.emplace_back(a);
  doc["args"] = std::move(list);
  return launch_approvals::launch_digest(boost::json::serialize(doc));
}

std::vector<LspServerDoc> lsp_server_docs() {
  std::vector<LspServerDoc> docs;
  for (const catalog::BuiltinServer* b : catalog::weight_ordered()) {
    LspServerDoc d;
    d.id = b->id;
    d.command = b->command;
    d.command_aliases = b->command_aliases;
    d.args = b->args;
    d.file_types = b->file_types;
    d.root_markers = b->root_markers;
    if (auto options = catalog::parsed_init_options(b->init_options)) d.init_options = std::move(*options);
    d.weight = b->weight;
    d.linter = b->linter;
    d.default_disabled = b->default_disabled;
    docs.push_back(std::move(d));
  }
  return docs;
}

std::vector<ServerCheck> server_checks(const fs::path& project_dir, const catalog::ServerOverrides& overrides) {
  const runtime::DaemonCatalogProbe probe;
  const auto availability = catalog::probe_catalog_availability(project_dir, probe, overrides);
  const auto superseded = catalog::superseded_by(availability);
  std::map<std::string, std::string> superseded_of;
  for (std::size_t i = 0; i < availability.size(); ++i)
    if (superseded[i]) superseded_of.emplace(availability[i].selection.id, *superseded[i]);

  std::vector<ServerCheck> rows;
  const auto finish = [&](ServerCheck row, const catalog::CatalogSelection& selection, bool from_project) {
    row.launch_command = catalog::resolve_launch_command(selection, probe);
    row.available = row.launch_command.has_value();
    row.launch_args = selection.args;
    row.project_defined =
        from_project || (row.launch_command && resolves_relative_to_working_dir(*row.launch_command));
    if (auto found = superseded_of.find(row.id); found != superseded_of.end()) row.superseded_by = found->second;
    rows.push_back(std::move(row));
  };
  for (const catalog::BuiltinServer* b : catalog::weight_ordered()) {
    const auto* o = catalog::override_for(overrides, b->id);
    ServerCheck row;
    row.id = b->id;
    row.command = (o && o->command) ? *o->command : b->command;
    row.command_aliases = catalog::command_aliases_for_override(*b, o);
    row.origin = "builtin";
    row.file_types = b->file_types;
    row.disabled = catalog::builtin_disabled(*b, o);
    finish(std::move(row), catalog::merge_server_override(*b, o), o && o->project_defined);
  }
  for (const auto& [name, entry] : overrides) {   // a std::map: by id in byte order
    if (catalog::is_builtin_id(name) || !entry.command) continue;
    ServerCheck row;
    row.id = name;
    row.command = *entry.command;
    row.origin = "custom";
    row.file_types = entry.file_types.value_or(std::vector<std::string>{});
    row.disabled = catalog::custom_disabled(entry);
    finish(std::move(row), catalog::custom_selection(name, entry), entry.project_defined);
  }
  return rows;
}

bool VersionProbeObserver::deadline_expired(std::chrono::steady_clock::time_point started, std::uint64_t seconds,
                                            std::uint32_t nanos) {
  const auto limit = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  return std::chrono::steady_clock::now() - started >= limit;
}

std::string run_version_probe(const std::string& program) {
  proc::SpawnOptions options;
  options.program = program;
  options.args = {"--version"};
  options.stdin_mode = proc::Stdio::null;
  options.stdout_mode = proc::Stdio::null;
  options.stderr_mode = proc::Stdio::null;
  options.own_process_group = true;
  const auto started = std::chrono::steady_clock::now();
  auto child = proc::spawn(options);
  if (!child) return "spawn failed";
  while (true) {
    auto status = child->try_wait();
    if (!status) {
      (void)child->signal_group(SIGKILL);
      (void)child->wait_blocking();
      return "spawn failed";
    }
    if (*status) {
      const proc::ExitStatus& exit = **status;
      if (exit.code) return *exit.code == 0 ? "ok" : "failed with exit " + std::to_string(*exit.code);
      return "failed (terminated by signal)";
    }
    if (VersionProbeObserver::deadline_expired(started, kDeadlineSeconds, 0)) {
      // The group: a wrapper script's own children go too.
      (void)child->signal_group(SIGKILL);
      (void)child->wait_blocking();
      return "timed out";
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string render_human(const std::vector<ServerCheck>& rows, bool colour) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, display_width(label_of(row)));
  std::string out;
  for (const auto& row : rows) {
    std::string_view tint = kRed;
    std::string_view sign = "\u2717";
    if (row.available && !row.superseded_by) {
      tint = kGreen;
      sign = "\u2713";
    } else if (row.available) {
      tint = kYellow;
    }
    if (colour) out += tint;
    out += sign;
    if (colour) out += kReset;
    out += ' ';
    const std::string label = label_of(row);
    out += label;
    out.append(width - display_width(label), ' ');
    out += row.available ? " (found: " : " (needs: ";
    out += row.command;
    out += ')';
    if (row.superseded_by) out += " (superseded by " + *row.superseded_by + ")";
    if (row.version_check) out += " (on PATH; `--version` " + *row.version_check + ")";
    out += '\n';
  }
  return out;
}

int run_check(const LspCheckArgs& args, const std::optional<fs::path>& explicit_config_dir) {
  std::error_code cwd_error;
  const fs::path cwd = fs::current_path(cwd_error);
  catalog::ServerOverrides overrides;
  std::optional<std::expected<config::TolerantEffectiveLoad, config::Error>> loaded;
  if (explicit_config_dir) {
    loaded = config::load_effective_from_explicit_files_tolerant(std::nullopt, *explicit_config_dir);
  } else if (cwd_error) {
    write_stderr("note: could not read the working directory; checking built-in servers only\n");
  } else {
    loaded = config::load_effective_from_files_tolerant(global_config_dir_or_user(std::nullopt),
                                                        project_config_dir(cwd));
  }
  if (loaded && !*loaded) {
    write_stderr("note: could not load config (" + loaded->error().display() + "); checking built-in servers only\n");
  } else if (loaded) {
    std::string notes;
    for (const auto& warning : (*loaded)->quarantine_warnings()) {
      if (!notes.empty()) notes += '\n';
      notes += warning.note_line();
    }
    if (!notes.empty()) write_stderr(notes + "\n");
    overrides = runtime::lsp_server_overrides((*loaded)->lsp_servers());
  }

  std::vector<ServerCheck> rows = server_checks(cwd_error ? fs::path(".") : cwd, overrides);
  int status = 0;
  if (args.name) {
    auto found = std::find_if(rows.begin(), rows.end(), [&](const ServerCheck& r) { return r.id == *args.name; });
    if (found == rows.end()) {
      write_stderr("unknown language server " + boost::json::serialize(boost::json::string(*args.name)) +
                   "; run `ostrawind lsp check` for the full list\n");
      return 1;
    }
    ServerCheck row = std::move(*found);
    if (row.available) {
      const std::string program = row.launch_command.value_or(row.command);
      if (row.project_defined && !launch_approved(cwd, row)) {
        row.version_check = std::string(kNotApprovedOutcome);
      } else {
        auto resolved = runtime::resolve_binary_in(program, runtime::path_directories());
        row.version_check = run_version_probe(resolved ? resolved->string() : program);
      }
    }
    status = row.available ? 0 : 1;
    rows = {std::move(row)};
  }

  std::string text;
  switch (args.format) {
    case LspOutputFormat::human:
      text = render_human(rows, stdout_is_colour_terminal());
      break;
    case LspOutputFormat::json:
      text = (args.name ? rl::to_json(rows.front()) : rl::to_json(rows)) + "\n";
      break;
    case LspOutputFormat::json_pretty:
      text = (args.name ? rl::to_json_pretty(rows.front()) : rl::to_json_pretty(rows)) + "\n";
      break;
  }
  if (!write_all(STDOUT_FILENO, text)) return 1;
  return status;
}

}  // namespace ow::cli::commands::lsp
