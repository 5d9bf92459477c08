// Field tables of the fleet records. Members are declared in wire order: writers emit them so,
// and the JSON Schema lists them so. Defaulted members are always written and carry their
// default in the JSON Schema; optional ones are left out when absent.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "fenrock/wire/fleet.hpp"

namespace ow::fenrock::wire {

OW_RL_DEFINE(FleetFreshnessV1,
             string_enum<FleetFreshnessV1>("FleetFreshnessV1", value(FleetFreshnessV1::fresh, "fresh"),
                                           value(FleetFreshnessV1::stale, "stale"),
                                           value(FleetFreshnessV1::unknown, "unknown")))

OW_RL_DEFINE(FleetAvailabilityV1,
             record<FleetAvailabilityV1>("FleetAvailabilityV1",
                                         field<&FleetAvailabilityV1::read>("read", default_on_read),
                                         field<&FleetAvailabilityV1::history>("history", default_on_read),
                                         field<&FleetAvailabilityV1::resume>("resume", default_on_read),
                                         field<&FleetAvailabilityV1::stop>("stop", default_on_read),
                                         field<&FleetAvailabilityV1::reap>("reap", default_on_read)))

OW_RL_DEFINE(FleetProjectV1,
             record<FleetProjectV1>("FleetProjectV1", field<&FleetProjectV1::id>("id"),
                                    field<&FleetProjectV1::path>("path"),
                                    field<&FleetProjectV1::configuration_name>("configuration_name"),
                                    field<&FleetProjectV1::project_kind>("project_kind"),
                                    field<&FleetProjectV1::launch_modes>("launch_modes", default_on_read),
                                    field<&FleetProjectV1::branch_required>("branch_required")))

OW_RL_DEFINE(FleetSessionV1,
             record<FleetSessionV1>(
                 "FleetSessionV1", field<&FleetSessionV1::id>("id"), field<&FleetSessionV1::project_id>("project_id"),
                 field<&FleetSessionV1::lifecycle_state>("lifecycle_state"),
                 field<&FleetSessionV1::launch_mode>("launch_mode"), field<&FleetSessionV1::branch_name>("branch_name"),
                 field<&FleetSessionV1::daemon_epoch>("daemon_epoch"),
                 field<&FleetSessionV1::availability>("availability", default_on_read),
                 field<&FleetSessionV1::title>("title"), field<&FleetSessionV1::title_provenance>("title_provenance"),
                 field<&FleetSessionV1::busy>("busy"), field<&FleetSessionV1::attention>("attention"),
                 field<&FleetSessionV1::activity_revision>("activity_revision"),
                 field<&FleetSessionV1::activity_at>("activity_at"),
                 field<&FleetSessionV1::observed_at>("observed_at"),
                 field<&FleetSessionV1::freshness>("freshness", default_on_read),
                 field<&FleetSessionV1::state_identity>("state_identity"),
                 field<&FleetSessionV1::history_identity>("history_identity")))

OW_RL_DEFINE(FleetCatalogV1,
             record<FleetCatalogV1>(
                 "FleetCatalogV1", field<&FleetCatalogV1::version>("version"),
                 field<&FleetCatalogV1::fleet_epoch>("fleet_epoch"), field<&FleetCatalogV1::cursor>("cursor"),
                 field<&FleetCatalogV1::generated_at>("generated_at"), field<&FleetCatalogV1::name>("name"),
                 field<&FleetCatalogV1::version_name>("version_name"),
                 field<&FleetCatalogV1::features>("features", default_on_read),
                 field<&FleetCatalogV1::projects>("projects", default_on_read),
                 field<&FleetCatalogV1::sessions>("sessions", default_on_read)))

OW_RL_DEFINE(FleetCatalogPageV1,
             record<FleetCatalogPageV1>(
                 "FleetCatalogPageV1", field<&FleetCatalogPageV1::catalog>("catalog"),
                 field<&FleetCatalogPageV1::page>("page"), field<&FleetCatalogPageV1::page_count>("page_count"),
                 field<&FleetCatalogPageV1::total_projects>("total_projects"),
                 field<&FleetCatalogPageV1::total_sessions>("total_sessions"),
                 field<&FleetCatalogPageV1::expires_at>("expires_at"),
                 field<&FleetCatalogPageV1::snapshot_cursor>("snapshot_cursor"),
                 field<&FleetCatalogPageV1::snapshot_token>(
                     "snapshot_token", doc("Signed opaque token fencing the complete captured fleet snapshot.")),
                 field<&FleetCatalogPageV1::truncated>("truncated")))

OW_RL_DEFINE(FleetHistoryResponseV1,
             record<FleetHistoryResponseV1>("FleetHistoryResponseV1", field<&FleetHistoryResponseV1::page>("page"),
                                            field<&FleetHistoryResponseV1::source_identity>("source_identity"),
                                            field<&FleetHistoryResponseV1::page_number>("page_number"),
                                            field<&FleetHistoryResponseV1::page_count>("page_count")))

OW_RL_DEFINE(
    FleetEventV1,
    tagged_union<&FleetEventV1::v>(
        "FleetEventV1",
        alt<0>("epoch_started", "EpochStarted", field<&FleetEventV1::EpochStarted::fleet_epoch>("fleet_epoch"),
               field<&FleetEventV1::EpochStarted::cursor>("cursor")),
        alt<1>("catalog_snapshot", "CatalogSnapshot", field<&FleetEventV1::CatalogSnapshot::catalog>("catalog")),
        alt<2>("project_upsert", "ProjectUpsert", field<&FleetEventV1::ProjectUpsert::project>("project")),
        alt<3>("project_removed", "ProjectRemoved", field<&FleetEventV1::ProjectRemoved::project_id>("project_id")),
        alt<4>("session_upsert", "SessionUpsert", field<&FleetEventV1::SessionUpsert::session>("session")),
        alt<5>("session_removed", "SessionRemoved", field<&FleetEventV1::SessionRemoved::session_id>("session_id")),
        alt<6>("summary_changed", "SummaryChanged", field<&FleetEventV1::SummaryChanged::session>("session")),
        alt<7>("heartbeat", "Heartbeat", field<&FleetEventV1::Heartbeat::at>("at")),
        alt<8>("reset_required", "ResetRequired", unit)))

OW_RL_DEFINE(FleetEventsV1,
             record<FleetEventsV1>("FleetEventsV1", field<&FleetEventsV1::fleet_epoch>("fleet_epoch"),
                                   field<&FleetEventsV1::cursor>("cursor"), field<&FleetEventsV1::events>("events"),
                                   field<&FleetEventsV1::heartbeat_interval_secs>("heartbeat_interval_secs")))

OW_RL_DEFINE(FleetErrorV1,
             tagged_union<&FleetErrorV1::v>(
                 "FleetErrorV1", tag("code"), alt<0>("snapshot_capacity_exceeded", "SnapshotCapacityExceeded", unit),
                 alt<1>("reset_required", "ResetRequired", unit),
                 alt<2>("fleet_capacity_exceeded", "FleetCapacityExceeded", unit),
                 alt<3>("snapshot_expired", "SnapshotExpired", unit), alt<4>("cursor_too_old", "CursorTooOld", unit),
                 alt<5>("epoch_mismatch", "EpochMismatch", unit), alt<6>("invalid_cursor", "InvalidCursor", unit),
                 alt<7>("history_requires_stopped", "HistoryRequiresStopped", unit),
                 alt<8>("history_not_finalized", "HistoryNotFinalized", unit),
                 alt<9>("history_corrupt", "HistoryCorrupt", unit),
                 alt<10>("history_unavailable", "HistoryUnavailable", unit),
                 alt<11>("history_source_changed", "HistorySourceChanged", unit),
                 alt<12>("attachment_range_invalid", "AttachmentRangeInvalid", unit),
                 alt<13>("invalid_checkpoint", "InvalidCheckpoint", unit),
                 alt<14>("invalid_query", "InvalidQuery", unit)))

}  // namespace ow::fenrock::wire
