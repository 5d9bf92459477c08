// What the permission monitor reads for one tool call and what it answers: the call with the
// path spellings the caller prepared, the session's rules and state, and the outcome (allow,
// deny, interrogate the developer, or consult the classifier).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/event/event_types.hpp"
#include "core/wire/classifier.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"
#include "daemon/permissions/filesystem_evaluator.hpp"
#include "daemon/permissions/permission_evaluator.hpp"
#include "daemon/permissions/redirect_resolution.hpp"
#include "daemon/permissions/shell_analysis.hpp"

namespace ow::daemon::permissions {

// One spelling pair of a path. A `resolved_target` pair is the file as the file system
// resolves it (links followed, a case-folded name matched): its Deny or Ask counts, an Allow
// on it alone allows nothing.
struct EvaluatorPath {
  std::string raw;
  std::optional<std::string> expanded;
  bool resolved_target = false;
  static EvaluatorPath from_raw(std::string raw);
  static EvaluatorPath with_expanded(std::string raw, std::string expanded);
  static EvaluatorPath target(std::string resolved);
  friend bool operator==(const EvaluatorPath&, const EvaluatorPath&) = default;
};

struct FilesystemRequest {
  config::FilesystemAccessSet access;
  std::vector<EvaluatorPath> spellings;
  std::optional<core::PermissionCandidateRuleContext> candidate_rule;
};

struct UnresolvedRedirect {
  UnresolvedRedirectReason reason;
  std::string requested;
  bool is_write = false;
  friend bool operator==(const UnresolvedRedirect&, const UnresolvedRedirect&) = default;
};

struct FilesystemVerdict {
  PermissionVerdict verdict = PermissionVerdict::Allow;
  std::optional<std::string> subject;
  std::optional<core::PermissionCandidateRuleContext> candidate_rule;
  std::optional<RuleSource> filesystem_allow_source;
  std::vector<UnresolvedRedirect> unresolved_redirects;
};

enum class ClassifierFallbackCause : std::uint8_t {
  ModelUnavailable,
  ProviderUnavailable,
  ProviderFailed,
  MalformedOutput,
  ModelUnsure,
  BreakerBackoff,
  BreakerCircuitOpen,
  DenyEscalation,
};

struct CachedClassifierDecision {
  struct Decided {
    std::string explanation;
    core::ClassifierOutcome outcome = core::ClassifierOutcome::unsure;
    core::ClassifierRiskLevel risk_level = core::ClassifierRiskLevel::medium;
    core::ClassifierPermissivenessLevel user_permissiveness_level = core::ClassifierPermissivenessLevel::unknown;
    friend bool operator==(const Decided&, const Decided&) = default;
  };
  struct Fallback {
    ClassifierFallbackCause cause = ClassifierFallbackCause::ModelUnavailable;
    friend bool operator==(const Fallback&, const Fallback&) = default;
  };
  std::variant<Decided, Fallback> v;
  friend bool operator==(const CachedClassifierDecision&, const CachedClassifierDecision&) = default;
};

// One per session; the turn records denials, resolve reads a copy.
struct ClassifierDenialState {
  std::deque<std::string> recent_reasons;   // at most 5, oldest first
  std::uint32_t current_denials = 0;
};

struct MonitorToolCall {
  std::string_view tool_use_id;
  std::string_view tool_name;
  const boost::json::value& input;
  std::vector<EvaluatorPath> paths;
};

// Borrowed for one call of resolve. The filesystem evaluator is required: with no rules it is
// an empty one, under which every path asks.
struct MonitorContext {
  std::optional<CachedClassifierDecision> cached_decision;
  core::PermissionMonitor monitor;
  const PermissionEvaluator& permission_evaluator;
  ClassifierDenialState denial_state;
  std::set<std::string, std::less<>> approved_subjects;
  const FilesystemEvaluator& filesystem_evaluator;
  std::optional<allowed_paths::FilesystemAccessDecision> filesystem_decision;
  std::string working_directory;
  std::optional<ResolvedRedirectContext> redirect_context;
};

struct MonitorSubject {
  boost::json::value value;
  std::optional<OpaqueShellReason> opaque_reason;
  bool resolved_target = false;   // a path subject from a resolved-target spelling
};

struct MonitorEvaluation {
  std::vector<std::string> rule_messages;
  std::vector<UnresolvedRedirect> unresolved_redirects;
  std::optional<std::string> subject;
  std::optional<RuleSource> rule_allow_source;
  std::optional<RuleSource> filesystem_allow_source;
  std::optional<core::PermissionCandidateRuleContext> candidate_rule;
  bool explicit_allow = false;
  bool pending_approval = false;
  PermissionVerdict verdict = PermissionVerdict::Ask;
  std::optional<OpaqueShellReason> opaque_reason;
  // Predicates the decision reads, computed over the same subjects.
  bool user_config_ask_rule_matched = false;
};

struct AllowSource {
  struct Bypass {
    friend bool operator==(const Bypass&, const Bypass&) = default;
  };
  struct ReadFastPath {
    friend bool operator==(const ReadFastPath&, const ReadFastPath&) = default;
  };
  struct ExplicitRule {
    RuleSource source;
    friend bool operator==(const ExplicitRule&, const ExplicitRule&) = default;
  };
  struct Builtin {
    friend bool operator==(const Builtin&, const Builtin&) = default;
  };
  struct CachedClassifierAllow {
    friend bool operator==(const CachedClassifierAllow&, const CachedClassifierAllow&) = default;
  };
  struct PendingApproval {
    friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
  };
  std::variant<Bypass, ReadFastPath, ExplicitRule, Builtin, CachedClassifierAllow, PendingApproval> v;
  friend bool operator==(const AllowSource&, const AllowSource&) = default;
};

struct DenyReason {
  struct PermissionPolicy {
    PermissionVerdict verdict = PermissionVerdict::Deny;
    friend bool operator==(const PermissionPolicy&, const PermissionPolicy&) = default;
  };
  struct Classifier {
    core::ClassifierOutcome outcome = core::ClassifierOutcome::deny;
    std::optional<std::string> explanation;
    friend bool operator==(const Classifier&, const Classifier&) = default;
  };
  struct ConsecutiveDenialCeiling {
    std::uint32_t max_consecutive_denials = 0;
    std::uint32_t current_denials = 0;
    std::vector<std::string> recent_reasons;
    friend bool operator==(const ConsecutiveDenialCeiling&, const ConsecutiveDenialCeiling&) = default;
  };
  std::variant<PermissionPolicy, Classifier, ConsecutiveDenialCeiling> v;
  friend bool operator==(const DenyReason&, const DenyReason&) = default;
};

struct InterrogationReason {
  struct StandardPermission {
    PermissionVerdict verdict = PermissionVerdict::Ask;
    std::optional<std::string> subject;
    friend bool operator==(const StandardPermission&, const StandardPermission&) = default;
  };
  struct HumanOnly {
    std::optional<std::string> subject;
    std::optional<OpaqueShellReason> opaque_shell_reason;
    friend bool operator==(const HumanOnly&, const HumanOnly&) = default;
  };
  struct ClassifierFallback {
    std::optional<std::string> subject;
    ClassifierFallbackCause cause = ClassifierFallbackCause::ModelUnavailable;
    friend bool operator==(const ClassifierFallback&, const ClassifierFallback&) = default;
  };
  struct ConsecutiveDenialCeiling {
    std::uint32_t max_consecutive_denials = 0;
    std::uint32_t current_denials = 0;
    std::vector<std::string> recent_reasons;
    friend bool operator==(const ConsecutiveDenialCeiling&, const ConsecutiveDenialCeiling&) = default;
  };
  struct UnresolvedShellRedirect {
    std::vector<UnresolvedRedirect> redirects;
    friend bool operator==(const UnresolvedShellRedirect&, const UnresolvedShellRedirect&) = default;
  };
  std::variant<StandardPermission, HumanOnly, ClassifierFallback, ConsecutiveDenialCeiling, UnresolvedShellRedirect> v;
  // The subject a developer's approval adds to the approved subjects, when the kind has one.
  std::optional<std::string> subject() const;
  friend bool operator==(const InterrogationReason&, const InterrogationReason&) = default;
};

struct MonitorResolution {
  struct Allow {
    std::string tool_use_id;
    std::string tool_name;
    std::vector<std::string> rule_messages;
    std::optional<allowed_paths::FilesystemAccessDecision> filesystem_decision;
    AllowSource source;
  };
  struct Deny {
    std::string tool_use_id;
    std::string tool_name;
    std::vector<std::string> rule_messages;
    DenyReason reason;
  };
  struct Interrogate {
    std::string tool_use_id;
    std::string tool_name;
    std::optional<allowed_paths::FilesystemAccessDecision> filesystem_decision;
    InterrogationReason reason;
    std::optional<core::PermissionCandidateRuleContext> candidate_rule;
  };
  struct ConsultClassifier {
    std::string tool_use_id;
    std::string tool_name;
    std::optional<std::string> classifier_rules;
    std::optional<core::ClassifierModelSelection> classifier_model;
    boost::json::value tool_input;
    std::optional<core::PermissionCandidateRuleContext> candidate_rule;
  };
  std::variant<Allow, Deny, Interrogate, ConsultClassifier> v;
  // "allow", "deny", "interrogate" or "consult_classifier".
  std::string_view label() const;
};

}  // namespace ow::daemon::permissions
