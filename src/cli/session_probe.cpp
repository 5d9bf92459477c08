#include "cli/session_probe.hpp"

#include <variant>

#include "base/log/log.hpp"
#include "cli/attachment_detail.hpp"
#include "cli/attachment_dispatch.hpp"
#include "daemon/process_files/registry.hpp"
#include "proc/start_token.hpp"
#include "rt/time.hpp"

namespace ow::cli {

namespace {

constexpr std::string_view kProbeTarget = "ostrawind_cli::session_spawn";
constexpr std::chrono::milliseconds kUnreachablePause{200};

rt::Task<ProbeVerdict> probe_loop(client::HttpClient http, core::SessionRecord record) {
  for (;;) {
    auto reply = co_await http.get_tui_attachment();
    if (reply) co_return reply->active ? ProbeVerdict::attached : ProbeVerdict::unattached;
    if (!std::holds_alternative<client::HttpError::Transport>(reply.error().v)) {
      OW_LOG_WARN(kProbeTarget, "failed to probe live session TUI attachment status", {"err", reply.error().display()},
                  {"session_id", record.session_id.as_str()});
      co_return ProbeVerdict::unknown;
    }
    // No usable answer: a daemon still binding or one that is gone. Only a known-dead process ends
    // the wait; the caller's deadline bounds the rest.
    auto alive = proc::is_alive_and_matches(static_cast<pid_t>(record.pid), record.process_start_token);
    if (alive && !*alive) co_return ProbeVerdict::dead;
    co_await rt::sleep(std::chrono::duration_cast<rt::Duration>(kUnreachablePause));
  }
}

}  // namespace

std::string_view attachment_state_label(AttachmentState state) {
  switch (state) {
    case AttachmentState::attached:
      return "Attached";
    case AttachmentState::unattached:
      return "Unattached";
    case AttachmentState::unknown:
      break;
  }
  return "Unknown";
}

ProbeVerdict probe_tui_attachment(rt::Runtime& runtime, std::chrono::nanoseconds deadline, client::HttpClient http,
                                  const core::SessionRecord& record) {
  auto verdict = attachment_detail::run_with_deadline(runtime, deadline, probe_loop(std::move(http), record));
  if (verdict) return *verdict;
  OW_LOG_WARN(kProbeTarget, "failed to probe live session TUI attachment status within deadline",
              {"session_id", record.session_id.as_str()},
              {"deadline_ms", std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()});
  return ProbeVerdict::unknown;
}

AttachmentState listing_attachment_state(const core::SessionRecord& record, rt::Runtime* runtime) {
  if (record.fenrock_managed || !runtime) return AttachmentState::unknown;
  auto http = authenticated_client_for_session(record);
  if (!http) {
    OW_LOG_WARN(kProbeTarget, "failed to build authenticated client for session attachment listing",
                {"err", http.error().message}, {"session_id", record.session_id.as_str()});
    return AttachmentState::unknown;
  }
  switch (probe_tui_attachment(*runtime, kAttachmentProbeDeadline, std::move(*http), record)) {
    case ProbeVerdict::attached:
      return AttachmentState::attached;
    case ProbeVerdict::unattached:
      return AttachmentState::unattached;
    case ProbeVerdict::unknown:
    case ProbeVerdict::dead:
      break;
  }
  return AttachmentState::unknown;
}

PickerAttachment picker_attachment_verdict(const core::SessionId& id, bool is_live,
                                           const std::filesystem::path& sessions_dir, rt::Runtime* runtime) {
  if (!is_live) return PickerAttachment::exited;
  if (!runtime) return PickerAttachment::live_unknown;
  auto record = daemon::registry::read(daemon::registry::path_for(sessions_dir, id));
  if (!record) {
    OW_LOG_WARN(kProbeTarget, "failed to read live session record for picker TUI attachment probe",
                {"err", record.error().display()}, {"session_id", id.as_str()});
    return PickerAttachment::live_unknown;
  }
  auto http = authenticated_client_for_session(*record);
  if (!http) {
    OW_LOG_WARN(kProbeTarget, "failed to build authenticated client for picker TUI attachment probe",
                {"err", http.error().message}, {"session_id", id.as_str()});
    return PickerAttachment::live_unknown;
  }
  switch (probe_tui_attachment(*runtime, kAttachmentProbeDeadline, std::move(*http), *record)) {
    case ProbeVerdict::attached:
      return PickerAttachment::live_interface_attached;
    case ProbeVerdict::unattached:
      return PickerAttachment::live_no_interface;
    case ProbeVerdict::dead:
      return PickerAttachment::exited;
    case ProbeVerdict::unknown:
      break;
  }
  return PickerAttachment::live_unknown;
}

}  // namespace ow::cli
