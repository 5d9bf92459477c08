// Bodies of the small session routes (title, star, client context), the read-only file views
// (project file catalog, shipped virtual files), and two records of the history page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {

// An empty or blank title clears the operator override.
struct SessionTitleRequest {
  std::string title;
  friend bool operator==(const SessionTitleRequest&, const SessionTitleRequest&) = default;
};
OW_RL_DECLARE(SessionTitleRequest);

struct SessionTitleResponse {
  std::string title;   // the effective title
  bool overridden = false;
  std::optional<bool> title_applied;   // older daemons omit it
  std::optional<RevisionString> resulting_cursor;
  std::optional<RevisionString> target_revision;
  friend bool operator==(const SessionTitleResponse&, const SessionTitleResponse&) = default;
};
OW_RL_DECLARE(SessionTitleResponse);

struct SessionStarResponse {
  bool starred = false;
  friend bool operator==(const SessionStarResponse&, const SessionStarResponse&) = default;
};
OW_RL_DECLARE(SessionStarResponse);

// Absent fields leave the recorded values; present ones (even empty) overwrite them.
struct ClientContextRequest {
  std::optional<std::string> harness_type;
  std::optional<std::vector<std::string>> orchestrators;
  friend bool operator==(const ClientContextRequest&, const ClientContextRequest&) = default;
};
OW_RL_DECLARE(ClientContextRequest);

struct ClientContextResponse {
  std::string harness_type;
  std::vector<std::string> orchestrators;   // sorted, no duplicates
  friend bool operator==(const ClientContextResponse&, const ClientContextResponse&) = default;
};
OW_RL_DECLARE(ClientContextResponse);

struct FileCatalogResponse {
  std::vector<std::string> files;   // directories end in "/"
  bool truncated = false;
  std::optional<std::uint64_t> visited_entries;
  bool building = false;
  friend bool operator==(const FileCatalogResponse&, const FileCatalogResponse&) = default;
};
OW_RL_DECLARE(FileCatalogResponse);

struct VfsIndexEntry {
  std::string name;
  bool is_dir = false;
  friend bool operator==(const VfsIndexEntry&, const VfsIndexEntry&) = default;
};
OW_RL_DECLARE(VfsIndexEntry);

struct VfsIndexResponse {
  std::optional<std::string> path;   // absent for the root
  std::vector<VfsIndexEntry> entries;
  friend bool operator==(const VfsIndexResponse&, const VfsIndexResponse&) = default;
};
OW_RL_DECLARE(VfsIndexResponse);

struct VfsContentResponse {
  std::string path;
  std::string content;
  friend bool operator==(const VfsContentResponse&, const VfsContentResponse&) = default;
};
OW_RL_DECLARE(VfsContentResponse);

// Merged into every known history item's own object (a flattened field there).
struct HistoryItemMeta {
  std::uint64_t projected_index = 0;
  std::optional<std::uint64_t> raw_history_index;   // null for items the daemon made up
  std::string item_id;   // "raw:{i}", "raw:{i}:tool_result:{n}" or "synthetic:created:{n}"
  friend bool operator==(const HistoryItemMeta&, const HistoryItemMeta&) = default;
};
OW_RL_DECLARE(HistoryItemMeta);

}  // namespace ow::core
