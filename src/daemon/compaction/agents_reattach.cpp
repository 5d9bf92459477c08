#include "daemon/compaction/agents_reattach.hpp"

#include <algorithm>
#include <set>

#include "core/tool/sinks.hpp"

namespace ow::daemon::compaction::agents_reattach {

namespace {
constexpr std::size_t kLedgerFilesSelected = 2;
}

AgentsMdReattachmentSelection select_agents_md_reattachment(
    const agents_ledger::Ledger& ledger, const std::optional<std::filesystem::path>& base_path,
    const std::map<std::filesystem::path, std::string>& loaded,
    const std::map<std::filesystem::path, std::string>& tail_hashes) {
  AgentsMdReattachmentSelection out;
  std::set<std::filesystem::path> covered;
  std::set<std::string> hashes;
  std::optional<std::filesystem::path> base;
  if (base_path) {
    if (auto it = loaded.find(*base_path); it != loaded.end()) {
      out.selected.push_back({*base_path, it->second});
      hashes.insert(core::content_hash(it->second));
      base = *base_path;
    }
  }
  std::size_t counted = 0;
  for (auto entry = ledger.rbegin(); entry != ledger.rend(); ++entry) {
    const std::filesystem::path& path = entry->path;
    if (base && path == *base) continue;
    if (counted == kLedgerFilesSelected) break;
    auto text = loaded.find(path);
    if (text == loaded.end()) continue;
    const std::string hash = core::content_hash(text->second);
    if (auto shown = tail_hashes.find(path); shown != tail_hashes.end() && shown->second == hash) {
      covered.insert(path);
      continue;
    }
    if (!hashes.insert(hash).second) continue;
    out.selected.push_back({path, text->second});
    covered.insert(path);
    ++counted;
  }
  for (const agents_ledger::AgentsMdLedgerEntry& entry : ledger) {
    if (base && entry.path == *base) continue;
    if (covered.contains(entry.path)) continue;
    out.other_paths.push_back(entry.path);
  }
  return out;
}

}  // namespace ow::daemon::compaction::agents_reattach
