// The classifier's single-turn request and its reply: the prompt rendered from the call under
// review, the request in its forced and relaxed forms with exactly one decision tool, and the
// validation of the decision tool's input into an assessment. Plain functions; no state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model.hpp"
#include "config/permissions.hpp"
#include "core/event/event_types.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/message/message.hpp"
#include "core/tool/tool_definition.hpp"
#include "daemon/permissions/classifier/classifier_error.hpp"
#include "providers/provider.hpp"

namespace ow::daemon::permissions::classifier {

inline constexpr std::string_view kDecisionToolName = "_classifier_decision";

// Everything the prompt is rendered from.
struct ClassifierPromptInput {
  std::vector<core::Message> history;   // the filtered user-visible history, oldest first
  std::string tool_call_id;
  std::string tool_name;
  std::string working_directory;
  std::string active_facet;
  std::vector<config::PermissionRule> allow_rules;
  std::vector<config::PermissionRule> ask_rules;
  std::vector<config::PermissionRule> ask_unless_allowed_rules;
  std::vector<config::PermissionRule> deny_rules;
  std::vector<config::FilesystemRule> filesystem_allow_rules;
  std::vector<config::FilesystemRule> filesystem_ask_rules;
  std::vector<config::FilesystemRule> filesystem_ask_unless_allowed_rules;
  std::vector<config::FilesystemRule> filesystem_deny_rules;
  std::optional<core::PermissionCandidateRuleContext> candidate_rule;
  std::optional<std::string> classifier_rules;
  std::optional<std::string> autonomous_instructions;
  std::optional<std::string> goal_text;
  std::optional<std::string> facet_hint;
  std::optional<std::string> subagent;   // absent in the parent session
  boost::json::value tool_input;
};

// The decision tool's name as the model sees it: the prefix directly followed by the name.
std::string decision_tool_display_name(std::string_view tool_name_prefix);

// The system prompt. Model-supplied and user-supplied texts are inserted as they are; only the
// goal is fenced as quoted data.
std::string render_classifier_prompt_with_display(std::string_view tool_name_prefix, const ClassifierPromptInput& input);

// One attempt's request. Forced: the prompt as is, the tool choice forced to the unprefixed
// decision tool, effort low. Relaxed: automatic tool choice, `reasoning_effort`, and the prompt
// followed by a reminder to call the tool.
providers::TurnRequest build_classifier_turn_request(std::string_view prompt, const config::ModelConfig& model,
                                                     std::optional<std::string> catalog_name, bool forced_tool_choice,
                                                     std::optional<core::ReasoningEffort> reasoning_effort);

core::ToolDefinition classifier_decision_tool();

// The decision tool's complete input text, checked in a fixed order; the first problem is the
// error. The outcome is derived from the two levels, never read from the model.
std::expected<ClassifierAssessment, ClassifierError> validate_classifier_json(std::string_view text);

}  // namespace ow::daemon::permissions::classifier
