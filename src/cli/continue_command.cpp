#include "cli/continue_command.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/errno_text.hpp"
#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "cli/attachment_detail.hpp"
#include "cli/attachment_dispatch.hpp"
#include "cli/new_command.hpp"
#include "cli/picker_operations.hpp"
#include "cli/session_probe.hpp"
#include "cli/tui/session_picker/loop.hpp"
#include "config/loader/tolerant.hpp"
#include "config/tui.hpp"
#include "config/tui_keyboard.hpp"
#include "daemon/process_files/session_discovery.hpp"
#include "cli/terminal_env.hpp"
#include "cli/update_check/update_check.hpp"
#include "config/loader/environment.hpp"
#include "daemon/daemonize/daemonize.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "httpd/server.hpp"
#include "proc/start_token.hpp"

namespace ow::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrawind_cli::session_spawn";
constexpr auto kRecentExitWindow = std::chrono::seconds(5);

using base::os_error_text;

bool write_session_line(const core::SessionId& id, std::uint16_t port) {
  const std::string line = "session_id=" + id.as_str() + " port=" + std::to_string(port) + "\n";
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
}

// The credential of a resumed daemon lives beside the sessions directory, not in the session.
fs::path resumed_credential_dir(const fs::path& sessions_dir, const core::SessionId& id) {
  fs::path parent = sessions_dir.parent_path();
  if (parent.empty()) parent = ".";
  std::string last = sessions_dir.filename().string();
  if (last.empty()) last = "sessions";
  return parent / (last + "-migration") / id.as_str();
}

// Resumes of one session by several front ends at once are taken one at a time: the first
// starts the daemon, and the others, once it is up, find it live and join it. Started side by
// side, all but one daemon failed to take the session's storage and every caller reported a
// failure, the one whose daemon won included.
constexpr auto kResumeLockWait = std::chrono::seconds(120);

std::expected<base::UniqueFd, std::string> lock_resume(const fs::path& sessions_dir, const core::SessionId& id) {
  const fs::path dir = resumed_credential_dir(sessions_dir, id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("failed to create credential directory: " + os_error_text(ec));
  const fs::path path = dir / "resume.lock";
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0)
    return std::unexpected("failed to open " + path.string() + ": " + os_error_text(std::error_code(errno, std::generic_category())));
  const auto deadline = std::chrono::steady_clock::now() + kResumeLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected("failed to lock " + path.string() + ": " + os_error_text(std::error_code(errno, std::generic_category())));
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected("session " + id.as_str() + " is being resumed by another `ostrawind continue`; try again shortly");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fd;
}

std::expected<SpawnedSession, std::string> spawn_resumed_daemon(const daemon::session_metadata::SessionMetadata& meta,
                                                                 const fs::path& sessions_dir, const fs::path& log_dir,
                                                                 const std::optional<fs::path>& global_config_dir) {
  auto listener = httpd::Listener::bind_loopback_ephemeral();
  if (!listener) return std::unexpected("failed to bind daemon listener: " + listener.error().display());
  base::UniqueFd listener_fd(listener->release());
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("failed to resolve current exe: " + os_error_text(ec));
  const core::SessionId& id = meta.session_id;
  if (auto written = daemon::startup_status::write_starting(sessions_dir, id); !written)
    return std::unexpected("failed to write daemon startup status: " + written.error().display());
  const fs::path session_dir = daemon::session_store::resolve_session_dir(sessions_dir, id);
  if (fs::is_directory(session_dir, ec)) {
    fs::permissions(session_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected("failed to set session dir mode: " + os_error_text(ec));
  }
  const fs::path credential_dir = resumed_credential_dir(sessions_dir, id);
  fs::create_directories(credential_dir, ec);
  if (ec) return std::unexpected("failed to create credential directory: " + os_error_text(ec));
  fs::permissions(credential_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected("failed to set credential directory mode: " + os_error_text(ec));
  const fs::path credential_file = credential_dir / "credential.json";
  if (auto written = daemon::credential::DaemonCredential::generate().write_to_file(credential_file); !written)
    return std::unexpected("failed to write credential file: " + written.error().display());

  std::optional<core::SessionId> parent;
  if (const auto* local = std::get_if<core::SessionRef::Local>(&meta.parent_session_id.v)) parent = local->session_id;
  daemon::daemonize::DaemonizeRequest spawn{.sessions_dir = sessions_dir,
                                            .log_dir = log_dir,
                                            .project_dir = meta.project_path,
                                            .session_id = id,
                                            .exe_path = exe,
                                            .skills_dirs = {},
                                            .facets_dirs = {},
                                            .subagents_dirs = {},
                                            .credential_file = credential_file,
                                            .harness_type = "tui",
                                            .parent_session_id = parent,
                                            .project_config_dir = project_config_dir(meta.project_path),
                                            .global_config_dir = global_config_dir,
                                            .facet = std::nullopt,
                                            .initiation_prompt = std::nullopt,
                                            .todo_dir = meta.todo_dir,
                                            .orchestrators = orchestrator_set(process_environment()),
                                            .listener = std::move(listener_fd),
                                            .resume = true,
                                            .isolated = false};
  auto daemonized = daemon::daemonize::daemonize_and_exec(std::move(spawn));
  if (!daemonized) return std::unexpected(daemonized.error().display());
  auto record = daemon::registry::read_for_session(sessions_dir, id);
  if (!record) return std::unexpected("failed to read resumed session registry: " + record.error().display());
  return spawned_session_from_record(std::move(*record), sessions_dir, global_config_dir, std::nullopt);
}

// The bytes after the log's last line feed: a record cut off (a full disk, a crash, a copy
// that stopped short) that the resume drops. The user is told before the session resumes
// without it; the daemon only logs it.
std::optional<std::uint64_t> torn_tail_bytes(const fs::path& log) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log, ec);
  if (ec || size == 0) return std::nullopt;
  std::ifstream in(log, std::ios::binary);
  const std::uintmax_t window = std::min<std::uintmax_t>(size, 1u << 20);
  in.seekg(static_cast<std::streamoff>(size - window));
  std::string tail(window, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(window));
  if (!in || tail.back() == '\n') return std::nullopt;
  const std::size_t nl = tail.rfind('\n');
  return nl == std::string::npos ? static_cast<std::uint64_t>(size) : static_cast<std::uint64_t>(window - nl - 1);
}

}  // namespace

std::optional<std::string> missing_session_text(const fs::path& sessions_dir, const core::SessionId& id) {
  std::error_code ec;
  if (fs::exists(daemon::session_metadata::metadata_path(sessions_dir, id), ec)) return std::nullopt;
  const fs::path dir = daemon::session_store::resolve_session_dir(sessions_dir, id);
  if (!fs::exists(dir / "log.jsonl", ec))
    return "no session " + id.as_str() + " in " + sessions_dir.string();
  // A log without session.json is what `ostrawind exec` leaves: its run is over for good.
  return "session " + id.as_str() + " cannot be resumed: it was run by `ostrawind exec`, whose sessions are not continued";
}

std::expected<std::vector<DaemonLogEntry>, std::string> list_daemon_logs(const fs::path& dir) {
  std::vector<DaemonLogEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  for (const fs::directory_entry& entry : it) {
    const bool regular = entry.is_regular_file(ec);
    if (ec) return std::unexpected(os_error_text(ec));
    if (!regular) continue;
    const auto modified = entry.last_write_time(ec);
    if (ec) return std::unexpected(os_error_text(ec));
    entries.push_back(DaemonLogEntry{entry.path().filename().string(), modified});
  }
  return entries;
}

bool recent_daemon_exit(const std::vector<DaemonLogEntry>& logs, std::uint32_t pid, fs::file_time_type now) {
  const std::string suffix = "-" + std::to_string(pid) + ".log";
  bool recent = false;
  for (const DaemonLogEntry& log : logs) {
    if (log.name.size() <= suffix.size() || !log.name.ends_with(suffix)) continue;
    if (log.modified > now) return false;
    // Whole seconds: 4.9 s counts as 4, so only an age under 5 s refuses.
    if (now - log.modified < kRecentExitWindow) recent = true;
  }
  return recent;
}

std::expected<void, std::string> check_resume_startup_state(const fs::path& session_dir, const core::SessionId& id) {
  const auto now = fs::file_time_type::clock::now();
  const fs::path file = session_dir / "startup.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  auto status = daemon::startup_status::read(file);
  if (!status) {
    OW_LOG_WARN(kTarget, "failed to parse startup.json; proceeding with resume", {"error", status.error().display()},
                {"session_id", id.as_str()});
    return {};
  }
  if (std::holds_alternative<daemon::startup_status::StartupStatus::Ready>(status->v) ||
      std::holds_alternative<daemon::startup_status::StartupStatus::Failed>(status->v)) {
    return {};
  }
  const auto modified = fs::last_write_time(file, ec);
  if (!ec && modified <= now && daemon::startup_status::status_is_fresh(*status, now - modified)) {
    return std::unexpected("session " + id.as_str() + " appears to be starting up. Try again shortly.");
  }
  fs::remove(file, ec);
  if (ec) {
    OW_LOG_WARN(kTarget, "failed to remove stale startup.json", {"error", os_error_text(ec)}, {"session_id", id.as_str()});
  }
  return {};
}

namespace {

namespace sp = tui::session_picker;

sp::Attachment picker_row_attachment(PickerAttachment verdict) {
  switch (verdict) {
    case PickerAttachment::exited: return sp::Attachment::exited;
    case PickerAttachment::live_no_interface: return sp::Attachment::live_no_interface;
    case PickerAttachment::live_interface_attached: return sp::Attachment::live_attached;
    case PickerAttachment::live_unknown: return sp::Attachment::live_unknown;
  }
  return sp::Attachment::live_unknown;
}

// The candidates in discovery's order, each live one probed on one runtime for the whole run.
std::vector<sp::SessionRow> picker_candidates(const fs::path& sessions_dir) {
  auto summaries = daemon::session_discovery::discover_resumable_sessions(sessions_dir);
  std::unique_ptr<rt::Runtime> runtime;
  if (std::ranges::any_of(summaries, [](const auto& s) { return s.is_live; })) {
    auto built = attachment_detail::one_shot_runtime();
    if (built)
      runtime = std::move(*built);
    else
      OW_LOG_WARN(kTarget, "failed to build the runtime for the picker's attachment probes", {"err", built.error()});
  }
  std::vector<sp::SessionRow> rows;
  rows.reserve(summaries.size());
  for (auto& summary : summaries) {
    const auto verdict = picker_attachment_verdict(summary.session_id, summary.is_live, sessions_dir, runtime.get());
    rows.push_back({std::move(summary), picker_row_attachment(verdict)});
  }
  return rows;
}

// The picker's keys and theme: the project layer, with an explicit configuration directory as
// the global one; the user's own directory is not read here. A load that fails leaves the
// defaults.
config::TuiConfig picker_tui_config(const fs::path& project, const std::optional<fs::path>& config_dir) {
  const fs::path project_layer = project_config_dir(project);
  auto loaded = config_dir ? config::load_effective_from_files_tolerant(*config_dir, project_layer)
                           : config::load_effective_from_explicit_files_tolerant(std::nullopt, project_layer);
  if (!loaded) {
    OW_LOG_WARN(kTarget, "failed to load config for session picker; using defaults", {"e", loaded.error().display()});
    return {};
  }
  for (const auto& warning : loaded->quarantine_warnings()) std::fputs((warning.note_line() + "\n").c_str(), stderr);
  return loaded->tui() ? *loaded->tui() : config::TuiConfig{};
}

sp::TerminationReport termination_report(const fs::path& sessions_dir, const core::SessionId& id) {
  auto stopped = picker::terminate_live_session_and_wait(sessions_dir, id);
  if (!stopped) {
    OW_LOG_WARN(kTarget, "picker termination failed", {"session_id", id.as_str()}, {"err", stopped.error()});
    return sp::TerminationReport::pending;
  }
  switch (*stopped) {
    case picker::StopOutcome::gone: return sp::TerminationReport::terminated;
    case picker::StopOutcome::still_present: return sp::TerminationReport::pending;
    case picker::StopOutcome::no_record: return sp::TerminationReport::already_cleaned;
  }
  return sp::TerminationReport::pending;
}

// The picker on the terminal; the terminal is given back before the choice is returned. No
// candidates: the hint on standard error and nothing chosen.
std::expected<sp::PickerChoice, std::string> pick_session(const fs::path& sessions_dir,
                                                          const std::optional<fs::path>& config_dir) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected("failed to read cwd: " + os_error_text(ec));
  auto project = daemon::path_helpers::canonicalize_project_path(cwd);
  if (!project) return std::unexpected("failed to canonicalize cwd: " + project.error().display());
  std::vector<sp::SessionRow> rows = picker_candidates(sessions_dir);
  if (rows.empty()) {
    std::fputs("No resumable sessions found. Use `ostrawind new` to start a session.\n", stderr);
    return sp::PickerChoice{};
  }
  const config::TuiConfig tui = picker_tui_config(*project, config_dir);
  sp::PickerState state = sp::initial_state(std::move(rows), *project);
  sp::PickerOperations operations;
  operations.reload = [sessions_dir] { return picker_candidates(sessions_dir); };
  operations.terminate = [sessions_dir](const core::SessionId& id) { return termination_report(sessions_dir, id); };
  operations.remove = [sessions_dir](const core::SessionId& id) {
    return picker::delete_status_text(id, picker::delete_session_from_picker(sessions_dir, id));
  };
  operations.exited = [sessions_dir](const core::SessionId& id) { return picker::session_record_gone(sessions_dir, id); };
  auto feed = OW_TRY(sp::open_terminal_picker_feed(tui));
  sp::PickerChoice choice = sp::run_picker(state, *feed, tui.keyboard, operations);
  feed.reset();
  if (choice.error) return std::unexpected(std::move(*choice.error));
  return choice;
}

}  // namespace

CommandOutcome continue_session(const ContinueArgs& args, const std::optional<fs::path>& config_dir) {
  auto sessions = daemon::path_helpers::resolve_sessions_dir(args.sessions_dir);
  if (!sessions) return report("failed to resolve sessions dir: " + sessions.error().display());
  auto logs = daemon::path_helpers::resolve_log_dir(args.log_dir);
  if (!logs) return report("failed to resolve log dir: " + logs.error().display());
  if (args.no_attach && !args.session_id) {
    return report("continue --no-attach requires a session ID; the session picker is interactive");
  }
  if (!args.session_id && !picker::stdio_is_terminal()) return report(std::string(picker::kNeedsTerminalText));
  if (!args.session_id) {
    const std::optional<fs::path> picker_config = config_dir ? config_dir : args.global_config;
    auto choice = pick_session(*sessions, picker_config);
    if (!choice) return report(choice.error());
    if (choice->outcome == sp::PickerOutcome::new_session) {
      NewArgs fresh;
      fresh.sessions_dir = args.sessions_dir;
      fresh.log_dir = args.log_dir;
      fresh.global_config = args.global_config;
      return dispatch_new_session(fresh, config_dir);
    }
    if (!choice->session_id) return {};
    if (choice->outcome == sp::PickerOutcome::attach)
      return attach_live_session(*choice->session_id, args.sessions_dir, config_dir);
    ContinueArgs picked = args;
    picked.session_id = choice->session_id;
    return continue_session(picked, config_dir);
  }
  if (!args.no_attach)
    if (auto checked = update_check::maybe_check_and_prompt(config_dir, true); !checked) return report(checked.error());
  const core::SessionId& id = *args.session_id;
  // The resumed daemon and the check of it after the spawn read the same layers; without a
  // named directory that includes the user's own, as for `new` and the default road.
  const std::optional<fs::path> global = global_config_dir_or_user(config_dir ? config_dir : args.global_config);

  if (auto absent = missing_session_text(*sessions, id)) return report(*absent);
  auto meta = daemon::session_metadata::read_session_metadata(*sessions, id);
  if (!meta) return report("cannot resume session " + id.as_str() + ": " + meta.error().display());
  if (meta->session_id != id) {
    return report("session.json session_id mismatch: expected " + id.as_str() + ", got " + meta->session_id.as_str());
  }
  OW_LOG_INFO(kTarget, "resuming session", {"session_id", id.as_str()}, {"project", meta->project_path.string()});

  const fs::path session_dir = daemon::session_store::resolve_session_dir(*sessions, id);
  const fs::path record_path = daemon::registry::path_for(*sessions, id);
  // Held until the daemon this caller starts is ready (or is found running).
  auto resume_lock = lock_resume(*sessions, id);
  if (!resume_lock) return report(resume_lock.error());
  std::error_code ec;
  if (fs::exists(record_path, ec)) {
    auto record = daemon::registry::read(record_path);
    if (!record) {
      OW_LOG_WARN(kTarget, "failed to read record.json; proceeding with resume", {"err", record.error().display()},
                  {"session_id", id.as_str()});
    } else if (auto alive = proc::is_alive_and_matches(static_cast<pid_t>(record->pid), record->process_start_token);
               !alive) {
      OW_LOG_WARN(kTarget, "liveness check failed; proceeding with resume", {"err", alive.error().display()},
                  {"session_id", id.as_str()});
    } else if (*alive) {
      const std::string who = "failed to verify live session " + id.as_str() + " (pid " + std::to_string(record->pid) + "): ";
      *resume_lock = base::UniqueFd();
      if (!args.no_attach) {
        OW_LOG_INFO(kTarget, "reattaching to live session", {"session_id", id.as_str()}, {"pid", record->pid});
        return attach_live_session(id, args.sessions_dir, config_dir);
      }
      auto health = verify_live_session_health(*record, std::chrono::seconds(10));
      if (!health) return report(who + health.error().message);
      if (health->session_id != record->session_id) {
        return report(who + "daemon health session mismatch: registry expected " + record->session_id.as_str() +
                      ", daemon reported " + health->session_id.as_str());
      }
      if (!same_project_path(health->project_path, record->project_path)) {
        return report(who + "daemon health project path mismatch: registry expected " + record->project_path.string() +
                      ", daemon reported " + health->project_path.string());
      }
      if (!write_session_line(record->session_id, record->port)) {
        return report("failed to write session details: " + os_error_text(std::error_code(errno, std::generic_category())));
      }
      return {};
    } else {
      auto listed = list_daemon_logs(*logs);
      const auto now = fs::file_time_type::clock::now();
      if (!listed) {
        OW_LOG_DEBUG(kTarget, "could not inspect daemon logs for resume recency", {"err", listed.error()},
                     {"session_id", id.as_str()}, {"pid", record->pid});
      } else if (recent_daemon_exit(*listed, record->pid, now)) {
        OW_LOG_DEBUG(kTarget, "resume blocked by a recently exited daemon log", {"session_id", id.as_str()},
                     {"pid", record->pid});
        return report("session " + id.as_str() + " exited recently; retry resume shortly (retry_hint=recent_daemon_exit)");
      }
      fs::remove(record_path, ec);
      if (ec) {
        OW_LOG_WARN(kTarget, "failed to remove stale record.json", {"err", os_error_text(ec)}, {"session_id", id.as_str()});
      }
    }
  }
  if (auto checked = check_resume_startup_state(session_dir, id); !checked) return report(checked.error());

  if (const auto torn = torn_tail_bytes(session_dir / "log.jsonl")) {
    const std::string warning = "warning: the history of session " + id.as_str() + " ends in an incomplete record (" +
                                std::to_string(*torn) +
                                " bytes), which is dropped; the complete records before it are kept\n";
    (void)std::fwrite(warning.data(), 1, warning.size(), stderr);
  }
  auto spawned = spawn_resumed_daemon(*meta, *sessions, *logs, global);
  *resume_lock = base::UniqueFd();
  if (!spawned) return report(spawned.error());
  if (args.no_attach) {
    if (!write_session_line(spawned->record.session_id, spawned->record.port)) {
      return report("failed to write session details: " + os_error_text(std::error_code(errno, std::generic_category())));
    }
    return {};
  }
  return finish_resumed_session(*spawned);
}

}  // namespace ow::cli
