#include "daemon/prompt/skill_resolver.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/options/text_quote.hpp"
#include "core/state/state_values.hpp"
#include "core/tool/ref_converter.hpp"
#include "core/tool/ref_scanner.hpp"
#include "daemon/templating/local_resources.hpp"

namespace ow::daemon::prompt {

namespace {

constexpr std::string_view kSkillResolverTarget = "ostrawind_daemon::skill_resolver";

std::unexpected<SkillResolutionError> fail(SkillResolutionError::Kind kind, std::string name, std::string error = {}) {
  return std::unexpected(SkillResolutionError{kind, std::move(name), std::move(error)});
}

std::vector<std::string> dedupe(std::vector<std::string> names) { return core::dedupe_preserve_order(std::move(names)); }

bool fits_scratch(const std::string& key, const boost::json::value& value) {
  return core::validate_scratch_write(key, value).has_value();
}

}  // namespace

std::string SkillResolutionError::display() const {
  switch (kind) {
    case Kind::NotRegistered: return fmt::format("skill '{}' is not registered", name);
    case Kind::NotAllowed: return fmt::format("skill '{}' is not allowed in this context", name);
    case Kind::NotInvocable:
      return fmt::format("skill '{}' is not invocable by the model (ostrawind.disable_model_invocation: true)", name);
    case Kind::RenderFailed: return fmt::format("skill '{}' failed to render: {}", name, template_error);
  }
  return {};
}

std::string convert_skill_only_references(std::string_view text, const std::vector<std::string>& skill_names) {
  core::ReferenceCatalogs catalogs({}, core::ReferenceCatalogs::Set(skill_names.begin(), skill_names.end()), {}, {}, {});
  return core::resolve_typed_references(text, &catalogs);
}

std::vector<std::string> scan_unresolved_skill_shorthand(std::string_view text) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    std::size_t prefix = rest.starts_with("@skill:") ? 7 : rest.starts_with("@s:") ? 3 : 0;
    if (prefix > 0 && core::reference_boundary(text, i)) {
      std::size_t end = i + prefix;
      while (end < text.size()) {
        std::size_t next = end;
        if (!core::is_typed_reference_name_char(core::next_code_point(text, next))) break;
        end = next;
      }
      if (end > i + prefix) {
        names.emplace_back(text.substr(i + prefix, end - i - prefix));
        i = end;
        continue;
      }
    }
    core::next_code_point(text, i);
  }
  return names;
}

std::string render_skill_envelope(std::string_view name, std::string_view content) {
  return "<skill>\n  <name>" + std::string(name) + "</name>\n  <content>" + templating::escape_xml_text(content) +
         "</content>\n</skill>\n";
}

std::expected<std::string, templating::TemplateError> render_skill_for_model(const services::SkillDefinition& skill,
                                                                            const templating::TemplateContext& context) {
  auto body = templating::render_template(skill.raw_body_template, context);
  if (!body) return body;
  std::string metadata;
  if (skill.skill_file) {
    metadata = "Skill metadata:\n- Skill file: " + skill.skill_file->string() +
               "\n- Skill directory: " + skill.skill_file->parent_path().string() + "\n\n";
  } else if (skill.plugin_resource) {
    metadata = "Skill metadata:\n- Plugin resource: " + *skill.plugin_resource +
               "\n- Package digest: " + skill.package_digest.value_or("") + "\n\n";
  }
  return metadata + *body;
}

std::string skill_scratch_key(std::string_view name) {
  return std::string(kSkillScratchPrefix) + core::encode_skill_name_for_scratch_key(name);
}

std::optional<core::StateDelta> skill_scratch_write(std::string_view name, std::string_view body) {
  const std::string key = skill_scratch_key(name);
  boost::json::value full = {{"name", name}, {"body", body}};
  auto write = [&key](boost::json::value value) {
    return core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session, key, std::move(value)}};
  };
  if (fits_scratch(key, full)) return write(std::move(full));
  OW_LOG_WARN(kSkillResolverTarget,
              "Skill body is not cached; its name remains tracked for post-compaction reload when it fits session "
              "scratch limits",
              {"skill", name});
  boost::json::value name_only = {{"name", name}};
  if (fits_scratch(key, name_only)) return write(std::move(name_only));
  return std::nullopt;
}

std::optional<std::string> skill_name_from_scratch(std::string_view key, const boost::json::value& value) {
  if (!key.starts_with(kSkillScratchPrefix)) return std::nullopt;
  if (value.is_object()) {
    if (const auto* name = value.as_object().if_contains("name"); name != nullptr && name->is_string()) {
      return std::string(name->as_string());
    }
  }
  std::string_view rest = key.substr(kSkillScratchPrefix.size());
  if (rest.empty() || rest.find("_dot_") != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

std::expected<ResolvedSkills, SkillResolutionError> resolve_skill_names(const std::vector<std::string>& names,
                                                                        const SkillResolutionInputs& inputs) {
  ResolvedSkills out;
  std::vector<services::SkillDefinition> found;
  for (const std::string& name : names) {
    if (auto skill = inputs.registry.get(name)) {
      found.push_back(std::move(*skill));
    } else if (inputs.flags & kLenient) {
      out.unresolved.push_back(name);
    } else {
      return fail(SkillResolutionError::Kind::NotRegistered, name);
    }
  }
  if (found.empty()) return out;
  templating::TemplateContext context = inputs.context;
  context.available_skills = templating::effective_skill_summaries(inputs.registry, inputs.access);
  for (const services::SkillDefinition& skill : found) {
    if ((inputs.flags & kEnforceFacetAccess) && !inputs.access.permits(skill.name)) {
      return fail(SkillResolutionError::Kind::NotAllowed, skill.name);
    }
    if ((inputs.flags & kEnforceModelInvocation) && skill.disable_model_invocation) {
      return fail(SkillResolutionError::Kind::NotInvocable, skill.name);
    }
    auto rendered = render_skill_for_model(skill, context);
    if (!rendered) return fail(SkillResolutionError::Kind::RenderFailed, skill.name, rendered.error().display());
    core::SystemReminder reminder;
    reminder.slug = "skill-ref:" + skill.name;
    reminder.display_name = "Skill reference: " + skill.name;
    reminder.body = "Skill reference: @skill:" + skill.name +
                    "\n\nUse the following skill instructions when relevant to this turn.\n\nSkill `" + skill.name +
                    "`:\n\n" + *rendered;
    reminder.reason = core::KnownSystemReminderReason::SkillReference{skill.name, inputs.prompt_id};
    reminder.emitted_at = inputs.now;
    out.activations.push_back(SkillActivation{std::move(reminder), skill_scratch_write(skill.name, skill.raw_body_template)});
  }
  return out;
}

std::expected<SkillResolutionOutput, SkillResolutionError> resolve_skill_references_in_text(
    std::string_view text, const SkillResolutionInputs& inputs) {
  std::vector<std::string> registered;
  for (const auto& skill : inputs.registry.list()) registered.push_back(skill.name);
  SkillResolutionOutput out;
  out.text = convert_skill_only_references(text, registered);
  std::vector<std::string> shorthand = scan_unresolved_skill_shorthand(out.text);
  const bool lenient = inputs.flags & kLenient;
  if (!lenient && !shorthand.empty()) return fail(SkillResolutionError::Kind::NotRegistered, shorthand.front());
  auto resolved = OW_TRY(resolve_skill_names(dedupe(core::scan_skill_refs(out.text)), inputs));
  out.activations = std::move(resolved.activations);
  if (lenient) {
    shorthand.insert(shorthand.end(), resolved.unresolved.begin(), resolved.unresolved.end());
    out.unresolved = dedupe(std::move(shorthand));
  }
  return out;
}

}  // namespace ow::daemon::prompt
