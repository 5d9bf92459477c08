// The AGENTS.md hit ledger: which context files the model has been shown in this session, at
// which content hash, and whether it also read one whole. An ordered list (oldest first) kept
// in the session scratch pad; every change is persisted as a state delta before it is applied.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "daemon/state/agents_md_slots.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::agents_ledger {

inline constexpr std::string_view kLedgerKey = "builtin.agents_md.hits";
inline constexpr std::size_t kLedgerByteValve = 32768;

struct AgentsMdLedgerEntry {
  std::filesystem::path path;
  std::string hash;
  bool complete_read = false;
  std::optional<std::string> read_hash;
  friend bool operator==(const AgentsMdLedgerEntry&, const AgentsMdLedgerEntry&) = default;
};

using Ledger = std::vector<AgentsMdLedgerEntry>;

// Unreadable elements are dropped; anything but an array is an empty ledger.
Ledger parse_ledger(const std::optional<boost::json::value>& value);
// An empty array when a path is not valid UTF-8.
boost::json::value ledger_to_value(const Ledger& ledger);
void apply_hit(Ledger& ledger, std::filesystem::path path, std::string hash, bool preserve_if_unchanged);
// Evicts the oldest entries while the compact JSON exceeds the valve; one entry always stays.
std::size_t enforce_byte_valve(Ledger& ledger);

// True when the live ledger reflects the hit (persisted and applied, or nothing to change).
rt::Task<bool> record_agents_md_hit_with_read(std::shared_ptr<state::AppState> state, std::filesystem::path path,
                                              std::string hash, std::optional<state::LoadedAgentsMd> loaded,
                                              bool preserve_if_unchanged, bool with_read);
rt::Task<bool> record_agents_md_hit(std::shared_ptr<state::AppState> state, std::filesystem::path path,
                                    std::string hash, std::optional<state::LoadedAgentsMd> loaded,
                                    bool preserve_if_unchanged);

}  // namespace ow::daemon::agents_ledger
