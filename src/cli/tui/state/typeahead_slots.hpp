// The prompt typeahead's small records kept in AppState beside the open typeahead: the key of
// a typeahead the user closed, a filter handed to the background, and the candidate cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/prompt_typeahead/active/types.hpp"
#include "cli/tui/prompt_typeahead/parse/parse.hpp"

namespace ow::cli::tui {

// Which typeahead the prompt shows; None while none is open.
using TypeaheadKind = prompt_typeahead::parse::PromptTypeaheadKind;

// What the mouse does to the open typeahead's list: a click on a row (on the selected one it
// accepts it), or the wheel moving the selection.
enum class TypeaheadMouseAction : std::uint8_t { Click, ClickSelected, WheelUp, WheelDown };

// While the parse at the cursor gives exactly this key, no typeahead opens.
struct TypeaheadSuppressionKey {
  TypeaheadKind kind = TypeaheadKind::Model;
  std::size_t line = 0, start = 0, end = 0;
  std::string token;
  std::uint64_t revision = 0;
  friend bool operator==(const TypeaheadSuppressionKey&, const TypeaheadSuppressionKey&) = default;
};

// Filtering of a list too long for the keystroke, waiting to go to the background matcher.
struct DeferredTypeaheadFilter {
  std::uint64_t generation = 0;
  std::string query;
  TypeaheadKind kind = TypeaheadKind::Model;
  friend bool operator==(const DeferredTypeaheadFilter&, const DeferredTypeaheadFilter&) = default;
};

// The last candidate list built, valid while the prompt revision and the source revision it
// was built at both hold.
struct TypeaheadCandidateCache {
  TypeaheadKind kind = TypeaheadKind::Model;
  std::uint64_t prompt_revision = 0, source_revision = 0;
  std::vector<prompt_typeahead::types::PromptTypeaheadCandidate> candidates;
  friend bool operator==(const TypeaheadCandidateCache&, const TypeaheadCandidateCache&) = default;
};

}  // namespace ow::cli::tui
