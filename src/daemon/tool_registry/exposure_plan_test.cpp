#include "daemon/tool_registry/exposure_plan.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::tool_registry {
namespace {

using Names = std::vector<std::string>;
using core::ToolLoading;
using Trace = core::ExposurePlanDiscontinuityTrace;

class DenySet final : public core::PermissionEvaluator {
 public:
  explicit DenySet(Names names) : names_(std::move(names)) {}
  bool name_is_denied(std::string_view name) const override { return std::ranges::find(names_, name) != names_.end(); }

 private:
  Names names_;
};

ToolDefinitionMap definitions_of(const Names& names) {
  ToolDefinitionMap out;
  for (const auto& n : names) out.emplace(n, core::ToolDefinition{n, "Does " + n + ". More.", rl::Json(), {}, {}});
  return out;
}

Names full_names(const core::ToolExposurePlan& p) {
  Names out;
  for (const auto& d : p.full_schema) out.push_back(d.name);
  return out;
}
Names revealed_names(const core::ToolExposurePlan& p) {
  Names out;
  for (const auto& d : p.revealed) out.push_back(d.name);
  return out;
}
Names catalog_names(const core::ToolExposurePlan& p) {
  Names out;
  for (const auto& e : p.deferred_catalog) out.push_back(e.name);
  return out;
}

struct PlanCase {
  std::string label;
  ToolLoading loading;
  Names registry;
  Names allowed;
  Names undeferred;
  Names denied;
  Names revealed;
  std::size_t deferred_models = 0;   // configured models with native_deferred loading
  Names full, revealed_out, catalog, hidden, unresolved;
};

TEST(ExposurePlan, Classification) {
  const std::vector<PlanCase> cases = {
      {"no_tools hides every allowed name",
       ToolLoading::NoTools,
       {"shell_exec", "file_read"},
       {"shell_exec", "file_read", "typo"},
       {"shell_exec"},
       {},
       {"file_read"},
       0,
       {},
       {},
       {},
       {"shell_exec", "file_read", "typo"},
       {"typo"}},
      {"eager defers nothing and hides a denied name",
       ToolLoading::Eager,
       {"shell_exec", "file_read", "mcp__s__a", "mcp__s__b"},
       {"shell_exec", "file_read", "mcp__s__a", "mcp__s__b"},
       {},
       {"shell_exec", "mcp__s__b"},
       {"file_read"},
       0,
       {"file_read", "mcp__s__a"},
       {},
       {},
       {"shell_exec", "mcp__s__b"},
       {}},
      {"deferred: an un-deferred MCP tool stays in the catalog unless revealed",
       ToolLoading::NativeDeferred,
       {"mcp__s__a", "mcp__s__b", "tool_search"},
       {"mcp__s__a", "mcp__s__b", "tool_search"},
       {"mcp__s__a", "mcp__s__b"},
       {},
       {"mcp__s__b"},
       1,
       {"tool_search"},
       {"mcp__s__b"},
       {"mcp__s__a"},
       {},
       {}},
      {"file_read stands in for the registered file_read_hashline",
       ToolLoading::Eager,
       {"file_read_hashline"},
       {"file_read", "file_read_hashline"},
       {},
       {},
       {},
       0,
       {"file_read_hashline"},
       {},
       {},
       {},
       {}},
      {"goal tools are never deferred; built-ins split by un-defer list and revealed set",
       ToolLoading::NativeDeferred,
       {"read_goal", "shell_exec", "grep", "glob", "tool_search"},
       {"read_goal", "shell_exec", "grep", "glob", "tool_search"},
       {"shell_exec"},
       {},
       {"glob"},
       1,
       {"read_goal", "shell_exec", "tool_search"},
       {"glob"},
       {"grep"},
       {},
       {}},
      {"edit-format names resolve while a read tool exists",
       ToolLoading::Eager,
       {"file_read"},
       {"file_read", "file_edit_hashline", "scratch_file_write", "missing"},
       {},
       {},
       {},
       0,
       {"file_read"},
       {},
       {},
       {},
       {"missing"}},
  };
  for (const PlanCase& c : cases) {
    const FacetToolSelection facet{c.allowed, c.undeferred};
    const DenySet denied(c.denied);
    const core::RevealedNames revealed(c.revealed.begin(), c.revealed.end());
    const ToolDefinitionMap definitions = definitions_of(c.registry);
    core::ToolExposureConfig config;
    config.model_tool_loadings.assign(c.deferred_models, ToolLoading::NativeDeferred);
    const core::ToolExposurePlan plan =
        build_exposure_plan({facet, c.loading, &denied, revealed, definitions, config, std::nullopt, {}, {}});
    EXPECT_EQ(full_names(plan), c.full) << c.label;
    EXPECT_EQ(revealed_names(plan), c.revealed_out) << c.label;
    EXPECT_EQ(catalog_names(plan), c.catalog) << c.label;
    EXPECT_EQ(plan.hidden, c.hidden) << c.label;
    EXPECT_EQ(plan.unresolved_names, c.unresolved) << c.label;
    EXPECT_EQ(plan.provider_capability_mode, c.loading) << c.label;
  }
}

TEST(ExposurePlan, ExtraListsAppendWithoutDuplicates) {
  const Names extra_allowed = {"b", "c", "a"};
  const Names extra_undeferred = {"c"};
  const EffectiveToolLists lists = effective_tool_lists({{"a", "b"}, {"c"}}, extra_allowed, extra_undeferred);
  EXPECT_EQ(lists.allowed, (Names{"a", "b", "c"}));
  EXPECT_EQ(lists.undeferred, (Names{"c"}));
}

struct ReachCase {
  std::string label;
  Names registry;
  Names allowed;
  Names denied;
  std::size_t deferred_models;
  std::optional<CatalogReachabilityViolation> expected;
};

TEST(CatalogReachability, KindsInTestOrder) {
  using K = CatalogReachabilityViolation::Kind;
  const std::vector<ReachCase> cases = {
      {"only goal tools deferred", {"read_goal", "propose_goal"}, {"read_goal", "propose_goal"}, {}, 1, std::nullopt},
      {"denied wins over not allowed", {"grep", "tool_search"}, {"grep"}, {"tool_search"}, 1,
       CatalogReachabilityViolation{1, K::denied}},
      {"not allowed", {"grep", "glob", "tool_search"}, {"grep", "glob"}, {}, 1,
       CatalogReachabilityViolation{2, K::excluded_by_tool_list}},
      {"allowed but not registered", {"grep", "mcp__s__a"}, {"grep", "mcp__s__a", "tool_search"}, {}, 1,
       CatalogReachabilityViolation{2, K::missing}},
      // tool_search is always present only when a configured model defers; here it sits in the
      // catalog itself and counts.
      {"registered and allowed but not exposed", {"grep", "tool_search"}, {"grep", "tool_search"}, {}, 0,
       CatalogReachabilityViolation{2, K::unexposed}},
      {"reachable", {"grep", "tool_search"}, {"grep", "tool_search"}, {}, 1, std::nullopt},
  };
  for (const ReachCase& c : cases) {
    const DenySet denied(c.denied);
    core::ToolExposureConfig config;
    config.model_tool_loadings.assign(c.deferred_models, ToolLoading::NativeDeferred);
    const auto violation = catalog_reachable_violation(c.allowed, {}, ToolLoading::NativeDeferred, config, {}, &denied,
                                                       definitions_of(c.registry));
    EXPECT_EQ(violation, c.expected) << c.label;
  }
  EXPECT_FALSE(catalog_reachable_violation(Names{"grep"}, {}, ToolLoading::Eager, {}, {}, nullptr,
                                           definitions_of({"grep"})));
}

TEST(CatalogReachability, ErrorMessage) {
  const CatalogReachabilityViolation v{3, CatalogReachabilityViolation::Kind::denied};
  EXPECT_EQ(v.error_message("facet `review`"),
            "deferred tool catalog is unreachable: facet `review` has 3 deferred catalog tool(s) but no usable "
            "`tool_search` (a permission rule denies the `tool_search` tool name). Remedy: remove the ToolName DENY "
            "rule for `tool_search`, or switch the governing model to eager tool loading.");
}

TEST(ExposureReminder, Templates) {
  struct Case {
    Trace trace;
    ToolLoading mode;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{Trace::ModelChanged{"a", "b", "plan", "execute"}}, ToolLoading::NativeDeferred,
       "Active model changed from `a` to `b`. Active facet changed from `plan` to `execute`. Tool exposure "
       "recomputed. Tools use native deferred loading."},
      {{Trace::ModelChanged{"a", "b", "plan", std::nullopt}}, ToolLoading::Eager,
       "Active model changed from `a` to `b`. Tool exposure recomputed. Tools are loaded eagerly."},
      {{Trace::ModelChanged{"a", "b", {}, {}}}, ToolLoading::NoTools,
       "Active model changed from `a` to `b`. Tool exposure recomputed. No tools are exposed."},
      {{Trace::FacetChanged{"plan", "execute"}}, ToolLoading::Eager,
       "Active facet changed from `plan` to `execute`. Tool exposure recomputed."},
      {{Trace::ReloadAffectedToolLoading{}}, ToolLoading::Eager, "Configuration reloaded; tool-loading policy changed."},
      {{Trace::CompactionReset{}}, ToolLoading::NativeDeferred,
       "Conversation was compacted. Previously revealed deferred tools must be re-discovered via `ow_tool_search`."},
      {{Trace::EagerFallbackActivated{}}, ToolLoading::Eager,
       "Active provider does not support native deferred loading. All facet-allowed tools are exposed eagerly; "
       "revealed-tool state is unchanged."},
      {{Trace::SessionEditFormatRelocked{"hashline", "say \"hi\""}}, ToolLoading::Eager,
       "Tool-edit format changed from \"hashline\" to \"say \\\"hi\\\"\" after compaction. Tool exposure recomputed."},
      {{Trace::ActiveModelRemoved{"old", "new"}}, ToolLoading::Eager,
       "Configuration reloaded; active model `old` was removed and `new` is now active. Tool exposure recomputed."},
  };
  for (const Case& c : cases) EXPECT_EQ(reminder_text(c.trace, c.mode, "ow_"), c.text);
}

TEST(ExposureReminder, CountsAndAbsentTrace) {
  core::ToolExposurePlan plan;
  EXPECT_FALSE(build_reminder(plan, "", base::Timestamp{}));
  plan.discontinuity_trace = Trace{Trace::FacetChanged{"a", "b"}};
  plan.provider_capability_mode = ToolLoading::NativeDeferred;
  plan.full_schema.resize(2);
  plan.revealed.resize(1);
  plan.deferred_catalog.resize(4);
  const auto reminder = build_reminder(plan, "", base::Timestamp{7, 0});
  ASSERT_TRUE(reminder);
  EXPECT_EQ(reminder->revealed_count, 1u);
  EXPECT_EQ(reminder->exposed_count, 3u);
  EXPECT_EQ(reminder->catalog_count, 4u);
  EXPECT_TRUE(std::holds_alternative<core::ToolExposureReason::FacetChanged>(reminder->reason.v));
  const auto* message = std::get_if<core::Message::ToolExposureReminder>(&reminder->message.value);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->emitted_at, (base::Timestamp{7, 0}));
}

}  // namespace
}  // namespace ow::daemon::tool_registry
