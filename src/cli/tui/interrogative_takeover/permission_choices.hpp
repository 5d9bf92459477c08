// What the permission view offers and shows, apart from drawing: the numbered choices a
// candidate rule allows, the answer each stands for, the classifier labels, the tool call's
// preview text and the rule that "allow for longer" would record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/state/app_state.hpp"
#include "config/permission_floor.hpp"
#include "config/permissions.hpp"
#include "core/event/daemon_event.hpp"
#include "core/wire/interrogative_response.hpp"

namespace ow::cli::tui {

// The daemon's interrogative event behind a pending interrogative; none for the
// `ask_user_question` form.
const core::DaemonEvent::Interrogative* interrogative_event(const PendingInterrogative& pending);
const core::PermissionToolCallContext* permission_tool_call(const PendingInterrogative& pending);
const core::PermissionCandidateRuleContext* candidate_rule(const PendingInterrogative& pending);
bool has_questions(const PendingInterrogative& pending);

struct PermissionChoice {
  std::string_view label;
  std::uint8_t id = 0;
  friend bool operator==(const PermissionChoice&, const PermissionChoice&) = default;
};

// In id order; without a candidate rule only "Allow" (0) and "No" (4).
std::vector<PermissionChoice> permission_choice_list(const core::PermissionCandidateRuleContext* rule);
std::vector<std::uint8_t> offered_permission_ids(const core::PermissionCandidateRuleContext* rule);
bool is_permission_choice_offered(const core::PermissionCandidateRuleContext* rule, std::uint8_t id);
// The answer of a choice id; none for an id above 4.
std::optional<core::InterrogativeResponse::PermissionAnswer> permission_choice_answer(std::uint8_t id);

bool is_shell_exec(std::string_view tool_name);
std::string risk_label(const core::ClassifierRiskLevelTolerantV1& level);
std::string permissiveness_label(const core::ClassifierPermissivenessLevelTolerantV1& level);

// The fenced markdown of the preview: a `sh` block for shell_exec, a `yaml` document otherwise.
std::string tool_preview_markdown(const core::PermissionToolCallContext& call);
// The command on one line: the shell command, or "name input" for other tools.
std::string tool_call_one_line(const core::PermissionToolCallContext& call);
// A fence of backticks: 3, or one longer than the longest run of three or more in the text.
std::string backtick_fence(std::string_view text);

using config::PermissionRecommendationYaml;

PermissionRecommendationYaml recommendation_document(const core::PermissionCandidateRuleFloorContext& floor);
// The YAML text shown under "Recommended permission", without the fence.
std::string recommendation_text(const core::PermissionCandidateRuleContext* rule);

}  // namespace ow::cli::tui
