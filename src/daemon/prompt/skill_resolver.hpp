// Skill references ("@skill:<name>", "@s:<name>") become skill activations: a system reminder
// carrying the skill's rendered instructions, and a session scratch record that keeps the
// skill (name, and body when it fits) for reloading after compaction. Also the skill tool's
// XML envelope and the skill scratch key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/timestamp.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/system_reminder.hpp"
#include "core/state/state_delta.hpp"
#include "daemon/services/skill_access.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::prompt {

struct SkillActivation {
  core::SystemReminder reminder;
  std::optional<core::StateDelta> scratch_write;
};

struct SkillResolutionError {
  enum class Kind { NotRegistered, NotAllowed, NotInvocable, RenderFailed };
  Kind kind = Kind::NotRegistered;
  std::string name;
  std::string template_error;   // RenderFailed
  std::string display() const;
  friend bool operator==(const SkillResolutionError&, const SkillResolutionError&) = default;
};

enum SkillResolutionFlags : std::uint8_t {
  kEnforceFacetAccess = 1,
  kEnforceModelInvocation = 2,
  kLenient = 4,
};

struct SkillResolutionOutput {
  std::string text;
  std::vector<SkillActivation> activations;
  std::vector<std::string> unresolved;   // lenient mode only
};

// What the resolution needs besides the names.
struct SkillResolutionInputs {
  const services::SkillRegistry& registry;
  const services::SkillAccess& access;
  const templating::TemplateContext& context;
  std::optional<core::PromptId> prompt_id;
  std::uint8_t flags = 0;
  base::Timestamp now;
};

std::expected<SkillResolutionOutput, SkillResolutionError> resolve_skill_references_in_text(
    std::string_view text, const SkillResolutionInputs& inputs);

// Activations for the names in order (the resolution steps shared with prompt references).
struct ResolvedSkills {
  std::vector<SkillActivation> activations;
  std::vector<std::string> unresolved;
};
std::expected<ResolvedSkills, SkillResolutionError> resolve_skill_names(const std::vector<std::string>& names,
                                                                        const SkillResolutionInputs& inputs);

// Skill references rewritten into canonical tags, over catalogs holding only these skills.
std::string convert_skill_only_references(std::string_view text, const std::vector<std::string>& skill_names);
// Names still following "@skill:" or "@s:" at a reference boundary, in order.
std::vector<std::string> scan_unresolved_skill_shorthand(std::string_view text);

// "<skill>\n  <name>" name "</name>\n  <content>" escaped content "</content>\n</skill>\n".
std::string render_skill_envelope(std::string_view name, std::string_view content);

// The skill as the skill tool shows it: metadata lines, a blank line, the rendered body.
std::expected<std::string, templating::TemplateError> render_skill_for_model(const services::SkillDefinition& skill,
                                                                            const templating::TemplateContext& context);

inline constexpr std::string_view kSkillScratchPrefix = "builtin.skills.";
std::string skill_scratch_key(std::string_view name);
// The scratch write for a loaded skill: name and body, or the name alone when that does not
// fit the session scratch limits, or nothing.
std::optional<core::StateDelta> skill_scratch_write(std::string_view name, std::string_view body);
std::optional<std::string> skill_name_from_scratch(std::string_view key, const boost::json::value& value);

}  // namespace ow::daemon::prompt
