// Field table of the sync summary.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/sync/sync_summary.hpp"

namespace ow::core {

OW_RL_DEFINE(
    SyncSummaryV1,
    record<SyncSummaryV1>(
        "SyncSummaryV1", doc("Compact authority-owned daemon summary for fleet observers."),
        field<&SyncSummaryV1::version>("version", doc("Response format version.")),
        field<&SyncSummaryV1::daemon_epoch>("daemon_epoch", doc("Daemon epoch; clients reset on change.")),
        field<&SyncSummaryV1::cursor>("cursor", doc("Current authority cursor.")),
        field<&SyncSummaryV1::title>("title", doc("Current session title, when known.")),
        field<&SyncSummaryV1::busy>("busy", doc("Whether a turn is currently active.")),
        field<&SyncSummaryV1::attention>("attention", doc("Whether an operator response is currently required.")),
        field<&SyncSummaryV1::activity_revision>("activity_revision",
                                                 doc("Latest authority revision that may represent activity.")),
        field<&SyncSummaryV1::activity_at>("activity_at",
                                           doc("Activity timestamp when retained by the authority projection.")),
        field<&SyncSummaryV1::history_checkpoint>("history_checkpoint",
                                                  doc("Immutable public-history checkpoint identity.")),
        field<&SyncSummaryV1::history_total_items>("history_total_items",
                                                   doc("Number of items captured by the history checkpoint."))))

}  // namespace ow::core
