#include "cli/picker_operations.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/try.hpp"
#include "cli/attachment_detail.hpp"
#include "cli/attachment_dispatch.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/public_history/public_history_service.hpp"
#include "daemon/unused_session_cleanup/unused_session_cleanup.hpp"

namespace ow::cli::picker {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kTerminateDeadline{10};
constexpr std::chrono::seconds kRecordWait{5};
constexpr std::chrono::milliseconds kPollInterval{100};

bool record_missing(const daemon::registry::RegistryError& error) {
  const auto* read = error.as<daemon::registry::RegistryError::Read>();
  return read && read->error.error_number == ENOENT;
}

}  // namespace

bool stdio_is_terminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

std::expected<std::uint64_t, proc::LivenessError> system_start_token(pid_t pid) { return proc::process_start_token(pid); }

std::optional<std::string> verify_session_deletable(const fs::path& sessions_dir, const core::SessionId& id,
                                                    const StartTokenQuery& start_token) {
  auto record = daemon::registry::read_for_session(sessions_dir, id);
  if (!record) {
    if (record_missing(record.error())) return std::nullopt;
    return "could not verify the session record: " + record.error().display();
  }
  const std::string pid = std::to_string(record->pid);
  auto current = start_token(static_cast<pid_t>(record->pid));
  if (!current) {
    if (current.error().kind == proc::LivenessError::Kind::not_found) return std::nullopt;
    return "the session process identity could not be verified (" + current.error().display() +
           "); the session was preserved";
  }
  if (!record->process_start_token)
    return "the session may still be running (pid " + pid + "); its identity cannot be verified, so it was preserved";
  if (*record->process_start_token == *current)
    return "the session is still running (pid " + pid + "); the session was preserved";
  return "the recorded process identity changed (pid " + pid + "); the session was preserved";
}

std::expected<Deleted, std::string> delete_session_from_picker(const fs::path& sessions_dir, const core::SessionId& id,
                                                               const StartTokenQuery& start_token) {
  if (auto refused = verify_session_deletable(sessions_dir, id, start_token)) return std::unexpected(*refused);
  const daemon::session_store::SessionStorage storage(sessions_dir);
  if (auto owned = storage.acquire_ownership(id); !owned) {
    using Error = daemon::session_store::SessionStorageError;
    if (owned.error().as<Error::LockHeld>() || owned.error().as<Error::OwnedByAnotherDaemon>())
      return std::unexpected(std::string("the session is owned by a live or resuming process; the session was preserved"));
    return std::unexpected("could not acquire session storage ownership: " + owned.error().display());
  }
  // A daemon that started between the first check and the lock shows here.
  if (auto refused = verify_session_deletable(sessions_dir, id, start_token)) {
    storage.release_ownership();
    return std::unexpected(*refused);
  }
  if (auto reaped = storage.reap_session(id); !reaped) {
    storage.release_ownership();
    return std::unexpected("could not remove session history: " + reaped.error().display());
  }
  if (auto removed = daemon::registry::remove(sessions_dir, id); !removed) {
    daemon::unused_session_cleanup::release_reaped_session(storage, id);
    return std::unexpected("could not remove session record: " + removed.error().display());
  }
  // The scrubbed transcript a client read while the session ran goes with the session.
  Deleted deleted;
  if (auto root = daemon::public_history::private_spool_root(sessions_dir)) {
    daemon::public_history::PublicHistoryService spool(*root);
    if (auto removed = spool.remove_session_spool(id); !removed) deleted.spool_error = removed.error().display();
  }
  daemon::unused_session_cleanup::release_reaped_session(storage, id);
  return deleted;
}

std::string delete_status_text(const core::SessionId& id, const std::expected<Deleted, std::string>& outcome) {
  if (!outcome) return "Session " + id.as_str() + " was not deleted: " + outcome.error();
  if (outcome->spool_error)
    return "Session " + id.as_str() + " deleted; its public history spool could not be removed: " + *outcome->spool_error;
  return "Session " + id.as_str() + " deleted.";
}

bool session_record_gone(const fs::path& sessions_dir, const core::SessionId& id) {
  return !daemon::registry::read_for_session(sessions_dir, id).has_value();
}

std::expected<StopOutcome, std::string> terminate_live_session_and_wait(const fs::path& sessions_dir,
                                                                        const core::SessionId& id) {
  auto record = daemon::registry::read_for_session(sessions_dir, id);
  if (!record) {
    if (record_missing(record.error())) return StopOutcome::no_record;
    return std::unexpected("failed to read session record: " + record.error().display());
  }
  auto http = authenticated_client_for_session(*record);
  if (!http) return std::unexpected(http.error().message);
  auto runtime = OW_TRY(attachment_detail::one_shot_runtime());
  auto sent = attachment_detail::run_with_deadline(*runtime, kTerminateDeadline, http->terminate());
  if (!sent) return std::unexpected(timeout_text("session terminate", kTerminateDeadline));
  if (!*sent) return std::unexpected(sent->error().display());
  const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (session_record_gone(sessions_dir, id)) return StopOutcome::gone;
    std::this_thread::sleep_for(kPollInterval);
  }
  return session_record_gone(sessions_dir, id) ? StopOutcome::gone : StopOutcome::still_present;
}

}  // namespace ow::cli::picker
