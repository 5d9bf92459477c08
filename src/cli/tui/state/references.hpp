// The references typed into the prompt (files, skills, sub-agents, models, model groups) and
// whether each names something known, so the editor can colour them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ow::cli::tui {

struct ReferenceSpan {
  std::size_t row = 0;
  std::size_t start_col = 0;  // characters, end exclusive
  std::size_t end_col = 0;
  bool resolved = false;
  friend bool operator==(const ReferenceSpan&, const ReferenceSpan&) = default;
};

using NameSet = std::unordered_set<std::string>;

std::vector<ReferenceSpan> prompt_reference_spans(const std::vector<std::string>& lines, const NameSet& files,
                                                  const NameSet& skills, const NameSet& subagents,
                                                  const NameSet& models, const std::vector<std::string>& model_groups);
// The prompt's spans as last computed, with what they were computed from: the raw lines, the
// revision of the catalog sources and the model-group names. Keyed by the text rather than the
// editor's revision, since a parked draft swaps in an editor whose revisions start again.
struct PromptDecorations {
  std::vector<std::string> lines;
  std::uint64_t source_revision = 0;
  std::vector<std::string> model_groups;
  std::vector<ReferenceSpan> spans;
};

// Byte offsets of `line` turned into character offsets; `resolved` is the caller's.
ReferenceSpan reference_span(std::size_t row, std::string_view line, std::size_t start_byte, std::size_t end_byte);

}  // namespace ow::cli::tui
