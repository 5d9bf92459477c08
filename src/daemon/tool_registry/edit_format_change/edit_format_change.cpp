#include "daemon/tool_registry/edit_format_change/edit_format_change.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "core/tool/tool_families.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tools/scratch/scratch_tools.hpp"

namespace ow::daemon::tool_registry {
namespace {

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::ranges::sort(names);
  const auto dup = std::ranges::unique(names);
  names.erase(dup.begin(), dup.end());
  return names;
}

void erase_name(std::vector<std::string>& names, std::string_view name) { std::erase(names, std::string(name)); }

std::vector<std::string> retained_list(const core::DurableSessionState& s) {
  return {s.retained_edit_formats.begin(), s.retained_edit_formats.end()};
}

bool is_tool_of(std::string_view tool, std::string_view format) {
  const auto names = core::edit_format_tool_names(format);
  return std::ranges::find(names, tool) != names.end();
}

// tool_search is rebuilt over the new set so that it never offers a removed edit tool.
void refresh_snapshot_tools(core::ToolMap& registry, const SearchRefresh& refresh) {
  if (!refresh || !registry.contains("tool_search")) return;
  core::MainSessionSearchSource source = *refresh;
  source.registry = registry;
  source.registry.erase("tool_search");
  registry.insert_or_assign("tool_search", std::make_shared<core::ToolSearchTool>(std::move(source)));
}

// The registry with the active facet's definition replaced: what a routed turn's swap publishes.
class OverlayFacetRegistry final : public services::FacetRegistry {
 public:
  OverlayFacetRegistry(std::shared_ptr<const services::FacetRegistry> base, services::FacetDefinition replaced)
      : base_(std::move(base)), replaced_(std::move(replaced)) {}
  std::optional<services::FacetDefinition> get(std::string_view name) const override {
    if (name == replaced_.name) return replaced_;
    return base_ ? base_->get(name) : std::nullopt;
  }

 private:
  std::shared_ptr<const services::FacetRegistry> base_;
  services::FacetDefinition replaced_;
};

// The file tools a format swap moves, by what they do: reading or editing (the permission
// families), or anything else (the scratch writer).
bool is_swapped_file_tool(std::string_view name) {
  for (const EditFormatTool& t : edit_format_tools())
    if (t.name == name) return true;
  return name == "file_read" || name.starts_with("scratch_");
}

bool same_role(std::string_view a, std::string_view b) {
  return core::permission_family_for_tool(a) == core::permission_family_for_tool(b) &&
         a.starts_with("scratch_") == b.starts_with("scratch_");
}

// `names` after the swap: a swapped tool the new set lacks leaves it, and a swapped tool the new
// set gained joins where a tool of the same role was offered before.
std::vector<std::string> follow_swap(const std::vector<std::string>& names, const core::ToolMap& before,
                                     const core::ToolMap& after, std::span<const std::string> denied) {
  std::vector<std::string> out;
  std::vector<std::string> offered;
  for (const std::string& name : names) {
    if (!is_swapped_file_tool(name)) {
      out.push_back(name);
      continue;
    }
    if (before.contains(name)) offered.push_back(name);
    if (after.contains(name)) out.push_back(name);
  }
  for (const auto& entry : after) {
    const std::string& name = entry.first;
    if (!is_swapped_file_tool(name) || before.contains(name)) continue;
    if (std::ranges::find(denied, name) != denied.end() || std::ranges::find(out, name) != out.end()) continue;
    if (std::ranges::any_of(offered, [&](const std::string& old) { return same_role(old, name); })) out.push_back(name);
  }
  return out;
}

}  // namespace

SubagentEditFormatSwap swap_subagent_edit_format(core::ToolMap tools, std::vector<std::string> facet_tools,
                                                 std::vector<std::string> undeferred,
                                                 std::span<const std::string> retained,
                                                 std::span<const std::string> denied,
                                                 const std::shared_ptr<protections::ScratchSpace>& scratch,
                                                 std::string_view current_format, std::string_view candidate_format) {
  const core::ToolMap before = tools;
  if (std::ranges::find(retained, current_format) == retained.end()) remove_edit_format_tools(tools, current_format);
  insert_edit_format_tools(tools, candidate_format);
  select_read_tool(tools, candidate_format, retained);
  const std::vector<std::string> scratch_before = tools::scratch::registered_scratch_tool_names(before);
  if (scratch && !scratch_before.empty()) {
    tools::scratch::reconcile_scratch_tools_for_format(tools, scratch, candidate_format, denied);
    // Only the kinds of scratch tool the sub-agent was given.
    for (const std::string& name : tools::scratch::registered_scratch_tool_names(tools))
      if (!std::ranges::any_of(scratch_before, [&](const std::string& old) { return same_role(old, name); }))
        tools.erase(name);
  }
  for (const std::string& name : denied)
    if (!before.contains(name)) tools.erase(name);
  std::vector<std::string> facet = follow_swap(facet_tools, before, tools, denied);
  std::vector<std::string> undefer = follow_swap(undeferred, before, tools, denied);
  // The candidate's tools the facet does not offer stay out of the set too, so that a call to
  // one cannot run. Scratch tools are offered by being in the set.
  std::erase_if(tools, [&](const auto& entry) {
    const std::string& name = entry.first;
    return is_swapped_file_tool(name) && !name.starts_with("scratch_") && !before.contains(name) &&
           std::ranges::find(facet, name) == facet.end();
  });
  return SubagentEditFormatSwap{std::move(tools), std::move(facet), std::move(undefer)};
}

bool edit_tools_used_in_history(std::span<const core::Message> history, std::string_view format) {
  for (const core::Message& message : history) {
    const auto* assistant = std::get_if<core::Message::Assistant>(&message.value);
    if (assistant == nullptr) continue;
    for (const core::ContentBlock& block : assistant->blocks) {
      const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
      if (use != nullptr && is_tool_of(use->name, format)) return true;
    }
  }
  return false;
}

std::optional<EditFormatChangePlan> compute_edit_format_change(std::span<const core::Message> history,
                                                               std::string_view old_format,
                                                               std::string_view new_format) {
  if (old_format == new_format) return std::nullopt;
  return EditFormatChangePlan{edit_tools_used_in_history(history, old_format), std::string(new_format),
                              std::string(old_format)};
}

std::vector<core::StateDelta> EditFormatChangePlan::deltas(std::span<const std::string> current_retained) const {
  std::vector<core::StateDelta> out;
  out.push_back(core::StateDelta{core::StateDelta::SessionEditFormatLocked{new_format, core::LockSource::model_switch}});
  const std::vector<std::string> current = sorted_unique({current_retained.begin(), current_retained.end()});
  std::vector<std::string> next = current;
  if (retain_old)
    next.push_back(old_format);
  else
    erase_name(next, old_format);
  erase_name(next, new_format);
  next = sorted_unique(std::move(next));
  if (retain_old || next != current) out.push_back(core::StateDelta{core::StateDelta::SessionEditFormatRetained{next}});
  return out;
}

std::expected<void, std::string> commit_edit_format_change(rt::Locked<core::DurableSessionState>& session,
                                                           rt::Snapshot<core::ToolMap>& registry,
                                                           const std::shared_ptr<protections::ScratchSpace>& scratch,
                                                           std::span<const std::string> disabled,
                                                           const SearchRefresh& refresh,
                                                           const EditFormatChangePlan& plan) {
  const std::shared_ptr<const core::ToolMap> current = registry.load();
  if (current->contains("tool_search") && !refresh) return std::unexpected(std::string(kSwapNeedsRefresh));

  session.with([&](core::DurableSessionState& s) {
    s.edit_format = plan.new_format;
    s.edit_format_source = core::LockSource::model_switch;
    if (plan.retain_old)
      s.retained_edit_formats.insert(plan.old_format);
    else
      s.retained_edit_formats.erase(plan.old_format);
    s.retained_edit_formats.erase(plan.new_format);
  });

  core::ToolMap next = *current;
  if (!plan.retain_old) remove_edit_format_tools(next, plan.old_format);
  insert_edit_format_tools(next, plan.new_format);
  const std::vector<std::string> retained =
      session.with([](const core::DurableSessionState& s) { return retained_list(s); });
  select_read_tool(next, plan.new_format, retained);
  if (scratch) tools::scratch::reconcile_scratch_tools_for_format(next, scratch, plan.new_format, disabled);
  refresh_snapshot_tools(next, refresh);
  registry.store(std::move(next));
  return {};
}

bool reconcile_routed_candidate_edit_format(const rt::Locked<core::DurableSessionState>& session,
                                            rt::Snapshot<core::ToolMap>& registry,
                                            const std::shared_ptr<protections::ScratchSpace>& scratch,
                                            std::span<const std::string> disabled, const SearchRefresh& refresh,
                                            std::string_view current_format, std::string_view candidate_format) {
  return reconcile_routed_candidate_edit_format(session, registry, scratch, disabled, refresh, nullptr, current_format,
                                                candidate_format);
}

bool reconcile_routed_candidate_edit_format(const rt::Locked<core::DurableSessionState>& session,
                                            rt::Snapshot<core::ToolMap>& registry,
                                            const std::shared_ptr<protections::ScratchSpace>& scratch,
                                            std::span<const std::string> disabled, const SearchRefresh& refresh,
                                            const RoutedSessionFacets* app, std::string_view current_format,
                                            std::string_view candidate_format) {
  if (current_format == candidate_format) return false;
  if (!refresh && app == nullptr) return true;
  const std::vector<std::string> retained =
      session.with([](const core::DurableSessionState& s) { return retained_list(s); });
  core::ToolMap next = *registry.load();
  if (std::ranges::find(retained, current_format) == retained.end()) remove_edit_format_tools(next, current_format);
  insert_edit_format_tools(next, candidate_format);
  select_read_tool(next, candidate_format, retained);
  if (scratch) tools::scratch::reconcile_scratch_tools_for_format(next, scratch, candidate_format, disabled);
  if (app != nullptr) {
    for (const std::string& name : app->withheld) next.erase(name);
    std::optional<services::FacetDefinition> facet;
    std::shared_ptr<const services::FacetRegistry> facets;
    if (app->facets != nullptr) {
      facets = app->facets->load();
      facet = facets->get(app->active_facet);
    }
    if (!facet) return true;
    for (std::string& name : core::automatic_scratch_tool_names(next, {}))
      if (std::ranges::find(facet->effective_tools, name) == facet->effective_tools.end())
        facet->effective_tools.push_back(std::move(name));
    app->facets->store(std::shared_ptr<const services::FacetRegistry>(
        std::make_shared<const OverlayFacetRegistry>(std::move(facets), std::move(*facet))));
  }
  refresh_snapshot_tools(next, refresh);
  registry.store(std::move(next));
  return false;
}

rt::Task<std::expected<std::optional<EditFormatChangePlan>, std::string>> edit_format_change(
    EditFormatChangeInputs inputs, std::vector<core::Message> history, std::string old_format, std::string new_format,
    PersistDeltas persist) {
  using Result = std::expected<std::optional<EditFormatChangePlan>, std::string>;
  std::optional<EditFormatChangePlan> plan = compute_edit_format_change(history, old_format, new_format);
  if (!plan) co_return Result(std::nullopt);
  // Refused before the write, so durable state never runs ahead of a registry that cannot follow.
  if (inputs.registry->load()->contains("tool_search") && !inputs.refresh)
    co_return std::unexpected(std::string(kSwapNeedsRefresh));
  const std::vector<std::string> retained =
      inputs.session->with([](const core::DurableSessionState& s) { return retained_list(s); });
  OW_CO_TRY(std::ignore, co_await persist(plan->deltas(retained)));
  OW_CO_TRY(std::ignore, commit_edit_format_change(*inputs.session, *inputs.registry, inputs.scratch, inputs.disabled,
                                             inputs.refresh, *plan));
  co_return Result(std::move(plan));
}

}  // namespace ow::daemon::tool_registry
