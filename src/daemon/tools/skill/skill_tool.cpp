#include "daemon/tools/skill/skill_tool.hpp"

#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text_space.hpp"
#include "base/try.hpp"
#include "config/document/document_value.hpp"
#include "core/tool/ref_scanner.hpp"
#include "core/tool/tool_context.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/prompt/skill_resolver.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/skill_registry/skill_file.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/web_search/template_flags.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::tools::skill {

// The registry entry's replacement as one compare-and-swap step of the slot: the copy is built
// from the registry the slot holds and stored only while the slot still holds that registry.
struct EntryReplacement {
  const services::SkillDefinition* skill = nullptr;
  const std::function<void()>* before_store = nullptr;
};

}  // namespace ow::daemon::tools::skill

namespace ow::rt {

// The slot's generic update needs a concrete value type; the skill registry slot holds the
// abstract interface, so its entry replacement is this explicit specialisation of the same loop.
template <>
template <>
std::shared_ptr<const daemon::services::SkillRegistry> Snapshot<daemon::services::SkillRegistry>::update<
    daemon::tools::skill::EntryReplacement>(daemon::tools::skill::EntryReplacement replacement) {
  std::shared_ptr<const daemon::services::SkillRegistry> current = load();
  bool first = true;
  for (;;) {
    const auto* concrete = dynamic_cast<const daemon::skill_registry::SkillRegistry*>(current.get());
    if (concrete == nullptr) return current;
    daemon::skill_registry::SkillRegistry copy = *concrete;
    std::shared_ptr<const daemon::services::SkillRegistry> next =
        std::make_shared<const daemon::skill_registry::SkillRegistry>(
            std::move(copy).with_skill_replaced(*replacement.skill));
    if (first && replacement.before_store != nullptr && *replacement.before_store) (*replacement.before_store)();
    first = false;
    std::lock_guard lock(mutex_);
    if (value_ == current) {
      value_ = next;
      return next;
    }
    current = value_;
  }
}

}  // namespace ow::rt

namespace ow::daemon::tools::skill {
namespace {

using core::ToolOutput;
using services::SkillDefinition;

constexpr std::string_view kTarget = "ostrawind_daemon::tools::skill";
constexpr std::string_view kInputMessage = R"(skill input must be {"name": "<skill-name>"})";

std::optional<std::string> input_name(const boost::json::value& input) {
  const boost::json::object* object = input.if_object();
  if (object == nullptr) return std::nullopt;
  const boost::json::value* name = object->if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  std::string trimmed = std::string(base::trim_ascii(name->as_string()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::vector<std::string> registered_names(const services::SkillRegistry& registry) {
  std::vector<std::string> names;
  for (const SkillDefinition& skill : registry.list()) names.push_back(skill.name);
  return names;
}

templating::ProjectVars project_vars_of(const state::AppState& app) {
  const auto pairs = app.session.project_vars.load();
  if (!pairs || pairs->empty()) return templating::empty_project_vars();
  std::vector<config::DocumentMember> members;
  for (const auto& [name, value] : *pairs)
    members.push_back(config::DocumentMember{name, config::DocumentValue::string(value), {}});
  return std::make_shared<const config::DocumentValue>(config::DocumentValue::object(std::move(members)));
}

templating::ConfiguredTemplateFlags configured_flags(const config::EffectiveConfig& config) {
  return templating::ConfiguredTemplateFlags::resolve(web_search::ConfigTemplateFlagSources(config.config));
}

// The main session's access: the active facet's, compiled for this call; a facet the registry
// does not have permits nothing.
std::shared_ptr<const services::SkillAccess> active_facet_access(const state::AppState& app) {
  const std::string facet_name = app.session.active_facet.get();
  const std::shared_ptr<const services::FacetRegistry> facets = app.services.facet_registry.load();
  std::optional<services::FacetDefinition> facet = facets ? facets->get(facet_name) : std::nullopt;
  if (!facet) return services::deny_all_skill_access();
  return skill_registry::compile_skill_access(facet->skills_allow, facet->skills_deny, facet->skills_access_closed);
}

std::shared_ptr<const SkillToolSources> app_sources(const std::weak_ptr<state::AppState>& weak,
                                                    std::optional<std::string> subagent_name) {
  auto sources = std::make_shared<SkillToolSources>();
  if (std::shared_ptr<state::AppState> app = weak.lock()) sources->registry = &app->services.skill_registry;
  sources->facet_access = [weak]() -> std::shared_ptr<const services::SkillAccess> {
    std::shared_ptr<state::AppState> app = weak.lock();
    return app ? active_facet_access(*app) : services::deny_all_skill_access();
  };
  sources->template_parts = [weak, subagent_name = std::move(subagent_name)](const core::ToolContext& context) {
    SkillTemplateParts parts;
    parts.tool_name_prefix = context.tool_name_prefix;
    parts.is_non_interactive = context.non_interactive;
    std::shared_ptr<state::AppState> app = weak.lock();
    if (!app) return parts;
    if (subagent_name) {
      parts.kind = templating::TemplateContextKind::subagent;
      parts.name = *subagent_name;
    } else {
      parts.name = app->session.active_facet.get();
    }
    parts.project_path = app->identity.session_context.project_dir.string();
    parts.project_vars = project_vars_of(*app);
    if (const auto drain = app->session.notification_autodrain.load()) parts.auto_drain_notifications = *drain;
    if (const auto config = app->models.config.load()) parts.flags = configured_flags(*config);
    return parts;
  };
  return sources;
}

struct Piece {
  std::string name;
  std::string rendered;
  std::string raw_body;
};

}  // namespace

std::expected<std::string, templating::TemplateError> render_skill_body(const SkillDefinition& skill,
                                                                       const SkillTemplateParts& parts) {
  std::string body;
  if (skill.ostrawind) {
    const templating::TemplateContext context = templating::skill_template_context(
        parts.kind, parts.name, parts.project_path, parts.skills,
        parts.project_vars ? parts.project_vars : templating::empty_project_vars(), parts.auto_drain_notifications,
        parts.is_non_interactive, parts.flags, parts.tool_name_prefix);
    auto rendered = OW_TRY(templating::render_template(skill.raw_body_template, context));
    body = std::move(rendered);
  } else {
    body = skill.raw_body_template;
  }
  if (const auto* file = std::get_if<services::DefinitionOrigin::Filesystem>(&skill.origin.v)) {
    return "Skill metadata:\n- Skill file: " + file->origin.definition_file.string() +
           "\n- Skill directory: " + file->origin.directory.string() + "\n\n" + body;
  }
  if (const auto* plugin = std::get_if<services::DefinitionOrigin::Plugin>(&skill.origin.v)) {
    return "Skill metadata:\n- Skill file: plugin+" + plugin->plugin_name + "://" + plugin->virtual_path +
           "\n- Package digest: " + plugin->package_digest + "\n\n" + body;
  }
  return body;
}

std::expected<std::vector<std::string>, UnresolvedShorthand> scan_chained_skill_references(
    std::string_view text, const std::vector<std::string>& registered) {
  const std::string converted = prompt::convert_skill_only_references(text, registered);
  std::vector<std::string> unresolved = prompt::scan_unresolved_skill_shorthand(converted);
  if (!unresolved.empty()) return std::unexpected(UnresolvedShorthand{std::move(unresolved.front())});
  return core::dedupe_preserve_order(core::scan_skill_refs(converted));
}

void replace_registry_entry(rt::Snapshot<services::SkillRegistry>& slot, const SkillDefinition& skill,
                            const std::function<void()>& before_store) {
  slot.update(EntryReplacement{&skill, &before_store});
}

rt::Task<SkillDefinition> SkillTool::heal_stale_skill(SkillDefinition skill,
                                                      rt::Snapshot<services::SkillRegistry>& registry) {
  if (!skill.local_origin || !skill.origin_stat) co_return skill;
  const std::filesystem::path path = skill.local_origin->definition_file;
  if (const auto now = services::SkillOriginStat::from_path(path);
      now && now->modified_nanos == skill.origin_stat->modified_nanos && now->len == skill.origin_stat->len)
    co_return skill;
  auto reread = rt::spawn_blocking([path, name = skill.name] { return skill_registry::load_external_skill_file(path, name); },
                                   "skill-origin-reread");
  auto joined = co_await reread.join();
  if (!joined) {
    OW_LOG_WARN(kTarget, "skill origin re-read task failed; serving the cached body (OW-1789 named policy)",
                {"skill", skill.name}, {"error", joined.error().message});
    co_return skill;
  }
  if (!*joined) {
    OW_LOG_WARN(kTarget, "skill origin re-read failed after a stat change; serving the cached body (OW-1789 named policy)",
                {"skill", skill.name}, {"error", joined->error().display()});
    co_return skill;
  }
  SkillDefinition fresh = std::move(**joined);
  OW_LOG_DEBUG(kTarget, "skill origin changed since load; refreshed the registry entry (OW-1789 staleness heal)",
               {"skill", fresh.name});
  replace_registry_entry(registry, fresh);
  co_return fresh;
}

SkillTool::SkillTool(std::weak_ptr<state::AppState> app)
    : app_(app), sources_(app_sources(app, std::nullopt)) {}

SkillTool::SkillTool(std::weak_ptr<state::AppState> app, std::shared_ptr<const services::SkillAccess> subagent_access,
                     std::string subagent_name)
    : app_(app),
      sources_(app_sources(app, subagent_name)),
      subagent_access_(subagent_access ? std::move(subagent_access) : services::deny_all_skill_access()),
      subagent_name_(std::move(subagent_name)) {}

SkillTool::SkillTool(std::shared_ptr<const SkillToolSources> sources,
                     std::shared_ptr<const services::SkillAccess> subagent_access)
    : sources_(std::move(sources)), subagent_access_(std::move(subagent_access)) {}

rt::Task<core::ToolDefinition> SkillTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})");
  co_return core::ToolDefinition{
      std::string(kSkillToolName),
      "Load a registered skill's body. Pass the skill name in `name`. The skill names available to you are listed in "
      "the orientation block of your system prompt. The response is wrapped in a <skill> envelope and you should "
      "treat its <content> as authoritative instructions for the current task.",
      schema, std::nullopt, core::builtin_tool_examples(kSkillToolName)};
}

rt::Task<ToolOutput> SkillTool::execute(boost::json::value input, const core::ToolContext& context) const {
  // The state owns the registry slot the sources point into: keep it alive for the call.
  const std::shared_ptr<state::AppState> app = app_.lock();
  std::optional<std::string> name = input_name(input);
  if (!name) co_return ToolOutput::error(std::string(kInputMessage));
  if (sources_->registry == nullptr) co_return ToolOutput::error(fmt::format("skill '{}' is not registered", *name));
  rt::Snapshot<services::SkillRegistry>& slot = *sources_->registry;

  std::optional<SkillDefinition> found = slot.load()->get(*name);
  if (!found) co_return ToolOutput::error(fmt::format("skill '{}' is not registered", *name));
  SkillDefinition skill = co_await heal_stale_skill(std::move(*found), slot);

  const bool in_subagent = subagent_access_ != nullptr;
  std::shared_ptr<const services::SkillAccess> access = subagent_access_;
  if (!access) access = sources_->facet_access ? sources_->facet_access() : nullptr;
  if (!access) access = services::deny_all_skill_access();
  if (!access->permits(skill.name)) {
    co_return ToolOutput::error(
        fmt::format("skill '{}' is not allowed in this {}", *name, in_subagent ? "subagent" : "facet"));
  }
  if (skill.disable_model_invocation) {
    co_return ToolOutput::error(fmt::format(
        "skill '{}' is not invocable by the model (ostrawind.disable_model_invocation: true); ask the operator to "
        "invoke it for you",
        *name));
  }

  const std::shared_ptr<const services::SkillRegistry> after_heal = slot.load();
  SkillTemplateParts parts = sources_->template_parts ? sources_->template_parts(context) : SkillTemplateParts{};
  parts.skills = templating::effective_skill_summaries(*after_heal, *access);

  auto rendered = render_skill_body(skill, parts);
  if (!rendered) co_return ToolOutput::error(fmt::format("skill '{}' failed to render: {}", *name, rendered.error().display()));

  const std::vector<std::string> registered = registered_names(*after_heal);
  std::vector<Piece> pieces;
  std::set<std::string, std::less<>> visited{*name};
  std::deque<std::pair<std::string, std::string>> queue;   // (referenced, referring)
  auto enqueue = [&](const std::string& text, const std::string& from) -> std::optional<ToolOutput> {
    auto references = scan_chained_skill_references(text, registered);
    if (!references) {
      return ToolOutput::error(
          fmt::format("skill '{}' is not registered (chained from skill '{}')", references.error().name, from));
    }
    for (std::string& referenced : *references) {
      if (visited.insert(referenced).second) queue.emplace_back(std::move(referenced), from);
    }
    return std::nullopt;
  };
  if (auto failed = enqueue(*rendered, *name)) co_return std::move(*failed);
  pieces.push_back(Piece{*name, std::move(*rendered), skill.raw_body_template});

  while (!queue.empty()) {
    auto [child, parent] = std::move(queue.front());
    queue.pop_front();
    std::optional<SkillDefinition> child_found = slot.load()->get(child);
    if (!child_found)
      co_return ToolOutput::error(fmt::format("skill '{}' is not registered (chained from skill '{}')", child, parent));
    SkillDefinition child_skill = co_await heal_stale_skill(std::move(*child_found), slot);
    if (!access->permits(child_skill.name)) {
      co_return ToolOutput::error(
          fmt::format("skill '{}' is not allowed in this context (chained from skill '{}')", child, parent));
    }
    if (child_skill.disable_model_invocation) {
      co_return ToolOutput::error(fmt::format(
          "skill '{}' is not invocable by the model (ostrawind.disable_model_invocation: true; chained from skill '{}')",
          child, parent));
    }
    auto child_rendered = render_skill_body(child_skill, parts);
    if (!child_rendered) {
      co_return ToolOutput::error(
          fmt::format("skill '{}' failed to render: {}", child, child_rendered.error().display()));
    }
    if (auto failed = enqueue(*child_rendered, child)) co_return std::move(*failed);
    pieces.push_back(Piece{child, std::move(*child_rendered), child_skill.raw_body_template});
  }

  std::string text;
  if (pieces.size() == 1) {
    text = prompt::render_skill_envelope(pieces.front().name, pieces.front().rendered);
  } else {
    text = "<skill-chain>\n";
    for (const Piece& piece : pieces) text += prompt::render_skill_envelope(piece.name, piece.rendered);
    text += "</skill-chain>\n";
    if (text.size() > kSkillChainLimit) {
      co_return ToolOutput::error(fmt::format("skill chain envelope is {} bytes, exceeding the {}-byte limit",
                                              text.size(), kSkillChainLimit));
    }
  }
  std::vector<core::StateDelta> deltas;
  for (const Piece& piece : pieces) {
    if (auto write = prompt::skill_scratch_write(piece.name, piece.raw_body)) deltas.push_back(std::move(*write));
  }
  co_return core::with_deltas(ToolOutput::success(std::move(text)), std::move(deltas));
}

}  // namespace ow::daemon::tools::skill
