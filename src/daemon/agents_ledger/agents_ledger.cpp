#include "daemon/agents_ledger/agents_ledger.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/state/durable_state.hpp"
#include "core/state/state_values.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history_callers/caller_services.hpp"
#include "daemon/history_callers/history_callers.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"

namespace ow::daemon::agents_ledger {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentsLedgerTarget = "ostrawind_daemon::agents_ledger";

std::optional<AgentsMdLedgerEntry> entry_of(const boost::json::value& v) {
  const auto* object = v.if_object();
  if (!object) return std::nullopt;
  std::set<std::string_view> seen;
  for (const auto& member : *object)
    if (!seen.insert(member.key()).second) return std::nullopt;   // a duplicated key
  AgentsMdLedgerEntry entry;
  const auto* path = object->if_contains("path");
  const auto* hash = object->if_contains("hash");
  if (!path || !path->is_string() || !hash || !hash->is_string()) return std::nullopt;
  entry.path = fs::path(std::string(path->get_string()));
  entry.hash = std::string(hash->get_string());
  if (const auto* read = object->if_contains("complete_read")) {
    if (!read->is_bool()) return std::nullopt;
    entry.complete_read = read->get_bool();
  }
  if (const auto* read_hash = object->if_contains("read_hash"); read_hash && !read_hash->is_null()) {
    if (!read_hash->is_string()) return std::nullopt;
    entry.read_hash = std::string(read_hash->get_string());
  }
  return entry;
}

std::size_t compact_size(const Ledger& ledger) {
  const boost::json::value value = ledger_to_value(ledger);
  std::string out;
  out.reserve(128);
  out = boost::json::serialize(value);
  return out.size();
}

bool same_entries(const Ledger& a, const Ledger& b) { return a == b; }

// The one lock every recording holds from its read of the ledger to its apply.
rt::Mutex<std::monostate>& ledger_lock() {
  static rt::Mutex<std::monostate> lock{std::monostate{}};
  return lock;
}

class AppStateApplier final : public history_callers::SessionStateApplier {
 public:
  explicit AppStateApplier(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}
  void apply_delta_to_state(const core::StateDelta& delta, rl::Timestamp now) override {
    state_->session.session_state.with([&](core::DurableSessionState& s) { core::apply_delta_to_state(s, delta, now); });
  }

 private:
  std::shared_ptr<state::AppState> state_;
};

}  // namespace

Ledger parse_ledger(const std::optional<boost::json::value>& value) {
  Ledger out;
  if (!value) return out;
  const auto* array = value->if_array();
  if (!array) return out;
  for (const auto& element : *array)
    if (auto entry = entry_of(element)) out.push_back(std::move(*entry));
  return out;
}

boost::json::value ledger_to_value(const Ledger& ledger) {
  boost::json::array out;
  for (const AgentsMdLedgerEntry& entry : ledger) {
    if (!base::is_valid_utf8(entry.path.native())) return boost::json::array{};
    boost::json::object object;
    object["path"] = entry.path.native();
    object["hash"] = entry.hash;
    object["complete_read"] = entry.complete_read;
    if (entry.read_hash) object["read_hash"] = *entry.read_hash;
    out.push_back(std::move(object));
  }
  return out;
}

void apply_hit(Ledger& ledger, fs::path path, std::string hash, bool preserve_if_unchanged) {
  auto found = std::find_if(ledger.begin(), ledger.end(),
                            [&](const AgentsMdLedgerEntry& e) { return e.path.native() == path.native(); });
  if (found == ledger.end()) {
    ledger.push_back(AgentsMdLedgerEntry{std::move(path), std::move(hash), false, std::nullopt});
    return;
  }
  if (preserve_if_unchanged && found->hash == hash) return;
  AgentsMdLedgerEntry entry = std::move(*found);
  ledger.erase(found);
  entry.hash = std::move(hash);
  entry.complete_read = false;
  entry.read_hash.reset();
  ledger.push_back(std::move(entry));
}

std::size_t enforce_byte_valve(Ledger& ledger) {
  std::size_t evicted = 0;
  while (ledger.size() >= 2 && compact_size(ledger) > kLedgerByteValve) {
    ledger.erase(ledger.begin());
    ++evicted;
  }
  return evicted;
}

rt::Task<bool> record_agents_md_hit_with_read(std::shared_ptr<state::AppState> state, fs::path path, std::string hash,
                                              std::optional<state::LoadedAgentsMd> loaded, bool preserve_if_unchanged,
                                              bool with_read) {
  // 1. Off the runtime's workers; the path as given when it cannot be resolved.
  auto resolving = rt::spawn_blocking(
      [path] {
        std::error_code ec;
        fs::path canonical = fs::canonical(path, ec);
        return ec ? path : canonical;
      },
      "agents-md-ledger-canonicalize");
  auto resolved = co_await resolving.join();
  const fs::path entry_path = resolved ? std::move(*resolved) : path;

  auto guard = co_await ledger_lock().lock();   // 2
  const std::string key(kLedgerKey);
  const Ledger live = state->session.session_state.with([&](const core::DurableSessionState& s) {   // 3
    auto found = s.session_scratch.find(key);
    return parse_ledger(found == s.session_scratch.end() ? std::nullopt : std::optional<boost::json::value>(found->second));
  });
  Ledger next = live;   // 4
  apply_hit(next, entry_path, hash, preserve_if_unchanged);
  if (with_read && !next.empty()) {   // 5
    next.back().complete_read = true;
    next.back().read_hash = hash;
  }
  if (const std::size_t dropped = enforce_byte_valve(next); dropped > 0)   // 6
    OW_LOG_WARN(kAgentsLedgerTarget, "agents-md hit ledger exceeded the byte-safety valve; dropped the oldest entries", {"key", key},
                {"dropped", dropped});
  boost::json::value value = ledger_to_value(next);   // 7
  if (auto valid = core::validate_scratch_write(key, value); !valid) {
    OW_LOG_WARN(kAgentsLedgerTarget, "agents-md hit ledger write rejected by scratch validation; live state unchanged", {"key", key},
                {"reason", valid.error()});
    co_return false;
  }
  if (!same_entries(next, live)) {   // 8
    core::StateDelta delta{core::StateDelta::ScratchWrite{core::ScratchPad::session, key, std::move(value)}};
    // Named first: a temporary argument of a co_await is freed twice (docs/HACKING.md).
    history::HistoryTx tx = history::HistoryTx::for_state(state);
    std::shared_ptr<history_callers::SessionStateApplier> applier = std::make_shared<AppStateApplier>(state);
    const bool persisted =
        co_await history_callers::persist_agents_md_hit_ledger(std::move(tx), std::move(applier), std::move(delta));
    if (!persisted) co_return false;
  }
  if (loaded)   // 9
    state->agents_md.loaded_agents_md.with(
        [&](std::map<fs::path, state::LoadedAgentsMd>& map) { map.insert_or_assign(entry_path, std::move(*loaded)); });
  co_return true;
}

rt::Task<bool> record_agents_md_hit(std::shared_ptr<state::AppState> state, fs::path path, std::string hash,
                                    std::optional<state::LoadedAgentsMd> loaded, bool preserve_if_unchanged) {
  co_return co_await record_agents_md_hit_with_read(std::move(state), std::move(path), std::move(hash), std::move(loaded),
                                                    preserve_if_unchanged, false);
}

}  // namespace ow::daemon::agents_ledger
