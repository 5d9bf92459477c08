#include "compaction_core/canonical.hpp"

#include "base/record/api.hpp"
#include "compaction_core/tail.hpp"
#include "core/message/renderings.hpp"
#include "core/message/xml.hpp"
#include "core/tool/tool_output.hpp"

namespace ow::compaction_core {
namespace {

void append_conversation(std::string& out, const core::CompactionProjection& projection) {
  // An empty literal window says nothing the recent turns would not say better, so they stand
  // in for it; the empty element is kept only when there is nothing else to show.
  const bool literal = !projection.literal_cutoff_marker.empty() &&
                       (!projection.literal_messages.empty() || projection.recent_turns.empty());
  if (literal) {
    out += "<literal-conversation>\n";
    for (const core::Message& message : projection.literal_messages) {
      auto json = rl::try_to_json(elide_image_payloads(message));
      if (!json) continue;
      out += core::escape_text(*json);
      out += '\n';
    }
    out += "</literal-conversation>\n\n";
  } else if (!projection.recent_turns.empty()) {
    out += "<recent-conversation>\n";
    for (const core::ProjectedTurn& turn : projection.recent_turns) out += render_projected_turn(turn);
    out += "</recent-conversation>\n\n";
  }
}

std::string reattached_images_section(const ImageReattachmentSelection& images) {
  if (images.images.empty() && images.omitted == 0) return {};
  std::string out = "\n## Reattached Images\n";
  for (const core::Message& message : images.images) {
    const auto* image = std::get_if<core::Message::ImageReference>(&message.value);
    if (!image) continue;
    out += "- " + core::display_path(image->path) + " (" + core::escape_text(image->media_type) +
           ") [image reattached after compaction]\n";
  }
  if (images.omitted > 0) out += "- " + std::to_string(images.omitted) + " older image(s) not reattached (cap).\n";
  return out;
}

}  // namespace

std::string render_canonical_continuation_prompt_with_images(std::string_view summary,
                                                             const core::CompactionProjection& projection,
                                                             const core::ReattachmentState& reattachment,
                                                             const ImageReattachmentSelection& images,
                                                             std::string_view tool_name_prefix) {
  std::string out = "<compaction-context>\n<summary>\n";
  out += core::escape_text(summary);
  if (!summary.ends_with('\n')) out += '\n';
  out += "</summary>\n\n";

  if (!projection.earlier_user_entries.empty()) {
    out += "<earlier-user-context>\n";
    for (const core::EarlierUserEntry& entry : projection.earlier_user_entries)
      out += "user: " + core::escape_text(entry.text) + "\nassistant: [compacted]\n";
    out += "</earlier-user-context>\n\n";
  }
  append_conversation(out, projection);

  out += "<reattachment>\n";
  out += core::render_reattachment_body(reattachment, core::tool_display_name(tool_name_prefix, "todo_list"),
                                        reattached_images_section(images));
  out += "</reattachment>\n</compaction-context>\n";
  return out;
}

std::string render_canonical_continuation_prompt(std::string_view summary, const core::CompactionProjection& projection,
                                                 const core::ReattachmentState& reattachment,
                                                 std::string_view tool_name_prefix) {
  return render_canonical_continuation_prompt_with_images(summary, projection, reattachment, {}, tool_name_prefix);
}

}  // namespace ow::compaction_core
