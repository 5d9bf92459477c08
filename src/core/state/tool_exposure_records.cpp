// Field tables of the tool exposure plan.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/tool_exposure.hpp"

namespace ow::core {

using Trace = ExposurePlanDiscontinuityTrace;

OW_RL_DEFINE(ToolCatalogEntry,
  record<ToolCatalogEntry>("ToolCatalogEntry",
    field<&ToolCatalogEntry::name>("name"),
    field<&ToolCatalogEntry::description>("description")))

OW_RL_DEFINE(ExposurePlanDiscontinuityTrace,
  tagged_union<&Trace::v>("ExposurePlanDiscontinuityTrace",
    alt<0>("model_changed", "ModelChanged",
      field<&Trace::ModelChanged::from>("from"),
      field<&Trace::ModelChanged::to>("to"),
      field<&Trace::ModelChanged::facet_from>("facet_from",
        doc("Present when a facet-pinned model switch changed the facet and\n"
            "model together. Absent for direct model switches and legacy logs.")),
      field<&Trace::ModelChanged::facet_to>("facet_to")),
    alt<1>("facet_changed", "FacetChanged",
      field<&Trace::FacetChanged::from>("from"),
      field<&Trace::FacetChanged::to>("to")),
    alt<2>("reload_affected_tool_loading", "ReloadAffectedToolLoading", unit),
    alt<3>("compaction_reset", "CompactionReset", unit),
    alt<4>("eager_fallback_activated", "EagerFallbackActivated", unit),
    alt<5>("session_edit_format_relocked", "SessionEditFormatRelocked",
      doc("Emitted after compaction clears the session's edit-format lock and the\n"
          "next turn re-locks to a different format than the pre-compaction lock."),
      field<&Trace::SessionEditFormatRelocked::from>("from"),
      field<&Trace::SessionEditFormatRelocked::to>("to")),
    alt<6>("active_model_removed", "ActiveModelRemoved",
      doc("Emitted by `POST /reload` when the previously-active model is no longer\n"
          "present in the reloaded config and the daemon falls back to a different\n"
          "model. `from` is the removed model's `provider_name`; `fell_back_to` is\n"
          "the name of the substituted model."),
      field<&Trace::ActiveModelRemoved::from>("from"),
      field<&Trace::ActiveModelRemoved::fell_back_to>("fell_back_to"))))

OW_RL_DEFINE(ToolExposurePlan,
  record<ToolExposurePlan>("ToolExposurePlan",
    doc("Provider-neutral plan describing which tools are exposed to the model\n"
        "for the current turn.\n\n"
        "Invariants:\n"
        "- `revealed` is disjoint from `full_schema`.\n"
        "- Under `ToolLoading::Eager`, `revealed` is always empty."),
    field<&ToolExposurePlan::full_schema>("full_schema"),
    field<&ToolExposurePlan::deferred_catalog>("deferred_catalog"),
    field<&ToolExposurePlan::revealed>("revealed"),
    field<&ToolExposurePlan::hidden>("hidden"),
    field<&ToolExposurePlan::provider_capability_mode>("provider_capability_mode"),
    field<&ToolExposurePlan::discontinuity_trace>("discontinuity_trace", null_when_absent),
    field<&ToolExposurePlan::unresolved_names>("unresolved_names", skip_if_empty,
      doc("Facet-declared tool names that are absent from the live tool\n"
          "registry for this plan. Diagnostic only: the names are never\n"
          "bucketed into the provider-visible sets. Older payloads omit the\n"
          "field entirely."))))

OW_RL_DEFINE(ToolRevealSource,
  tagged_union<&ToolRevealSource::v>("ToolRevealSource",
    alt<0>("tool_search", "ToolSearch", unit)))

}  // namespace ow::core
