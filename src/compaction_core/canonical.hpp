// The continuation prompt: the one text a model is shown in place of the history a compaction
// folded. The summary, the older prompts, the latest entries verbatim (or, without any, the
// latest turns as transcripts), then the re-attached working state, in a fixed layout.
#pragma once

#include <string>
#include <string_view>

#include "compaction_core/image_reattach.hpp"
#include "core/message/message.hpp"

namespace ow::compaction_core {

// `tool_name_prefix` names the todo tool as the model knows it (empty: no prefix).
std::string render_canonical_continuation_prompt_with_images(std::string_view summary,
                                                             const core::CompactionProjection& projection,
                                                             const core::ReattachmentState& reattachment,
                                                             const ImageReattachmentSelection& images,
                                                             std::string_view tool_name_prefix);
// As above with no image selected and none omitted.
std::string render_canonical_continuation_prompt(std::string_view summary, const core::CompactionProjection& projection,
                                                 const core::ReattachmentState& reattachment,
                                                 std::string_view tool_name_prefix);

}  // namespace ow::compaction_core
