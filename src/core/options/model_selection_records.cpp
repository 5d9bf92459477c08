// Field tables of the model selection, route and routing snapshot types.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/options/model_selection.hpp"
#include "core/options/routing_snapshot.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

const rl::TypeOps& ow_rl_ops(rl::tag_t<ModelGroupName>) {
  static const TextCodecOps ops({
      "ModelGroupName",
      [](const void* v) { return static_cast<const ModelGroupName*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto name = ModelGroupName::make(text);
        if (!name) return name.error().display();
        *static_cast<ModelGroupName*>(v) = std::move(*name);
        return std::nullopt;
      },
      [](rl::SchemaGen& g) -> boost::json::value {
        constexpr std::string_view kDescription = "A validated logical model-group identity.";
        if (!g.openapi()) return string_schema({}, {}, kDescription);
        return boost::json::object{{"type", "string"},
                                   {"description", kDescription},
                                   {"pattern", "^(?:[a-z][a-z0-9_-]*|ostrawind:[a-z][a-z0-9_-]*)$"}};
      },
  });
  return ops;
}

OW_RL_DEFINE(SelectionTargetV1,
  tagged_union<&SelectionTargetV1::v>("SelectionTargetV1", tag("kind"),
    doc("A logical model-selection target.  A group target is kept distinct from a\n"
        "concrete selector even when their textual names happen to match."),
    alt<0>("concrete", "Concrete", field<&SelectionTargetV1::Concrete::selector>("selector")),
    alt<1>("group", "Group", field<&SelectionTargetV1::Group::group>("group")),
    alt<2>("legacy_tier", "LegacyTier",
      doc("Compatibility target for `default_model:full|mini|nano` references."),
      field<&SelectionTargetV1::LegacyTier::tier>("tier"))))

OW_RL_DEFINE(RouteCandidateV1,
  record<RouteCandidateV1>("RouteCandidateV1",
    doc("One concrete position in a resolved ordered route.  The position is\n"
        "retained because duplicate selectors are intentionally distinct visits."),
    field<&RouteCandidateV1::selector>("selector"),
    field<&RouteCandidateV1::position>("position"),
    field<&RouteCandidateV1::occurrence_ordinal>("occurrence_ordinal", default_on_read,
      doc("One-based occurrence identity among candidates with the same selector.\n"
          "Duplicate selectors therefore remain distinct across reload and replay.")),
    field<&RouteCandidateV1::occurrence_count>("occurrence_count", default_on_read,
      doc("Number of occurrences of this selector in the captured launch list."))))

OW_RL_DEFINE(RoutePositionIdentityV1,
  record<RoutePositionIdentityV1>("RoutePositionIdentityV1",
    field<&RoutePositionIdentityV1::selector>("selector"),
    field<&RoutePositionIdentityV1::occurrence_ordinal>("occurrence_ordinal")))

OW_RL_DEFINE(ResolvedRouteV1,
  record<ResolvedRouteV1>("ResolvedRouteV1",
    doc("A validated ordered route and its current position."),
    field<&ResolvedRouteV1::target>("target"),
    field<&ResolvedRouteV1::candidates>("candidates", default_on_read),
    field<&ResolvedRouteV1::current_position>("current_position")))

OW_RL_DEFINE(RouteFailureOrigin,
  string_enum<RouteFailureOrigin>("RouteFailureOrigin",
    doc("Why a model attempt ended.  Only provider-originated failures are eligible\n"
        "to advance a logical route; local lifecycle failures must remain terminal."),
    value(RouteFailureOrigin::Provider, "provider"),
    value(RouteFailureOrigin::Daemon, "daemon"),
    value(RouteFailureOrigin::Compaction, "compaction"),
    value(RouteFailureOrigin::History, "history"),
    value(RouteFailureOrigin::Permission, "permission"),
    value(RouteFailureOrigin::Task, "task"),
    value(RouteFailureOrigin::Cancellation, "cancellation"),
    value(RouteFailureOrigin::Shutdown, "shutdown"),
    value(RouteFailureOrigin::NoProgress, "no_progress")))

OW_RL_DEFINE(RouteTransitionV1,
  record<RouteTransitionV1>("RouteTransitionV1",
    doc("Durable provenance for a route transition or terminal attempt."),
    field<&RouteTransitionV1::from_position>("from_position"),
    field<&RouteTransitionV1::to_position>("to_position"),
    field<&RouteTransitionV1::origin>("origin"),
    field<&RouteTransitionV1::reason>("reason")))

OW_RL_DEFINE(SelectionRoutingSnapshotV1,
  record<SelectionRoutingSnapshotV1>("SelectionRoutingSnapshotV1",
    doc("Complete durable routing state for one logical consumer and one failure\n"
        "episode.  `attempted_positions` stores occurrence positions, not selectors,\n"
        "so duplicate selectors remain independently visitable."),
    field<&SelectionRoutingSnapshotV1::route>("route"),
    field<&SelectionRoutingSnapshotV1::current_selector>("current_selector", default_on_read,
      doc("Full selector identity at the durable cursor. Kept separately from the\n"
          "numeric cursor so replay can detect stale/corrupt route records.")),
    field<&SelectionRoutingSnapshotV1::current_occurrence>("current_occurrence", default_on_read,
      doc("One-based occurrence ordinal for `current_selector`.")),
    field<&SelectionRoutingSnapshotV1::compatibility_overlays>("compatibility_overlays", default_on_read,
      doc("Legacy tier/effort overlays applied to a route without changing group\n"
          "identity. Empty for native group/direct selections.")),
    field<&SelectionRoutingSnapshotV1::transition_reason>("transition_reason",
      doc("Human-readable, bounded provenance for the last route transition.")),
    field<&SelectionRoutingSnapshotV1::attempted_positions>("attempted_positions", default_on_read),
    field<&SelectionRoutingSnapshotV1::episode_active>("episode_active", default_on_read),
    field<&SelectionRoutingSnapshotV1::episode_exhausted>("episode_exhausted", default_on_read,
      doc("The current failure episode exhausted every frozen occurrence. This is\n"
          "distinct from an inactive successful episode so a late duplicate\n"
          "terminal notification cannot silently reopen the finite itinerary.")),
    field<&SelectionRoutingSnapshotV1::episode_itinerary>("episode_itinerary", skip_if_empty,
      doc("Frozen occurrence positions for the active failure episode. This keeps\n"
          "reloads from adding new members before the episode completes.")),
    field<&SelectionRoutingSnapshotV1::episode_remaining_budget>("episode_remaining_budget", default_on_read,
      doc("Explicit finite budget remaining in the active episode. Reconciliation\n"
          "switches consume this budget just like provider failures do.")),
    field<&SelectionRoutingSnapshotV1::episode_reconciliation_consumptions>("episode_reconciliation_consumptions",
      default_on_read,
      doc("Number of episode positions consumed by reload reconciliation rather\n"
          "than by a provider failure.")),
    field<&SelectionRoutingSnapshotV1::generation>("generation", default_on_read),
    field<&SelectionRoutingSnapshotV1::transition>("transition")))

OW_RL_DEFINE(SubagentLaunchContextV1,
  record<SubagentLaunchContextV1>("SubagentLaunchContextV1",
    doc("Immutable launch metadata captured when a counted subagent is admitted."),
    field<&SubagentLaunchContextV1::ordinal>("ordinal", doc("One-based clone ordinal within the admission batch.")),
    field<&SubagentLaunchContextV1::count>("count", doc("Total clone count in the admission batch.")),
    field<&SubagentLaunchContextV1::initial_route>("initial_route",
      doc("The route state selected for this clone before provider execution.")),
    field<&SubagentLaunchContextV1::cwd>("cwd", doc("Absolute start directory captured for the child.")),
    field<&SubagentLaunchContextV1::rendered_task>("rendered_task",
      doc("Rendered task text reserved for the next template milestone.")),
    field<&SubagentLaunchContextV1::rendered_definition>("rendered_definition",
      doc("Rendered definition text reserved for the next template milestone."))))

}  // namespace ow::core
