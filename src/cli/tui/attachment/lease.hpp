// Keeping the attachment lease alive while the interface runs, telling the render loop once
// when it is gone, and the texts printed after the interface ended on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"
#include "cli/tui/link/external_event.hpp"
#include "cli/tui/render_loop/render_loop.hpp"
#include "client/daemon_transport.hpp"
#include "core/wire/tui_attachment.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"

namespace ow::cli::tui {

inline constexpr std::string_view kLeaseTarget = "ostrawind_cli::tui::attachment::lease";

struct ClaimedTuiLease {
  core::TuiAttachmentLeaseId lease_id;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> process_start_token;
  std::uint64_t heartbeat_interval_seconds = 0;
  std::uint64_t expires_after_seconds = 0;
};

struct HeartbeatTiming {
  rt::Duration interval;
  rt::Duration attempt_limit;
  rt::Duration expiry;
  friend bool operator==(const HeartbeatTiming&, const HeartbeatTiming&) = default;
};
// Whole seconds: the interval and the expiry at least 1, the limit half the interval, at least 1.
HeartbeatTiming heartbeat_timing(const ClaimedTuiLease& lease);

// Swaps the flag; the first call only puts LeaseLost in the channel, without waiting (a full
// channel gets a detached sender task). A closed channel drops it.
void notify_lease_lost(rt::Runtime& runtime, const TuiEventSender& sender, std::atomic<bool>& reported,
                       LeaseLostCause cause);

enum class HeartbeatVerdict : std::uint8_t { renewed, transient, lost_missing, lost_replaced };
// Logs the failures that are tolerated.
HeartbeatVerdict classify_heartbeat_failure(const client::TuiTransportError& error);

// What the heartbeat needs of a transport.
template <class T>
concept LeaseTransport = std::copyable<T> && requires(const T& t, core::TuiAttachHeartbeatRequest request) {
  { t.heartbeat_tui_attachment(request) };
};

template <LeaseTransport T>
rt::Task<void> tui_lease_heartbeat(T transport, ClaimedTuiLease lease, TuiEventSender sender, rt::Runtime* runtime) {
  rt::Clock& clock = runtime->clock();
  const HeartbeatTiming timing = heartbeat_timing(lease);
  std::atomic<bool> reported{false};
  rt::Instant last_success = clock.now();
  for (;;) {
    co_await rt::sleep(clock, timing.interval);
    core::TuiAttachHeartbeatRequest request{lease.lease_id, lease.pid, lease.process_start_token};
    auto attempt = co_await rt::timeout(clock, timing.attempt_limit, transport.heartbeat_tui_attachment(request));
    if (!attempt) {
      OW_LOG_WARN(kLeaseTarget, "timed out renewing TUI attachment lease");
    } else if (*attempt) {
      last_success = clock.now();
      continue;
    } else {
      switch (classify_heartbeat_failure(attempt->error())) {
        case HeartbeatVerdict::lost_missing:
          notify_lease_lost(*runtime, sender, reported, LeaseLostCause::ExpiredOrMissing);
          co_return;
        case HeartbeatVerdict::lost_replaced:
          notify_lease_lost(*runtime, sender, reported, LeaseLostCause::ReplacedByOtherOwner);
          co_return;
        default:
          break;
      }
    }
    if (clock.now() - last_success >= timing.expiry) {
      notify_lease_lost(*runtime, sender, reported, LeaseLostCause::TransportExpired);
      co_return;
    }
  }
}

template <LeaseTransport T>
rt::JoinHandle<void> spawn_tui_lease_heartbeat(rt::Runtime& runtime, T transport, ClaimedTuiLease lease,
                                               TuiEventSender sender) {
  return runtime.spawn(tui_lease_heartbeat<T>(std::move(transport), std::move(lease), std::move(sender), &runtime),
                       "tui-lease-heartbeat");
}

// Each line and a newline, then a flush; the first error stops it.
bool write_status_lines(std::ostream& out, std::span<const std::string_view> lines);
std::vector<std::string_view> teardown_wait_status_lines(bool waiting_feedback, bool saving_history);

std::string lease_lost_exit_output(LeaseLostCause cause, std::string_view session_id,
                                   const std::optional<std::filesystem::path>& crash_log);
std::string involuntary_detach_output(InvoluntaryDetachReason reason, std::string_view session_id);
// "\n\n\nTo reattach your session:\nostrawind attach {id}\n".
std::string reattach_text(std::string_view session_id);
// After a detach the daemon did not answer (it is gone, or unreachable): `continue` both
// reattaches to a running daemon and resumes a stopped session; `attach` would fail.
std::string reattach_or_resume_text(std::string_view session_id);

}  // namespace ow::cli::tui
