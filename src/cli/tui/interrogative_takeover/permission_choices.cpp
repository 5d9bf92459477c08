#include "cli/tui/interrogative_takeover/permission_choices.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/yaml_writer.hpp"
#include "config/permission_floor.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace {

using core::PersistenceTarget;

struct ChoiceRow {
  std::string_view label;
  std::optional<PersistenceTarget> needs;  // shown only when keep_targets holds it
};
constexpr std::array<ChoiceRow, 5> kChoices{{
    {"Allow", std::nullopt},
    {"Allow for session", PersistenceTarget::session},
    {"Allow forever for this project", PersistenceTarget::project_local},
    {"Allow forever for this user", PersistenceTarget::user_local},
    {"No", std::nullopt},
}};

bool keeps(const core::PermissionCandidateRuleContext& rule, PersistenceTarget target) {
  return std::find(rule.keep_targets.begin(), rule.keep_targets.end(), target) != rule.keep_targets.end();
}

std::string right_trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::string json_text(const rl::Json& v) { return boost::json::serialize(v); }

}  // namespace

const core::DaemonEvent::Interrogative* interrogative_event(const PendingInterrogative& pending) {
  return pending.event ? pending.event->get_if<core::DaemonEvent::Interrogative>() : nullptr;
}

const core::PermissionToolCallContext* permission_tool_call(const PendingInterrogative& pending) {
  if (pending.type != core::InterrogativeType::permission) return nullptr;
  const auto* e = interrogative_event(pending);
  return e && e->permission_tool_call ? &**e->permission_tool_call : nullptr;
}

const core::PermissionCandidateRuleContext* candidate_rule(const PendingInterrogative& pending) {
  const auto* e = interrogative_event(pending);
  return e && e->permission_candidate_rule ? &**e->permission_candidate_rule : nullptr;
}

bool has_questions(const PendingInterrogative& pending) {
  return pending.event && pending.event->get_if<core::DaemonEvent::AskUserQuestion>() != nullptr;
}

std::vector<PermissionChoice> permission_choice_list(const core::PermissionCandidateRuleContext* rule) {
  std::vector<PermissionChoice> out;
  for (std::uint8_t id = 0; id < kChoices.size(); ++id) {
    const ChoiceRow& row = kChoices[id];
    if (row.needs && (rule == nullptr || !keeps(*rule, *row.needs))) continue;
    out.push_back({row.label, id});
  }
  return out;
}

std::vector<std::uint8_t> offered_permission_ids(const core::PermissionCandidateRuleContext* rule) {
  std::vector<std::uint8_t> out;
  for (const auto& c : permission_choice_list(rule)) out.push_back(c.id);
  return out;
}

bool is_permission_choice_offered(const core::PermissionCandidateRuleContext* rule, std::uint8_t id) {
  const auto ids = offered_permission_ids(rule);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::optional<core::InterrogativeResponse::PermissionAnswer> permission_choice_answer(std::uint8_t id) {
  using Answer = core::InterrogativeResponse::PermissionAnswer;
  switch (id) {
    case 0: return Answer{true, std::nullopt};
    case 1: return Answer{true, PersistenceTarget::session};
    case 2: return Answer{true, PersistenceTarget::project_local};
    case 3: return Answer{true, PersistenceTarget::user_local};
    case 4: return Answer{false, std::nullopt};
    default: return std::nullopt;
  }
}

bool is_shell_exec(std::string_view tool_name) { return tool_name == "shell_exec"; }

std::string risk_label(const core::ClassifierRiskLevelTolerantV1& level) {
  if (const auto* known = std::get_if<core::ClassifierRiskLevel>(&level.v)) {
    switch (*known) {
      case core::ClassifierRiskLevel::low: return "low";
      case core::ClassifierRiskLevel::medium: return "medium";
      case core::ClassifierRiskLevel::high: return "high";
      case core::ClassifierRiskLevel::critical: return "critical";
    }
  }
  const std::string& text = std::get<std::string>(level.v);
  return text.empty() ? "unknown" : tui_text::sanitize(text);
}

std::string permissiveness_label(const core::ClassifierPermissivenessLevelTolerantV1& level) {
  if (const auto* known = std::get_if<core::ClassifierPermissivenessLevel>(&level.v)) {
    switch (*known) {
      case core::ClassifierPermissivenessLevel::unknown: return "unknown";
      case core::ClassifierPermissivenessLevel::low: return "low";
      case core::ClassifierPermissivenessLevel::medium: return "medium";
      case core::ClassifierPermissivenessLevel::high: return "high";
    }
  }
  const std::string& text = std::get<std::string>(level.v);
  return text.empty() ? "unknown" : tui_text::sanitize(text);
}

std::string backtick_fence(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(longest >= 3 ? longest + 1 : 3, '`');
}

namespace {

std::string shell_command_text(const core::PermissionToolCallContext& call) {
  if (const auto* object = call.input.if_object()) {
    if (const auto* command = object->if_contains("command"); command && command->is_string()) {
      return std::string(command->get_string());
    }
  }
  return json_text(call.input);
}

}  // namespace

std::string tool_preview_markdown(const core::PermissionToolCallContext& call) {
  if (is_shell_exec(call.tool_name)) {
    const std::string command = shell_command_text(call);
    const std::string fence = backtick_fence(command);
    return fence + "sh\n" + command + "\n" + fence;
  }
  std::string document;
  try {
    boost::json::object inner;
    inner["id"] = call.tool_use_id;
    inner["name"] = call.tool_name;
    inner["input"] = call.input;
    boost::json::object outer;
    outer["tool_call"] = std::move(inner);
    document = rl::yaml_text(outer);
  } catch (const std::exception&) {
    document = "tool_call:\n  id: " + call.tool_use_id + "\n  name: " + call.tool_name + "\n  input: " +
               json_text(call.input) + "\n";
  }
  return "```yaml\n" + right_trimmed(std::move(document)) + "\n```";
}

std::string tool_call_one_line(const core::PermissionToolCallContext& call) {
  std::string text = is_shell_exec(call.tool_name) ? shell_command_text(call)
                                                   : call.tool_name + " " + json_text(call.input);
  // One row never shows more than this; a whole script is not worth sanitizing per frame.
  constexpr std::size_t kOneLineBytes = 4096;
  if (text.size() > kOneLineBytes) {
    std::size_t cut = kOneLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "…";
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\t', ' ');
  return tui_text::sanitize(text);
}

PermissionRecommendationYaml recommendation_document(const core::PermissionCandidateRuleFloorContext& floor) {
  return config::floor_allow_document(floor.tool_name, floor.subject_kind, floor.subject);
}

std::string recommendation_text(const core::PermissionCandidateRuleContext* rule) {
  if (rule == nullptr) return "# No recommended rule was provided.\n";
  try {
    return rl::to_yaml(recommendation_document(rule->floor_context));
  } catch (const std::exception&) {
    return rule->candidate_rule_resolved_today;
  }
}

}  // namespace ow::cli::tui
