#include "daemon/state/tui_attachment.hpp"

#include <chrono>

#include "base/utf8.hpp"

namespace ow::daemon::state {
namespace {

constexpr auto kLeaseLifetime = std::chrono::seconds(core::kTuiLeaseLifetimeSeconds);

// Calls `f` with each code point of valid UTF-8 text (labels arrive as JSON strings).
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    f(c);
    i += len;
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool TuiAttachmentOwner::matches_lease(const TuiAttachmentLease& lease) const {
  return pid == lease.owner.pid && process_start_token == lease.owner.process_start_token;
}

TuiAttachmentLease new_lease(TuiAttachmentOwner owner, std::optional<std::string> label, const ClockReading& now) {
  TuiAttachmentLease lease{.owner = owner, .terminal_label = std::move(label), .lease_id = core::TuiAttachmentLeaseId::new_v7()};
  refresh_lease(lease, now);
  return lease;
}

void refresh_lease(TuiAttachmentLease& lease, const ClockReading& now) {
  lease.last_seen_at = base::Timestamp::from_system(now.utc);
  lease.expires_at = base::Timestamp::from_system(now.utc + kLeaseLifetime);
  lease.deadline = now.monotonic + kLeaseLifetime;
}

std::expected<std::optional<std::string>, std::string> normalize_terminal_label(std::optional<std::string> label) {
  if (!label) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_whitespace(*label);
  if (trimmed.empty()) return std::nullopt;
  std::size_t count = 0;
  bool control = false;
  for_each_code_point(trimmed, [&](char32_t c) {
    ++count;
    control = control || is_control(c);
  });
  if (count > kTerminalLabelMaxChars)
    return std::unexpected("terminal label must be at most " + std::to_string(kTerminalLabelMaxChars) +
                           " Unicode scalar values");
  if (control) return std::unexpected(std::string("terminal label contains a control character"));
  return std::string(trimmed);
}

core::TuiAttachmentSnapshot snapshot(const TuiAttachmentLease& lease) {
  return {.active_pid = lease.owner.pid,
          .active_process_start_token = lease.owner.process_start_token,
          .active_terminal_label = lease.terminal_label,
          .last_seen_at = lease.last_seen_at,
          .expires_at = lease.expires_at};
}

core::TuiAttachmentSnapshotResponse snapshot_response(const std::optional<TuiAttachmentLease>& lease) {
  if (!lease) return {};
  return {snapshot(*lease)};
}

core::TuiAttachmentConflictResponse conflict_response(const TuiAttachmentLease& lease) {
  return core::TuiAttachmentConflictResponse::for_lease(snapshot(lease));
}

}  // namespace ow::daemon::state
