// Which AGENTS.md files come back after a compaction with their text and which are only named:
// the base directory's file first, then the two newest ledger files not already shown by the
// kept tail and not duplicating a selected text. Pure.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/agents_ledger/agents_ledger.hpp"

namespace ow::daemon::compaction::agents_reattach {

struct AgentsMdReattachment {
  std::filesystem::path path;
  std::string text;
  friend bool operator==(const AgentsMdReattachment&, const AgentsMdReattachment&) = default;
};

struct AgentsMdReattachmentSelection {
  std::vector<AgentsMdReattachment> selected;
  std::vector<std::filesystem::path> other_paths;
  friend bool operator==(const AgentsMdReattachmentSelection&, const AgentsMdReattachmentSelection&) = default;
};

// `loaded`: path to text of every file loaded for this compaction; `tail_hashes`: path to the
// content hash the kept tail read whole.
AgentsMdReattachmentSelection select_agents_md_reattachment(
    const agents_ledger::Ledger& ledger, const std::optional<std::filesystem::path>& base_path,
    const std::map<std::filesystem::path, std::string>& loaded,
    const std::map<std::filesystem::path, std::string>& tail_hashes);

}  // namespace ow::daemon::compaction::agents_reattach
