// Reference tags in recorded prompts become short visible tokens ("@skill:name", "@path"):
// wherever a prompt is shown, and in the visible form stored for accepted and queued prompts.
// A tag that is not well-formed is ordinary text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ow::export_session {

struct SegmentReference {
  std::string name;
  std::string_view kind;  // "skill", "subagent", "model" or "file"
  friend bool operator==(const SegmentReference&, const SegmentReference&) = default;
};

struct ProjectedSegment {
  std::string text;
  std::optional<SegmentReference> reference;
  friend bool operator==(const ProjectedSegment&, const ProjectedSegment&) = default;
};

struct LineBreak {
  friend bool operator==(const LineBreak&, const LineBreak&) = default;
};
using SegmentLine = std::variant<LineBreak, ProjectedSegment>;

// Name → kind word; only "directory" matters (a directory's token ends in "/").
using ReferenceKinds = std::map<std::string, std::string, std::less<>>;

std::vector<ProjectedSegment> project_segments(std::string_view text, const ReferenceKinds& kinds);
std::string canonical_visible_prompt(std::string_view text);
bool contains_ostrawind_ref(std::string_view text);
std::vector<SegmentLine> split_segment_newlines(ProjectedSegment segment);

}  // namespace ow::export_session
