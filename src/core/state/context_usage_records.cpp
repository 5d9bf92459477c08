// Field tables of the context usage and native context records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/context_usage.hpp"

namespace ow::core {

OW_RL_DEFINE(ContextUsageSnapshot,
  record<ContextUsageSnapshot>("ContextUsageSnapshot",
    doc("Stable completed-context gauge: the context footprint after the most recent completed\n"
        "turn or lifecycle operation, against the active model's context window."),
    field<&ContextUsageSnapshot::used_tokens>("used_tokens",
      doc("Tokens counted from the stable completed-context gauge. When provider usage telemetry is\n"
          "unavailable this is a history-based estimate of the current context footprint.")),
    field<&ContextUsageSnapshot::limit_tokens>("limit_tokens",
      doc("Total physical context window of the active model.")),
    field<&ContextUsageSnapshot::source>("source", default_on_read,
      doc("Whether the snapshot came from provider telemetry or local estimation.")),
    field<&ContextUsageSnapshot::effective_limit_tokens>("effective_limit_tokens",
      doc("Input-token budget available to the next request after the model's output reserve and\n"
          "safety margin. Absent when it cannot be derived; older daemons never write it.")),
    field<&ContextUsageSnapshot::fixed_overhead_tokens>("fixed_overhead_tokens"),
    field<&ContextUsageSnapshot::usage_includes_fixed_overhead>("usage_includes_fixed_overhead", default_on_read)))

using Occupancy = NativeOccupancyStateV1;

OW_RL_DEFINE(NativeOccupancyStateV1,
  tagged_union<&Occupancy::value>("NativeOccupancyStateV1",
    doc("Truthful occupancy of the active native compaction window, derived from durable measurement\n"
        "records. Never a number made up from encrypted content: an unmeasured window is reported as\n"
        "unmeasured, not as zero."),
    alt<0>("unmeasured", "Unmeasured", unit,
      doc("The active native window has never been measured by a provider continuation. The next\n"
          "ordinary continuation performs the one-shot measurement.")),
    alt<1>("needs_portable_conversion", "NeedsPortableConversion", unit,
      doc("A complete measurement marker exists without a valid matching observation. The window\n"
          "converts to portable text before another request.")),
    alt<2>("measured", "Measured",
      doc("Provider-measured occupancy bound to this boundary. The context gauge separately reflects\n"
          "ordinary inference occupancy."),
      field<&Occupancy::Measured::input_tokens>("input_tokens"),
      field<&Occupancy::Measured::suffix_baseline_tokens>("suffix_baseline_tokens",
        doc("The visible suffix baseline from the boundary forward, estimated with the daemon's\n"
            "tokenizer. Opaque items count as zero.")))))

OW_RL_DEFINE(NativeContextStateV1,
  record<NativeContextStateV1>("NativeContextStateV1",
    doc("Native compaction context state: present only when the retained session epoch ends with a\n"
        "native compaction boundary."),
    field<&NativeContextStateV1::boundary_id>("boundary_id", doc("Identity of the active native compaction boundary.")),
    field<&NativeContextStateV1::emitted_at>("emitted_at", doc("When the boundary was installed.")),
    field<&NativeContextStateV1::protocol>("protocol", doc("The provider protocol used by the boundary.")),
    field<&NativeContextStateV1::occupancy>("occupancy",
      doc("Occupancy state derived from durable measurement records.")),
    field<&NativeContextStateV1::compaction_usage>("compaction_usage",
      doc("Usage the provider reported for the compaction call itself, separate from the context\n"
          "gauge."))))

}  // namespace ow::core
