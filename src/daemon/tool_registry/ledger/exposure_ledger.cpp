#include "daemon/tool_registry/ledger/exposure_ledger.hpp"

#include <algorithm>
#include <limits>

namespace ow::daemon::tool_registry {

namespace {

bool starts_with(const std::vector<ExposureDiscontinuityEntry>& ledger, const ExposureTraceSnapshot& prefix) {
  return ledger.size() >= prefix.entries.size() &&
         std::equal(prefix.entries.begin(), prefix.entries.end(), ledger.begin());
}

void atomic_max(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t current = counter.load();
  while (current < value && !counter.compare_exchange_weak(current, value)) {
  }
}

std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::vector<core::ExposurePlanDiscontinuityTrace> ExposureTraceSnapshot::traces() const {
  std::vector<core::ExposurePlanDiscontinuityTrace> out;
  for (const auto& e : entries) out.push_back(e.trace);
  return out;
}

std::vector<std::uint64_t> ExposureTraceSnapshot::ordinals() const {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.ordinal);
  return out;
}

std::uint64_t ExposureLedger::arm_exposure_discontinuity(core::ExposurePlanDiscontinuityTrace trace) {
  std::lock_guard lock(mutex_);
  const std::uint64_t ordinal = ordinal_.fetch_add(1);
  entries_.push_back({std::move(trace), ordinal});
  return ordinal;
}

ExposureTraceSnapshot ExposureLedger::snapshot_exposure_discontinuities() const {
  std::lock_guard lock(mutex_);
  return ExposureTraceSnapshot{entries_};
}

bool ExposureLedger::claim_exposure_discontinuities(const ExposureTraceSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (!starts_with(entries_, snapshot)) return false;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(snapshot.entries.size()));
  return true;
}

void ExposureLedger::restore_exposure_discontinuities(std::vector<ExposureDiscontinuityEntry> entries) {
  std::lock_guard lock(mutex_);
  entries_.insert(entries_.begin(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

bool ExposureLedger::commit_preflight_exposure_prefix(const ExposureTraceSnapshot& claimed,
                                                      std::vector<ExposureDiscontinuityEntry> replacement,
                                                      std::uint64_t expected_ordinal) {
  std::lock_guard lock(mutex_);
  if (!starts_with(entries_, claimed)) return false;
  if (ordinal_.load() != expected_ordinal) return false;
  std::uint64_t floor = expected_ordinal;
  if (!replacement.empty()) {
    const std::uint64_t top = std::ranges::max(replacement, {}, &ExposureDiscontinuityEntry::ordinal).ordinal;
    floor = top == std::numeric_limits<std::uint64_t>::max() ? top : top + 1;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(claimed.entries.size()));
  entries_.insert(entries_.begin(), std::make_move_iterator(replacement.begin()),
                  std::make_move_iterator(replacement.end()));
  atomic_max(ordinal_, floor);
  return true;
}

bool should_attempt_with_window(const McpReconnectReminderEntry& entry, std::uint64_t now, std::uint64_t window) {
  if (!entry.in_outage) return false;
  if (entry.reserved_at && elapsed(now, *entry.reserved_at) < window) return false;
  return !entry.last_reminded_at || elapsed(now, *entry.last_reminded_at) > window;
}

void McpReminderBook::mark_mcp_reconnect_outage(const std::string& server) {
  std::lock_guard lock(reminders_mutex_);
  reminders_[server].in_outage = true;
}

void McpReminderBook::clear_mcp_reconnect_outage(const std::string& server) {
  std::lock_guard lock(reminders_mutex_);
  if (auto it = reminders_.find(server); it != reminders_.end()) it->second.in_outage = false;
}

bool McpReminderBook::try_reserve_mcp_reconnect_reminder(const std::string& server, std::uint64_t now) {
  std::lock_guard lock(reminders_mutex_);
  McpReconnectReminderEntry& entry = reminders_[server];
  if (!should_attempt_with_window(entry, now, kMcpReconnectReminderWindowSecs)) return false;
  entry.reserved_at = now;
  return true;
}

void McpReminderBook::commit_mcp_reconnect_reminder(const std::string& server, std::uint64_t now) {
  std::lock_guard lock(reminders_mutex_);
  auto it = reminders_.find(server);
  if (it == reminders_.end()) return;
  it->second.last_reminded_at = now;
  it->second.reserved_at.reset();
  it->second.in_outage = false;
}

void McpReminderBook::release_mcp_reconnect_reminder(const std::string& server) {
  std::lock_guard lock(reminders_mutex_);
  if (auto it = reminders_.find(server); it != reminders_.end()) it->second.reserved_at.reset();
}

void McpReminderBook::remove_mcp_reconnect_reminder_entry(const std::string& server) {
  std::lock_guard lock(reminders_mutex_);
  reminders_.erase(server);
}

std::optional<McpReconnectReminderEntry> McpReminderBook::reminder_entry(const std::string& server) const {
  std::lock_guard lock(reminders_mutex_);
  auto it = reminders_.find(server);
  if (it == reminders_.end()) return std::nullopt;
  return it->second;
}

std::vector<ShrunkMcpCatalog> McpReminderBook::transition_mcp_catalog_baselines(
    std::span<const McpServerCatalogEntry> servers) {
  std::lock_guard lock(baselines_mutex_);
  std::set<std::string, std::less<>> seen;
  std::vector<ShrunkMcpCatalog> shrunk;
  for (const McpServerCatalogEntry& server : servers) {
    seen.insert(server.server);
    if (!server.tools) continue;
    auto it = baselines_.find(server.server);
    if (it != baselines_.end()) {
      std::vector<std::string> removed;
      std::ranges::set_difference(it->second, *server.tools, std::back_inserter(removed));
      if (!removed.empty()) shrunk.push_back({server.server, std::move(removed), server.attribute});
      it->second = *server.tools;
    } else {
      baselines_.emplace(server.server, *server.tools);
    }
  }
  std::erase_if(baselines_, [&seen](const auto& entry) { return !seen.contains(entry.first); });
  return shrunk;
}

}  // namespace ow::daemon::tool_registry
