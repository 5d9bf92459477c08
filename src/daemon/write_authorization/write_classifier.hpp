// What the write-authorization coordinator asks a classifier in the autonomous mode, and the
// answer. Kept apart from the coordinator: only the classifier and the coordinator's own files
// need the request's records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/event/event_types.hpp"
#include "core/wire/classifier.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/permissions/permission_monitor/candidate_rules.hpp"
#include "rt/task.hpp"

namespace ow::daemon::write_authorization {

struct WriteClassifierRequest {
  std::string identity;
  std::string tool_name = "lsp";
  std::vector<std::string> paths;
  std::optional<core::PermissionCandidateRuleContext> candidate_rule_context;
  std::optional<std::string> classifier_rules;
  std::optional<std::string> subagent_handle;
  std::optional<core::ClassifierModelSelection> classifier_model;
};

struct WriteClassifierDecision {
  std::string reason;
  core::ClassifierOutcome verdict = core::ClassifierOutcome::unsure;
};

// Never denies: every failure is no decision, which sends the question to the developer.
class WriteAuthorizationClassifier {
 public:
  virtual ~WriteAuthorizationClassifier() = default;
  virtual rt::Task<std::optional<WriteClassifierDecision>> consult(WriteClassifierRequest request) = 0;
};

}  // namespace ow::daemon::write_authorization
