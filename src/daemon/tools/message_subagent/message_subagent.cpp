#include "daemon/tools/message_subagent/message_subagent.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/record/define.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/agents_context/agents_context.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/prompt/skill_resolver.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/web_search/template_flags.hpp"

namespace ow::daemon::tools {

OW_RL_DEFINE(MessageSubagentInput,
  record<MessageSubagentInput>("MessageSubagentInput",
    field<&MessageSubagentInput::job_id>("job_id"),
    field<&MessageSubagentInput::message>("message")))

namespace {

constexpr std::string_view kToolName = "message_subagent";

std::string failure(std::string_view job_id, std::string_view reason) {
  return fmt::format("failed to send message to subagent '{}': {}", job_id, reason);
}

// The input as the model gave it, or the invalid-input result. Blank values are refused, the
// job id first; what passes is kept untrimmed.
std::expected<MessageSubagentInput, core::ToolOutput> checked_input(const boost::json::value& input,
                                                                   const core::ToolContext& context) {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = OW_TRY(core::parse_tool_input<MessageSubagentInput>(prefix, kToolName, input));
  if (base::trim_unicode_whitespace(parsed.job_id).empty())
    return std::unexpected(core::invalid_tool_input(prefix, kToolName, "job_id must not be empty or whitespace-only"));
  if (base::trim_unicode_whitespace(parsed.message).empty())
    return std::unexpected(core::invalid_tool_input(prefix, kToolName, "message must not be empty or whitespace-only"));
  return parsed;
}

rt::Task<core::ToolOutput> send(std::shared_ptr<core::JobManager> jobs, std::string job_id, std::string text) {
  if (!jobs) co_return core::ToolOutput::error(failure(job_id, "unknown job"));
  std::string handle = job_id;
  auto sent = co_await jobs->send_message_to_subagent(std::move(handle), std::move(text));
  if (!sent) co_return core::ToolOutput::error(failure(job_id, sent.error()));
  co_return core::ToolOutput::success(
      fmt::format("message queued for subagent '{}'; it will be delivered at the next iteration boundary", job_id));
}

}  // namespace

core::ToolDefinition message_subagent_definition() {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{)"
      R"("job_id":{"type":"string","description":"The job handle of the running subagent (returned by the subagent tool)."},)"
      R"("message":{"type":"string","description":"The text message to send to the subagent."}},)"
      R"("required":["job_id","message"]})");
  return core::ToolDefinition{
      std::string(kToolName),
      "Send a text message to a running subagent. The message appears in the subagent's context at the next iteration "
      "boundary (not mid-stream). Fire-and-forget: returns immediately after queueing. Use job_status to check the "
      "subagent's state before sending. Messaging a subagent that has already finished is refused; read its retained "
      "output with job_result using the same job ID.",
      schema, std::nullopt, core::builtin_tool_examples(kToolName)};
}

rt::Task<core::ToolDefinition> MessageSubagentTool::definition() const { co_return message_subagent_definition(); }

rt::Task<core::ToolOutput> MessageSubagentTool::execute(boost::json::value input, const core::ToolContext& context) const {
  auto checked = checked_input(input, context);
  if (!checked) co_return std::move(checked.error());
  co_return co_await send(context.job_manager, std::move(checked->job_id), std::move(checked->message));
}

rt::Task<core::ToolOutput> ValidatedMessageSubagentTool::execute(boost::json::value input,
                                                                 const core::ToolContext& context) const {
  auto checked = checked_input(input, context);
  if (!checked) co_return std::move(checked.error());
  const std::string job_id = checked->job_id;

  // The job must be a sub-agent whose definition the current registry still holds.
  std::optional<core::JobSnapshot> snapshot;
  if (state_->services.job_registry) {
    std::string handle = job_id;
    snapshot = co_await state_->services.job_registry->job_snapshot(std::move(handle));
  }
  if (!snapshot) co_return core::ToolOutput::error(failure(job_id, "unknown job"));
  if (!snapshot->subagent_type) co_return core::ToolOutput::error(failure(job_id, "target is not a subagent"));
  const std::string& type = *snapshot->subagent_type;
  const std::shared_ptr<const services::SubagentRegistry> subagents = state_->services.subagent_registry.load();
  std::optional<services::SubagentDefinition> definition;
  if (subagents) definition = subagents->get(type);
  if (!definition)
    co_return core::ToolOutput::error(failure(job_id, fmt::format("subagent definition '{}' is unavailable", type)));

  // Skill references expand as in the sub-agent's task at launch, over this call's snapshots.
  const std::shared_ptr<const services::SkillAccess> access = skill_registry::compile_skill_access(
      definition->skills_allow, definition->skills_deny, definition->skills_access_closed);
  const std::shared_ptr<const services::SkillRegistry> skills = state_->services.skill_registry.load();
  const std::shared_ptr<const config::EffectiveConfig> config = state_->models.config.load();
  std::vector<templating::TemplateSkillContext> summaries;
  if (skills) summaries = templating::sorted_skill_summaries(*skills);
  const std::shared_ptr<const bool> autodrain = state_->session.notification_autodrain.load();
  const templating::TemplateContext skill_context = templating::skill_template_context(
      templating::TemplateContextKind::subagent, definition->name, context.project_root.string(), std::move(summaries),
      agents_context::project_vars_of(*state_), autodrain && *autodrain, context.non_interactive,
      configured_template_flags(config ? *config : config::EffectiveConfig{}), context.tool_name_prefix);
  const services::InMemorySkillRegistry no_skills;
  const prompt::SkillResolutionInputs resolution{skills ? *skills : no_skills,
                                                 *access,
                                                 skill_context,
                                                 core::PromptId::new_v7(),
                                                 prompt::kEnforceFacetAccess | prompt::kEnforceModelInvocation,
                                                 base::now_utc()};
  auto resolved = prompt::resolve_skill_references_in_text(checked->message, resolution);
  if (!resolved) co_return core::ToolOutput::error(failure(job_id, resolved.error().display()));
  co_return co_await send(context.job_manager, job_id, std::move(resolved->text));
}

templating::ConfiguredTemplateFlags configured_template_flags(const config::EffectiveConfig& config) {
  return templating::ConfiguredTemplateFlags::resolve(web_search::ConfigTemplateFlagSources(config.config));
}

}  // namespace ow::daemon::tools
