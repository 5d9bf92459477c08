// The fencepost a summary compaction leaves in the log: the summary, the working state carried
// across (included files capped, referenced paths sorted), the continuation projection and the
// prompt later requests are sent instead of the folded history.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/message/message.hpp"

namespace ow::compaction_core {

inline constexpr std::size_t kIncludedFileByteLimit = 65536;

// The pieces of a fencepost, in the order they are gathered.
struct FencepostParts {
  core::CompactionId compaction_id;
  std::string summary;
  std::vector<core::TodoSnapshot> todos;
  std::vector<core::IncludedFileEntry> included_files;
  std::vector<core::IncludedImageEntry> included_images;
  std::vector<std::filesystem::path> referenced_paths;
  std::vector<core::AgentsMdEntry> agents_md;
  std::vector<std::filesystem::path> agents_md_paths;
  rl::Timestamp emitted_at;
  std::optional<std::string> continuation_prompt;
  std::optional<core::CompactionProjection> compaction_projection;
};

// Content over 65,536 bytes keeps its longest prefix within them that ends on a character
// boundary, then "\n[truncated: {n} bytes omitted]" with n the full size minus what was kept.
core::IncludedFileEntry truncate_included_file(core::IncludedFileEntry file);

// A compaction_fencepost entry: files through truncate_included_file, referenced paths sorted
// component by component (stable, duplicates kept), no tail messages, no compaction prompt.
core::Message reassemble(FencepostParts parts);

}  // namespace ow::compaction_core
