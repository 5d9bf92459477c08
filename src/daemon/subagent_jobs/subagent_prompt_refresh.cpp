#include "daemon/subagent_jobs/subagent_run_steps.hpp"

#include "base/timestamp.hpp"
#include "daemon/prompt/skill_resolver.hpp"
#include "daemon/subagent_launch/launch_preparation.hpp"
#include "daemon/subagent_launch/tools_projection.hpp"
#include "daemon/templating/composer.hpp"
#include "daemon/vfs/vfs.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::subagent::run_detail {
namespace {

std::string join_failure(const rt::JoinError& error) {
  return error.is_cancelled() ? std::string("task was cancelled") : "task panicked: " + error.message;
}

}  // namespace

// The task rendered again over the tools the sub-agent ends up with, its skill references
// resolved: the prompt its turn starts from.
rt::Task<std::expected<std::string, std::string>> refresh_prompt(const SubagentRunArgs& args) {
  const std::vector<std::string> undefer(args.undefer.begin(), args.undefer.end());
  auto [undeferred, deferred] =
      subagent_template_tool_buckets(args.template_tools, undefer, static_cast<std::uint8_t>(args.model.tool_loading));
  templating::TemplateContext context = args.template_context;
  context.available_undeferred_tools = std::move(undeferred);
  context.available_deferred_tools = std::move(deferred);
  context = std::move(context).with_prompt(args.raw_prompt);
  auto render = [text = args.raw_prompt, context = std::move(context), origin = subagent_file_origin(args.definition),
                 tree = vfs::builtin_virtual_tree()] {
    return templating::render_system_prompt_template_with_origin(text, context, origin, *tree);
  };
  auto handle = rt::spawn_blocking(std::move(render), "subagent-prompt-refresh");
  auto rendered = co_await handle.join();
  if (!rendered) co_return std::unexpected("template blocking task failed: " + join_failure(rendered.error()));
  if (!*rendered) co_return std::unexpected(rendered->error().display());
  if (!args.skill_access) co_return std::move(**rendered);
  const services::InMemorySkillRegistry no_skills;
  const prompt::SkillResolutionInputs resolution{args.skills ? *args.skills : no_skills,
                                                 *args.skill_access,
                                                 args.skill_context,
                                                 core::PromptId::new_v7(),
                                                 prompt::kEnforceFacetAccess | prompt::kEnforceModelInvocation,
                                                 base::now_utc()};
  auto resolved = prompt::resolve_skill_references_in_text(**rendered, resolution);
  if (!resolved) co_return std::unexpected(resolved.error().display());
  co_return std::move(resolved->text);
}

}  // namespace ow::daemon::subagent::run_detail
