#include <algorithm>

#include "core/options/auth_profile.hpp"
#include "core/options/copilot_selection.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/options/text_quote.hpp"

namespace ow::core {

std::expected<CopilotAccountLoginV1, CopilotEmptyText> CopilotAccountLoginV1::make(std::string text) {
  if (text.empty()) return std::unexpected(CopilotEmptyText{});
  return CopilotAccountLoginV1(std::move(text));
}

CopilotSelectionV1 CopilotModelBindingV1::with_account(CopilotAccountLoginV1 login) && {
  return CopilotSelectionV1{std::move(login), std::move(*this)};
}

std::expected<CopilotUpstreamModelIdV1, CopilotEmptyText> CopilotUpstreamModelIdV1::make(std::string text) {
  if (text.empty()) return std::unexpected(CopilotEmptyText{});
  return CopilotUpstreamModelIdV1(std::move(text));
}

ResolvedSelectionSnapshotV1 ResolvedSelectionSnapshotV1::from_selection(
    std::optional<std::string_view> from_model, const ResolvedSelectionV1& selection,
    const RequestOptionAssignmentMap& assignments, const NondefaultExplicitOptions& nondefault_explicit,
    bool quarantined, std::uint64_t created_seq) {
  ResolvedSelectionSnapshotV1 s;
  if (from_model) s.from_model = std::string(*from_model);
  s.to_model = selection.model;
  s.reasoning_effort = selection.reasoning_effort;
  s.assignments = assignments;
  s.effective_options = selection.effective_options;
  s.nondefault_explicit = nondefault_explicit;
  s.quarantined = quarantined;
  s.created_seq = created_seq;
  s.copilot = selection.copilot;
  return s;
}

ResolvedSelectionV1 ResolvedSelectionSnapshotV1::to_resolved_selection() const {
  return {to_model, reasoning_effort, effective_options, copilot};
}

namespace {
constexpr std::string_view kStatusTexts[] = {"completed", "failed", "incomplete", "unreported"};
constexpr std::string_view kInterpretationTexts[] = {"equivalent", "downgraded", "upgraded"};

template <class K, std::size_t N>
OpenOptionText<K> open_text(BoundedRequestOptionString text, const std::string_view (&known)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (text.as_str() == known[i]) return {static_cast<K>(i)};
  return {std::move(text)};
}
template <class K, std::size_t N>
std::string_view open_str(const OpenOptionText<K>& s, const std::string_view (&known)[N]) {
  if (s.v.index() == 0) return known[static_cast<std::size_t>(std::get<0>(s.v))];
  return std::get<1>(s.v).as_str();
}
}  // namespace

std::string_view as_str(const InferenceCompletionStatus& s) { return open_str(s, kStatusTexts); }
std::string_view as_str(const NormalizedInterpretation& s) { return open_str(s, kInterpretationTexts); }
InferenceCompletionStatus inference_completion_status(BoundedRequestOptionString text) {
  return open_text<InferenceCompletionStatusKnown>(std::move(text), kStatusTexts);
}
NormalizedInterpretation normalized_interpretation(BoundedRequestOptionString text) {
  return open_text<NormalizedInterpretationKnown>(std::move(text), kInterpretationTexts);
}
InferenceCompletionStatus make_inference_completion_status(InferenceCompletionStatusKnown known) {
  return InferenceCompletionStatus{known};
}

std::string InferenceOutcomeError::display() const {
  return kind == Kind::UnreportedRawProviderValues
             ? "unreported inference outcomes must not contain raw provider values"
             : "unreported inference outcomes must use unknown normalized interpretation";
}

std::expected<InferenceOutcomeV1, InferenceOutcomeError> InferenceOutcomeV1::make(
    ResolvedSelectionV1 selection, InferenceCompletionStatus status, BoundedRawProviderValueMap raw_provider_values,
    NormalizedInterpretation normalized_interpretation) {
  if (status.is(InferenceCompletionStatusKnown::Unreported)) {
    if (!raw_provider_values.is_empty())
      return std::unexpected(InferenceOutcomeError{InferenceOutcomeError::Kind::UnreportedRawProviderValues});
    if (normalized_interpretation.is_known())
      return std::unexpected(InferenceOutcomeError{InferenceOutcomeError::Kind::UnreportedKnownInterpretation});
  }
  return InferenceOutcomeV1{std::move(selection), std::move(status), std::move(raw_provider_values),
                            std::move(normalized_interpretation)};
}

// ---- account profile names -------------------------------------------------------------------

std::optional<std::string_view> validate_auth_profile_name(std::string_view text) {
  if (text.empty()) return "must not be empty";
  if (text == "." || text == "..") return "must not be a path traversal segment";
  if (text.front() == '.') return "must not start with a dot";
  if (text.find_first_of("/\\") != std::string_view::npos) return "must not contain path separators";
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  if (!std::all_of(text.begin(), text.end(), allowed)) return "must contain only letters, digits, underscore, or hyphen";
  return std::nullopt;
}

std::string CodexAuthProfileParseError::display() const {
  return "invalid codex auth profile " + debug_quote(value) + ": " + std::string(reason);
}
std::string KimiCodeAuthProfileParseError::display() const {
  return "invalid kimi code auth profile " + debug_quote(value) + ": " + std::string(reason);
}

std::expected<CodexAuthProfile, CodexAuthProfileParseError> CodexAuthProfile::try_from(std::string text) {
  if (auto reason = validate_auth_profile_name(text)) return std::unexpected(CodexAuthProfileParseError{text, *reason});
  return CodexAuthProfile(std::move(text));
}
std::expected<CodexAuthProfile, CodexAuthProfileParseError> CodexAuthProfile::from_str(std::string_view text) {
  return try_from(std::string(text));
}
std::expected<KimiCodeAuthProfile, KimiCodeAuthProfileParseError> KimiCodeAuthProfile::try_from(std::string text) {
  if (auto reason = validate_auth_profile_name(text))
    return std::unexpected(KimiCodeAuthProfileParseError{text, *reason});
  return KimiCodeAuthProfile(std::move(text));
}
std::expected<KimiCodeAuthProfile, KimiCodeAuthProfileParseError> KimiCodeAuthProfile::from_str(std::string_view text) {
  return try_from(std::string(text));
}

}  // namespace ow::core
