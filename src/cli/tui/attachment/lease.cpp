#include "cli/tui/attachment/lease.hpp"

#include <algorithm>

namespace ow::cli::tui {

namespace {

rt::Task<void> send_lease_lost_later(TuiEventSender sender, LeaseLostCause cause) {
  TuiExternalEvent lost(TuiExternalEvent::LeaseLost{cause});
  auto sent = co_await sender.send(std::move(lost));
  (void)sent;
}

std::string_view lease_lost_message(LeaseLostCause cause) {
  switch (cause) {
    case LeaseLostCause::ExpiredOrMissing:
      return "Detached because this TUI's daemon attachment lease expired or disappeared.";
    case LeaseLostCause::ReplacedByOtherOwner:
      return "Detached because this TUI no longer owns the daemon attachment lease.";
    case LeaseLostCause::TransportExpired:
      break;
  }
  return "Detached because this TUI could not renew its daemon attachment lease.";
}

std::string_view involuntary_message(InvoluntaryDetachReason reason) {
  switch (reason) {
    case InvoluntaryDetachReason::TerminalEof:
      return "Detached because the terminal input stream reached EOF.";
    case InvoluntaryDetachReason::TerminalInputError:
      return "Detached because the terminal input stream returned repeated errors.";
    case InvoluntaryDetachReason::ExternalChannelClosed:
      break;
  }
  return "Detached because the session event channel closed unexpectedly.";
}

// When the daemon could not be reached it may be gone, and `attach` then fails: `continue`
// reattaches to a running daemon and resumes a stopped session alike.
std::string rejoin_hint(bool daemon_may_be_gone, std::string_view session_id) {
  if (daemon_may_be_gone) return "\nTo reattach or resume your session:\nostrawind continue " + std::string(session_id);
  return "\nTo reattach your session:\nostrawind attach " + std::string(session_id);
}

}  // namespace

HeartbeatTiming heartbeat_timing(const ClaimedTuiLease& lease) {
  const std::uint64_t interval = std::max<std::uint64_t>(1, lease.heartbeat_interval_seconds);
  const std::uint64_t limit = std::max<std::uint64_t>(1, lease.heartbeat_interval_seconds / 2);
  const std::uint64_t expiry = std::max<std::uint64_t>(1, lease.expires_after_seconds);
  return {std::chrono::seconds(interval), std::chrono::seconds(limit), std::chrono::seconds(expiry)};
}

void notify_lease_lost(rt::Runtime& runtime, const TuiEventSender& sender, std::atomic<bool>& reported,
                       LeaseLostCause cause) {
  if (reported.exchange(true)) return;
  auto sent = sender.try_send(TuiExternalEvent(TuiExternalEvent::LeaseLost{cause}));
  if (sent) return;
  if (sent.error().kind == rt::mpsc::TrySendError<TuiExternalEvent>::Kind::full) {
    runtime.spawn(send_lease_lost_later(sender, cause), "tui-lease-lost-notice");
  }
}

HeartbeatVerdict classify_heartbeat_failure(const client::TuiTransportError& error) {
  if (const auto* http = std::get_if<client::TuiTransportError::Http>(&error.v)) {
    if (std::holds_alternative<client::HttpError::NotFound>(http->error.v)) return HeartbeatVerdict::lost_missing;
    if (std::holds_alternative<client::HttpError::Conflict>(http->error.v) ||
        std::holds_alternative<client::HttpError::TuiAttached>(http->error.v)) {
      return HeartbeatVerdict::lost_replaced;
    }
    if (const auto* bad = std::get_if<client::HttpError::BadRequest>(&http->error.v)) {
      OW_LOG_WARN(kLeaseTarget, "daemon rejected TUI attachment heartbeat", {"code", bad->code},
                  {"message", bad->message});
      return HeartbeatVerdict::transient;
    }
  }
  OW_LOG_WARN(kLeaseTarget, "failed to renew TUI attachment lease", {"error", error.display()});
  return HeartbeatVerdict::transient;
}

bool write_status_lines(std::ostream& out, std::span<const std::string_view> lines) {
  for (std::string_view line : lines) {
    out << line << '\n';
    if (!out) return false;
  }
  out.flush();
  return static_cast<bool>(out);
}

std::vector<std::string_view> teardown_wait_status_lines(bool waiting_feedback, bool saving_history) {
  std::vector<std::string_view> lines;
  if (waiting_feedback) lines.push_back("Waiting for feedback submission...");
  if (saving_history) lines.push_back("Saving prompt history...");
  return lines;
}

std::string lease_lost_exit_output(LeaseLostCause cause, std::string_view session_id,
                                   const std::optional<std::filesystem::path>& crash_log) {
  std::string text = "\n\n\n" + std::string(lease_lost_message(cause)) +
                     rejoin_hint(cause == LeaseLostCause::TransportExpired, session_id);
  if (crash_log) text += "\nCrash log: " + crash_log->string();
  return text;
}

std::string involuntary_detach_output(InvoluntaryDetachReason reason, std::string_view session_id) {
  return "\n\n\n" + std::string(involuntary_message(reason)) +
         rejoin_hint(reason == InvoluntaryDetachReason::ExternalChannelClosed, session_id);
}

std::string reattach_text(std::string_view session_id) {
  return "\n\n\nTo reattach your session:\nostrawind attach " + std::string(session_id) + "\n";
}

std::string reattach_or_resume_text(std::string_view session_id) {
  return "\n\n" + rejoin_hint(true, session_id) + "\n";
}

}  // namespace ow::cli::tui
