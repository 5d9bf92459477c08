// What surrounds a permission decision: the question put to the developer, the rule a
// permanent answer would create, the text the model gets for a call refused without asking,
// and the count of consecutive classifier denials.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "core/event/event_types.hpp"
#include "core/wire/classifier.hpp"
#include "daemon/permissions/redirect_resolution.hpp"
#include "daemon/permissions/shell_analysis.hpp"

namespace ow::daemon::agent_loop {

// Why an autonomous call reaches the developer, in wire order.
enum class EscalationReason : std::uint8_t {
  ClassifierUnreachable = 0,
  ClassifierConnectFailed,
  ClassifierNoResponse,
  ClassifierUnusableReply,
  ClassifierUndecided,
  ClassifierTemporarilyUnavailable,
  ClassifierCircuitOpen,
  ClassifierDenied,
};
std::string_view escalation_reason_text(EscalationReason reason);

struct PermissionQuestionKind {
  struct Standard {
    std::optional<std::string> path_text;   // several paths separated by newlines
  };
  struct HumanOnly {
    std::optional<permissions::OpaqueShellReason> opaque_reason;
    std::optional<std::string> path_text;
  };
  struct Autonomous {
    EscalationReason escalation_reason = EscalationReason::ClassifierUnreachable;
    std::optional<std::string> path_text;
  };
  struct ClassifierDenialCeiling {
    std::uint32_t limit = 0;
    std::uint32_t consecutive = 0;
    std::vector<std::string> recent_reasons;
  };
  struct UnresolvedRedirect {
    std::string target;
    bool write = false;   // else read
    permissions::UnresolvedRedirectReason reason;
  };
  struct UnresolvedRedirects {
    std::vector<UnresolvedRedirect> redirects;
  };
  std::variant<Standard, HumanOnly, Autonomous, ClassifierDenialCeiling, UnresolvedRedirects> v;
};

struct PermissionDenialReason {
  struct Policy {};
  struct Classifier {
    core::ClassifierOutcome outcome = core::ClassifierOutcome::deny;
    std::optional<std::string> explanation;
  };
  struct CeilingReached {
    std::uint32_t limit = 0;
    std::uint32_t consecutive = 0;
    std::vector<std::string> recent_reasons;
  };
  std::variant<Policy, Classifier, CeilingReached> v;
};

// Under the runner's lock; not persisted.
struct ClassifierDenialState {
  std::deque<std::string> recent_reasons;   // oldest first, at most 5
  std::uint32_t consecutive = 0;            // saturating
};

inline constexpr std::size_t kMaxRecentClassifierReasons = 5;

std::string interrogative_question(std::string_view tool, const PermissionQuestionKind& kind);
std::optional<std::string_view> interrogative_opaque_shell_reason(const PermissionQuestionKind& kind);

// The rule an "always allow" answer would add; none for tool_flow, a dynamic directory change,
// the denial ceiling and unresolved redirects. No keep targets for an opaque shell call.
std::optional<core::PermissionCandidateRuleContext> permission_candidate_rule_context_with_project_path(
    std::string_view tool, const PermissionQuestionKind& kind, const boost::json::value& input,
    const std::filesystem::path& project_dir);
// For a call stopped by the built-in sensitive-data protection: the path, first grep path or
// shell command as the subject.
std::optional<core::PermissionCandidateRuleContext> protection_permission_candidate_rule_context(
    std::string_view tool, const boost::json::value& input);

// The refused call's result as the model sees it, naming the tool by its display name.
std::string synthetic_denial_message(std::string_view tool, const PermissionDenialReason& reason,
                                     std::string_view tool_name_prefix);

void record_classifier_denial(ClassifierDenialState& state, std::string reason);
void reset_classifier_denials(ClassifierDenialState& state);
bool tool_success_resets_classifier_denials(std::string_view tool);

}  // namespace ow::daemon::agent_loop
