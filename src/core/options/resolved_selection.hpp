// Which model, reasoning effort and request options the next provider request uses: the
// point-in-time observation, the durable replay record of one selection transition, and what
// the provider reported back about one inference.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "base/record/decl.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/options/copilot_selection.hpp"
#include "core/options/request_option_assignments.hpp"
#include "core/options/request_option_values.hpp"

namespace ow::core {

struct ResolvedSelectionV1 {
  std::string model;
  std::optional<ReasoningEffort> reasoning_effort;
  EffectiveRequestOptions effective_options;
  std::optional<CopilotSelectionV1> copilot;
  friend bool operator==(const ResolvedSelectionV1&, const ResolvedSelectionV1&) = default;
};
OW_RL_DECLARE(ResolvedSelectionV1);

// Replay rebuilds the explicit state from `assignments`, never from the derived projections.
struct ResolvedSelectionSnapshotV1 {
  std::optional<std::string> from_model;
  std::string to_model;
  std::optional<ReasoningEffort> reasoning_effort;
  RequestOptionAssignmentMap assignments;
  EffectiveRequestOptions effective_options;
  NondefaultExplicitOptions nondefault_explicit;
  bool quarantined = false;
  std::uint64_t created_seq = 0;
  std::optional<CopilotSelectionV1> copilot;

  static ResolvedSelectionSnapshotV1 from_selection(std::optional<std::string_view> from_model,
                                                    const ResolvedSelectionV1& selection,
                                                    const RequestOptionAssignmentMap& assignments,
                                                    const NondefaultExplicitOptions& nondefault_explicit,
                                                    bool quarantined, std::uint64_t created_seq);
  ResolvedSelectionV1 to_resolved_selection() const;
  friend bool operator==(const ResolvedSelectionSnapshotV1&, const ResolvedSelectionSnapshotV1&) = default;
};
OW_RL_DECLARE(ResolvedSelectionSnapshotV1);

enum class InferenceCompletionStatusKnown { Completed, Failed, Incomplete, Unreported };
enum class NormalizedInterpretationKnown { Equivalent, Downgraded, Upgraded };

// Open sets: a known text or any other text kept as a bounded string.
template <class K>
struct OpenOptionText {
  std::variant<K, BoundedRequestOptionString> v;
  bool is(K k) const { return v.index() == 0 && std::get<0>(v) == k; }
  bool is_known() const { return v.index() == 0; }
  friend bool operator==(const OpenOptionText&, const OpenOptionText&) = default;
};
using InferenceCompletionStatus = OpenOptionText<InferenceCompletionStatusKnown>;
using NormalizedInterpretation = OpenOptionText<NormalizedInterpretationKnown>;
std::string_view as_str(const InferenceCompletionStatus& s);
std::string_view as_str(const NormalizedInterpretation& s);
// Exact, case-sensitive match against the known texts; anything else is kept.
InferenceCompletionStatus inference_completion_status(BoundedRequestOptionString text);
// Out of line, for default member initialisers: converting a known value in one instantiates
// the open text's constructor in every file that includes the record.
InferenceCompletionStatus make_inference_completion_status(InferenceCompletionStatusKnown known);
NormalizedInterpretation normalized_interpretation(BoundedRequestOptionString text);
OW_RL_DECLARE(InferenceCompletionStatus);
OW_RL_DECLARE(NormalizedInterpretation);

struct InferenceOutcomeError {
  enum class Kind { UnreportedRawProviderValues, UnreportedKnownInterpretation };
  Kind kind = Kind::UnreportedRawProviderValues;
  std::string display() const;
  friend bool operator==(const InferenceOutcomeError&, const InferenceOutcomeError&) = default;
};

// Invariant: an unreported outcome has no raw values and an unknown interpretation. Build it
// with make (reading runs the same check); the fields are public for the field table only.
struct InferenceOutcomeV1 {
  ResolvedSelectionV1 selection;
  InferenceCompletionStatus status = make_inference_completion_status(InferenceCompletionStatusKnown::Completed);
  BoundedRawProviderValueMap raw_provider_values;
  NormalizedInterpretation normalized_interpretation;

  static std::expected<InferenceOutcomeV1, InferenceOutcomeError> make(ResolvedSelectionV1 selection,
                                                                      InferenceCompletionStatus status,
                                                                      BoundedRawProviderValueMap raw_provider_values,
                                                                      NormalizedInterpretation normalized_interpretation);
  friend bool operator==(const InferenceOutcomeV1&, const InferenceOutcomeV1&) = default;
};
OW_RL_DECLARE(InferenceOutcomeV1);

// A model reference with an optional effort suffix, as configuration parses it.
struct InferenceBehavior {
  std::string model;
  std::optional<ReasoningEffort> reasoning_effort;
  static InferenceBehavior make(std::string_view model) { return {std::string(model), std::nullopt}; }
  friend bool operator==(const InferenceBehavior&, const InferenceBehavior&) = default;
};
OW_RL_DECLARE(InferenceBehavior);

}  // namespace ow::core
