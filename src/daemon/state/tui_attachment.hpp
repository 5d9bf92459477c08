// The terminal-interface attachment lease: at most one interactive interface per daemon. The
// lease lives in memory only; its expiry runs on the monotonic clock so that a change of the
// wall clock neither revives nor kills it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/timestamp.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/wire/tui_attachment.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::state {

inline constexpr std::size_t kTerminalLabelMaxChars = 80;

struct TuiAttachmentOwner {
  std::optional<std::uint64_t> process_start_token;
  std::uint32_t pid = 0;
  // A token on one side only is another process.
  bool matches_lease(const struct TuiAttachmentLease& lease) const;
};

struct TuiAttachmentLease {
  TuiAttachmentOwner owner;
  std::optional<std::string> terminal_label;
  rt::Instant deadline;   // live while monotonic now < deadline
  core::TuiAttachmentLeaseId lease_id;
  base::Timestamp last_seen_at;
  base::Timestamp expires_at;
  bool live_at(rt::Instant now) const { return now < deadline; }
};

// One reading of both clocks per request.
struct ClockReading {
  rt::Instant monotonic;
  rt::UtcTime utc;
};

TuiAttachmentLease new_lease(TuiAttachmentOwner owner, std::optional<std::string> label, const ClockReading& now);
void refresh_lease(TuiAttachmentLease& lease, const ClockReading& now);

// Errors: "terminal label must be at most 80 Unicode scalar values",
// "terminal label contains a control character".
std::expected<std::optional<std::string>, std::string> normalize_terminal_label(std::optional<std::string> label);

core::TuiAttachmentSnapshot snapshot(const TuiAttachmentLease& lease);
core::TuiAttachmentSnapshotResponse snapshot_response(const std::optional<TuiAttachmentLease>& lease);
core::TuiAttachmentConflictResponse conflict_response(const TuiAttachmentLease& lease);

}  // namespace ow::daemon::state
