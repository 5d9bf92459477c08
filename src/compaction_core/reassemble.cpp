#include "compaction_core/reassemble.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace ow::compaction_core {

core::IncludedFileEntry truncate_included_file(core::IncludedFileEntry file) {
  if (file.content.size() <= kIncludedFileByteLimit) return file;
  const std::size_t kept = base::floor_char_boundary(file.content, kIncludedFileByteLimit);
  const std::uint64_t omitted = file.full_size_bytes > kept ? file.full_size_bytes - kept : 0;
  file.content.resize(kept);
  file.content += "\n[truncated: " + std::to_string(omitted) + " bytes omitted]";
  return file;
}

core::Message reassemble(FencepostParts parts) {
  core::Message::CompactionFencepost fencepost;
  fencepost.compaction_id = parts.compaction_id;
  fencepost.summary = std::move(parts.summary);
  core::ReattachmentState& state = fencepost.reattachment;
  state.todos = std::move(parts.todos);
  for (core::IncludedFileEntry& file : parts.included_files) state.included_files.push_back(truncate_included_file(std::move(file)));
  state.included_images = std::move(parts.included_images);
  state.referenced_paths = std::move(parts.referenced_paths);
  std::stable_sort(state.referenced_paths.begin(), state.referenced_paths.end());
  state.agents_md = std::move(parts.agents_md);
  state.agents_md_paths = std::move(parts.agents_md_paths);
  fencepost.emitted_at = parts.emitted_at;
  fencepost.continuation_prompt = std::move(parts.continuation_prompt);
  fencepost.compaction_projection = std::move(parts.compaction_projection);
  return core::Message{std::move(fencepost)};
}

}  // namespace ow::compaction_core
