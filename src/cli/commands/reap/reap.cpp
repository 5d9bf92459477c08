#include "cli/commands/reap/reap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "cli/attachment_detail.hpp"
#include "cli/attachment_dispatch.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "session_history/store.hpp"

namespace ow::cli::commands::reap {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrawind_cli::commands::reap";
constexpr std::chrono::seconds kCallDeadline{5};
constexpr std::chrono::seconds kExitWait{5};
constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::uint32_t kMaxPid = static_cast<std::uint32_t>(INT_MAX);

std::string os_text(int error_number) {
  const std::error_code ec(error_number, std::generic_category());
  return ec.message() + " (os error " + std::to_string(error_number) + ")";
}

struct UnconfirmedReason {
  struct Message {
    std::string text;
  };
  struct Timeout {
    std::string_view request;   // "attachment-safe shutdown" or "graceful shutdown"
  };
  struct GuardedFailed {
    std::string error;
  };
  struct PlainFailed {
    std::string error;
  };
  std::variant<Message, Timeout, GuardedFailed, PlainFailed> v;

  std::string display() const {
    if (const auto* m = std::get_if<Message>(&v)) return m->text;
    if (const auto* t = std::get_if<Timeout>(&v)) return std::string(t->request) + " request timed out";
    if (const auto* g = std::get_if<GuardedFailed>(&v)) return "guarded terminate request failed: " + g->error;
    return "terminate request failed: " + std::get<PlainFailed>(v).error;
  }
};

struct Accepted {};
struct RefusedAttached {};
using TerminationOutcome = std::variant<Accepted, RefusedAttached, UnconfirmedReason>;

enum class AttachmentProbe { unattached, attached, unverifiable };

TerminationOutcome request_termination(const core::SessionRecord& record, bool guarded) {
  auto http = authenticated_client_for_session(record);
  if (!http) return UnconfirmedReason{UnconfirmedReason::Message{http.error().message}};
  auto runtime = attachment_detail::one_shot_runtime();
  if (!runtime) return UnconfirmedReason{UnconfirmedReason::Message{runtime.error()}};
  if (guarded) {
    auto sent = attachment_detail::run_with_deadline(**runtime, kCallDeadline, http->terminate_if_unattached());
    if (!sent) return UnconfirmedReason{UnconfirmedReason::Timeout{"attachment-safe shutdown"}};
    if (*sent) return Accepted{};
    if (std::holds_alternative<client::HttpError::TuiAttached>(sent->error().v)) return RefusedAttached{};
    return UnconfirmedReason{UnconfirmedReason::GuardedFailed{sent->error().display()}};
  }
  auto sent = attachment_detail::run_with_deadline(**runtime, kCallDeadline, http->terminate());
  if (!sent) return UnconfirmedReason{UnconfirmedReason::Timeout{"graceful shutdown"}};
  if (*sent) return Accepted{};
  return UnconfirmedReason{UnconfirmedReason::PlainFailed{sent->error().display()}};
}

AttachmentProbe probe_attachment(const core::SessionRecord& record) {
  auto http = authenticated_client_for_session(record);
  if (!http) return AttachmentProbe::unverifiable;
  auto runtime = attachment_detail::one_shot_runtime();
  if (!runtime) return AttachmentProbe::unverifiable;
  auto snapshot = attachment_detail::run_with_deadline(**runtime, kCallDeadline, http->get_tui_attachment());
  if (!snapshot || !*snapshot) return AttachmentProbe::unverifiable;
  return (*snapshot)->active ? AttachmentProbe::attached : AttachmentProbe::unattached;
}

std::expected<bool, std::string> check_still_running(const core::SessionRecord& record) {
  auto alive = proc::is_alive_and_matches(static_cast<pid_t>(record.pid), record.process_start_token);
  if (!alive) return std::unexpected("liveness check failed: " + alive.error().display());
  return *alive;
}

// True once the process has exited; false when it still runs at the deadline.
std::expected<bool, std::string> wait_for_exit(const core::SessionRecord& record) {
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  for (;;) {
    auto running = OW_TRY(check_still_running(record));
    if (std::chrono::steady_clock::now() >= deadline) return !running;
    if (!running) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::expected<void, std::string> cleanup_after_exit(const fs::path& sessions_dir, const core::SessionRecord& record,
                                                    Streams& streams) {
  const std::string id = record.session_id.as_str();
  auto current = daemon::registry::read_for_session(sessions_dir, record.session_id);
  if (!current) {
    const auto& error = current.error();
    if (const auto* read = error.as<daemon::registry::RegistryError::Read>(); read && read->error.error_number == ENOENT)
      return {};
    if (!error.as<daemon::registry::RegistryError::SessionMismatch>())
      return std::unexpected("failed to re-read registry record: " + error.display());
  }
  if (!current || current->pid != record.pid || current->process_start_token != record.process_start_token) {
    streams.err(id + ": registry record changed after signal; leaving it for stale cleanup\n");
    return {};
  }
  if (record.credential_file_path) {
    if (auto removed = remove_credential_file(sessions_dir, record.session_id, *record.credential_file_path); !removed)
      streams.err(id + ": credential file cleanup skipped: " + removed.error() + "\n");
  }
  if (auto removed = daemon::registry::remove(sessions_dir, record.session_id); !removed)
    return std::unexpected("failed to remove registry record: " + removed.error().display());
  return {};
}

}  // namespace

std::expected<void, std::string> escalate_with_signals(const fs::path& sessions_dir, const core::SessionRecord& record,
                                                       Streams& streams) {
  const SystemProcessFacts facts;
  // The verified target, or nullopt when the recorded process is already gone.
  auto verified_target = [&]() -> std::expected<std::optional<pid_t>, std::string> {
    auto group = target_process_group(record.pid, facts);
    if (!group || !*group) return group;
    return verify_signal_target(record, **group, facts);
  };
  for (const int signal : {SIGTERM, SIGKILL}) {
    auto target = OW_TRY(verified_target());
    if (!target) break;
    if (::kill(*target, signal) != 0)
      return std::unexpected(std::string(signal == SIGTERM ? "cannot send SIGTERM" : "cannot send SIGKILL") +
                             " to process group " + std::to_string(-*target));
    auto exited = OW_TRY(wait_for_exit(record));
    if (exited) break;
    if (signal == SIGKILL) return std::unexpected(std::string("target did not exit after SIGKILL"));
  }
  return cleanup_after_exit(sessions_dir, record, streams);
}

namespace {

std::string unreachable_target_error(const core::SessionId& id, std::string_view kind) {
  if (kind == "missing") return "no such session: " + id.as_str();
  if (kind == "fenrock") return "session " + id.as_str() + " is managed by an Fenrock; stop it through the Fenrock";
  return "session " + id.as_str() + " is not running";
}

std::expected<fs::path, std::string> sessions_dir_of(const ReapArgs& args) {
  auto dir = daemon::path_helpers::resolve_sessions_dir(args.sessions_dir);
  if (!dir) return std::unexpected("failed to resolve sessions dir: " + dir.error().display());
  return *dir;
}

std::expected<void, std::string> reap_one(const ReapArgs& args, Streams& streams) {
  const core::SessionId& id = *args.session_id;
  auto sessions_dir = OW_TRY(sessions_dir_of(args));
  const fs::path record_path = daemon::registry::path_for(sessions_dir, id);
  auto record = daemon::registry::read_for_session(sessions_dir, id);
  if (!record) {
    const auto& error = record.error();
    if (const auto* read = error.as<daemon::registry::RegistryError::Read>(); read && read->error.error_number == ENOENT) {
      std::error_code ec;
      const bool dir_exists = fs::is_directory(record_path.parent_path(), ec);
      return std::unexpected(unreachable_target_error(id, dir_exists ? "not_running" : "missing"));
    }
    if (error.as<daemon::registry::RegistryError::SessionMismatch>())
      return std::unexpected("failed to read session record \"" + record_path.string() +
                             "\": the record belongs to a different session (moved or hand-edited)");
    return std::unexpected("failed to read session record: " + error.display());
  }
  if (record->fenrock_managed) return std::unexpected(unreachable_target_error(id, "fenrock"));
  auto alive = proc::is_alive_and_matches(static_cast<pid_t>(record->pid), record->process_start_token);
  if (!alive || !*alive) return std::unexpected(unreachable_target_error(id, "not_running"));

  const TerminationOutcome outcome = request_termination(*record, false);
  if (std::holds_alternative<Accepted>(outcome)) {
    auto exited = OW_TRY(wait_for_exit(*record));
    if (exited) {
      streams.out(id.as_str() + ": already exited\n");
      return {};
    }
  } else {
    streams.err(id.as_str() + ": graceful shutdown unconfirmed: " + std::get<UnconfirmedReason>(outcome).display() +
                "\n");
  }
  OW_TRY(escalate_with_signals(sessions_dir, *record, streams));
  streams.out(id.as_str() + ": killed\n");
  return {};
}

struct Candidate {
  core::SessionRecord record;
  std::string title;
};

std::string display_title(const fs::path& sessions_dir, const core::SessionRecord& record) {
  if (auto meta = daemon::session_metadata::read_session_metadata(sessions_dir, record.session_id)) {
    if (meta->overridden_title && !meta->overridden_title->empty()) return *meta->overridden_title;
    if (meta->inferred_title && !meta->inferred_title->empty()) return *meta->inferred_title;
  }
  if (!record.session_title.empty()) return record.session_title;
  return "untitled session";
}

// The answer typed on the controlling terminal, or why it could not be had.
std::expected<std::string, std::string> ask_confirmation() {
  const base::UniqueFd tty(::open("/dev/tty", O_RDONLY | O_CLOEXEC));
  if (tty.get() < 0) return std::unexpected("cannot open /dev/tty; pass --force to reap non-interactively: " + os_text(errno));
  constexpr std::string_view kPrompt = "Kill session(s)? [y/N] ";
  if (!write_all(STDERR_FILENO, kPrompt)) return std::unexpected("failed to write prompt: " + os_text(errno));
  std::string answer;
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(tty.get(), &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("failed to read confirmation: " + os_text(errno));
    if (n == 0 || byte == '\n') break;
    answer.push_back(byte);
  }
  return answer;
}

std::expected<void, std::string> sweep(const ReapArgs& args, Streams& streams) {
  auto sessions_dir = OW_TRY(sessions_dir_of(args));
  std::vector<Candidate> candidates;
  for (auto& record : daemon::registry::list_and_cleanup(sessions_dir)) {
    if (record.fenrock_managed) continue;
    switch (probe_attachment(record)) {
      case AttachmentProbe::unverifiable:
        streams.err(record.session_id.as_str() + ": skipped: attachment cannot be verified\n");
        break;
      case AttachmentProbe::attached:
        break;
      case AttachmentProbe::unattached: {
        std::string title = display_title(sessions_dir, record);
        candidates.push_back({std::move(record), std::move(title)});
        break;
      }
    }
  }
  std::ranges::sort(candidates, {}, [](const Candidate& c) { return c.record.session_id.as_str(); });
  if (candidates.empty()) {
    streams.out("no unattached local sessions found.\n");
    return {};
  }
  for (const auto& c : candidates) streams.out(c.record.session_id.as_str() + "  " + c.title + "\n");
  if (!args.force) {
    auto answer = OW_TRY(ask_confirmation());
    if (!confirmation_accepted(answer)) {
      streams.err("aborted; nothing was killed.\n");
      return {};
    }
  }

  std::vector<std::string> failures;
  for (const auto& c : candidates) {
    const std::string id = c.record.session_id.as_str();
    const TerminationOutcome outcome = request_termination(c.record, true);
    if (std::holds_alternative<RefusedAttached>(outcome)) {
      streams.out(id + ": skipped: TUI attached\n");
      continue;
    }
    if (const auto* reason = std::get_if<UnconfirmedReason>(&outcome)) {
      // A terminal interface may be attached: its daemon is never signalled.
      OW_LOG_DEBUG(kTarget, "sweep termination was not confirmed", {"session", id}, {"reason", reason->display()});
      failures.push_back(id + ": cannot verify attachment-safe shutdown; not escalated");
      continue;
    }
    auto exited = wait_for_exit(c.record);
    if (!exited) {
      failures.push_back(id + ": " + exited.error());
      continue;
    }
    if (*exited) {
      streams.out(id + ": already exited\n");
      continue;
    }
    if (auto escalated = escalate_with_signals(sessions_dir, c.record, streams); !escalated) {
      failures.push_back(id + ": " + escalated.error());
      continue;
    }
    streams.out(id + ": killed\n");
  }
  if (failures.empty()) return {};
  std::string message = "reap failed:";
  for (const auto& line : failures) message += "\n" + line;
  return std::unexpected(message);
}

bool is_single_normal_component(const fs::path& name) {
  auto it = name.begin();
  if (it == name.end()) return false;
  const fs::path first = *it;
  if (++it != name.end()) return false;
  const std::string text = first.string();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

// Opens `dir` below `root` one component at a time without following links, checking that each
// directory opened is the one inspected. nullopt: the pair is skipped (absent, not a directory,
// a link, or replaced while we walked).
std::expected<std::optional<base::UniqueFd>, std::string> open_namespace(const fs::path& root, const fs::path& dir) {
  const std::string root_text = root.string();
  if (root_text.find('\0') != std::string::npos)
    return std::unexpected("trusted credential namespace contains an embedded NUL: " + root_text);
  base::UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (current.get() < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return std::nullopt;
    return std::unexpected("failed to open trusted credential root " + root_text + ": " + os_text(error));
  }
  const fs::path relative = dir.lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..")
    return std::unexpected("credential namespace is not below its trusted root: " + dir.string());
  fs::path walked = root;
  for (const fs::path& component : relative) {
    const std::string name = component.string();
    walked /= component;
    if (name.find('\0') != std::string::npos)
      return std::unexpected("credential namespace component contains an embedded NUL: " + walked.string());
    if (name.empty() || name == "." || name == ".." || component.has_root_path())
      return std::unexpected("credential namespace contains non-normal component: " + walked.string());
    struct stat inspected {};
    if (::fstatat(current.get(), name.c_str(), &inspected, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return std::unexpected("failed to inspect credential namespace " + walked.string() + ": " + os_text(errno));
    }
    if (!S_ISDIR(inspected.st_mode)) return std::nullopt;
    base::UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) return std::nullopt;
      return std::unexpected("failed to open credential namespace " + walked.string() + ": " + os_text(error));
    }
    struct stat opened {};
    if (::fstat(next.get(), &opened) != 0)
      return std::unexpected("failed to stat opened credential namespace " + walked.string() + ": " + os_text(errno));
    if (opened.st_dev != inspected.st_dev || opened.st_ino != inspected.st_ino) return std::nullopt;
    current = std::move(next);
  }
  return std::optional<base::UniqueFd>(std::move(current));
}

}  // namespace

void Streams::out(std::string_view text) { note(write_all(out_fd_, text)); }
void Streams::err(std::string_view text) { note(write_all(err_fd_, text)); }

pid_t SystemProcessFacts::own_process_group() const { return ::getpgrp(); }

std::expected<std::uint64_t, proc::LivenessError> SystemProcessFacts::start_token(pid_t pid) const {
  return proc::process_start_token(pid);
}

std::expected<pid_t, int> SystemProcessFacts::process_group(pid_t pid) const {
  const pid_t group = ::getpgid(pid);
  if (group < 0) return std::unexpected(errno);
  return group;
}

std::expected<std::optional<pid_t>, std::string> target_process_group(std::uint32_t pid, const ProcessFacts& facts) {
  if (pid > kMaxPid)
    return std::unexpected("cannot safely escalate: pid " + std::to_string(pid) + " is outside the supported range");
  if (pid == 0) return std::unexpected(std::string("cannot safely escalate: pid 0 is invalid"));
  auto group = facts.process_group(static_cast<pid_t>(pid));
  if (group) return std::optional<pid_t>(*group);
  if (group.error() == ESRCH) return std::nullopt;
  return std::unexpected("cannot safely escalate: getpgid failed for pid " + std::to_string(pid));
}

std::expected<std::optional<pid_t>, std::string> verify_signal_target(const core::SessionRecord& record, pid_t group,
                                                                      const ProcessFacts& facts) {
  const pid_t own_group = facts.own_process_group();
  auto token = facts.start_token(static_cast<pid_t>(record.pid));
  if (!token) {
    if (token.error().kind == proc::LivenessError::Kind::not_found) return std::nullopt;
    return std::unexpected("cannot safely escalate: " + token.error().display());
  }
  if (!record.process_start_token)
    return std::unexpected(std::string("cannot safely escalate: no process start token recorded"));
  if (*token != *record.process_start_token) return std::nullopt;   // the pid was reused
  if (group < 2) return std::unexpected(std::string("cannot safely escalate: target process group is invalid"));
  if (group == own_group)
    return std::unexpected(std::string("cannot safely escalate: target process group belongs to reap"));
  if (record.pid > kMaxPid)
    return std::unexpected(std::string("cannot safely escalate: target pid is outside the supported process-group range"));
  if (static_cast<std::uint32_t>(group) != record.pid)
    return std::unexpected(std::string("cannot safely escalate: target does not lead its own process group"));
  return std::optional<pid_t>(-static_cast<pid_t>(record.pid));
}

std::expected<void, std::string> remove_credential_file(const fs::path& sessions_dir, const core::SessionId& id,
                                                        const fs::path& credential_path) {
  const fs::path name = credential_path.filename();
  if (name.empty()) return std::unexpected("credential path has no file name: " + credential_path.string());
  const std::string name_text = name.string();
  if (name_text.find('\0') != std::string::npos)
    return std::unexpected("credential file name contains a NUL byte: " + credential_path.string());
  if (!is_single_normal_component(name))
    return std::unexpected("credential file name must be a single path component: " + credential_path.string());

  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions_dir);
  const std::pair<fs::path, fs::path> pairs[] = {{roots.v1_session(id), roots.v1_dir()},
                                                 {roots.legacy_session(id), roots.legacy_dir()},
                                                 {roots.migration_session(id), roots.migration_dir()}};
  for (const auto& [dir, root] : pairs) {
    auto opened = OW_TRY(open_namespace(root, dir));
    if (!opened) continue;
    const int fd = opened->get();
    const fs::path shown = dir / name;
    struct stat entry {};
    if (::fstatat(fd, name_text.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected("failed to inspect credential file " + shown.string() + ": " + os_text(errno));
    }
    if (S_ISLNK(entry.st_mode)) return std::unexpected("refusing credential symlink: " + shown.string());
    if (!S_ISREG(entry.st_mode)) return std::unexpected("refusing non-regular credential entry: " + shown.string());
    if (::unlinkat(fd, name_text.c_str(), 0) != 0)
      return std::unexpected("failed to remove credential file " + shown.string() + ": " + os_text(errno));
    return {};
  }
  return {};
}

bool confirmation_accepted(std::string_view answer) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = answer.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  answer = answer.substr(first, answer.find_last_not_of(kSpace) - first + 1);
  std::string lowered(answer);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered == "y" || lowered == "yes";
}

CommandOutcome run(const ReapArgs& args) {
  // A reader that went away shows as a failed write, never as the end of the sweep.
  ::signal(SIGPIPE, SIG_IGN);
  Streams streams;
  auto done = args.session_id ? reap_one(args, streams) : sweep(args, streams);
  if (!done) return report(done.error());
  if (streams.failed()) return report("failed to write the command's output: standard output or error is closed");
  return {};
}

}  // namespace ow::cli::commands::reap
