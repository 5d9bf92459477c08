// Text helpers of the typeahead: the browse split of "@" paths, reference insertions, the
// slash alias hint, reference catalog entries and the todo and job labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/tui/prompt_typeahead/active/types.hpp"
#include "core/message/compaction_records.hpp"
#include "core/tool/job_snapshot.hpp"

namespace ow::cli::tui::prompt_typeahead::span {

struct BrowseSplit {
  std::string directory;  // ends with "/"
  std::string rest;
  friend bool operator==(const BrowseSplit&, const BrowseSplit&) = default;
};
// The directory up to and including the last "/" and what follows; without "/", the query
// plus "/" and an empty rest. None when the query does not browse (`core::is_browse_prefix`).
std::optional<BrowseSplit> browse_split(std::string_view query);

// Unchanged unless it holds white space, a double quote or a backslash; then double-quoted
// with `"` and `\` escaped.
std::string quote_if_needed(std::string_view text);

// "@" + the quoted path, plus a space unless the name is a directory (ends with "/").
std::string reference_insertion(std::string_view directory, std::string_view name);

// "also {aliases joined by ", "}", none without aliases.
std::optional<std::string> slash_alias_hint(const slash_commands::SlashCommandSpec& row);

types::ReferenceEntry reference_entry(types::ReferenceKind kind, std::string_view name);
// The name of a model reference (a `ReferenceKind::Model` entry), else none.
std::optional<std::string_view> reference_model_name(const types::PromptTypeaheadCandidate& candidate);

// "{type word} {sanitized handle} ({first 8 bytes of the handle})".
types::JobCandidate job_candidate_label(const core::JobSnapshot& job);
// "#{id} {sanitized title}".
types::TodoCandidate todo_candidate_label(const core::TodoSnapshot& todo);

}  // namespace ow::cli::tui::prompt_typeahead::span
