// Field tables of the served-model, retry-wait and provider-attempt records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/provider_waits.hpp"

namespace ow::core {

OW_RL_DEFINE(ServedModelSnapshot,
  record<ServedModelSnapshot>("ServedModelSnapshot",
    doc("The model that answered a request when the selected model hands each request to one of\n"
        "several models, with the limits reported for that request."),
    field<&ServedModelSnapshot::model>("model", doc("Identifier of the model that answered.")),
    field<&ServedModelSnapshot::display_name>("display_name",
      doc("Display name reported for that model by the upstream service.")),
    field<&ServedModelSnapshot::route>("route", doc("Name of the selection route that chose the model.")),
    field<&ServedModelSnapshot::max_prompt_tokens>("max_prompt_tokens",
      doc("Prompt-token limit reported for the request.")),
    field<&ServedModelSnapshot::max_output_tokens>("max_output_tokens",
      doc("Output-token limit reported for the request."))))

OW_RL_DEFINE(ActiveBackoff,
  record<ActiveBackoff>("ActiveBackoff",
    doc("A provider retry wait in flight, so that a client attaching mid-wait can show the countdown."),
    field<&ActiveBackoff::prompt_id>("prompt_id", doc("The turn that is waiting.")),
    field<&ActiveBackoff::attempt>("attempt", doc("The retry attempt, counted from 1.")),
    field<&ActiveBackoff::max_retries>("max_retries", doc("Maximum retry attempts of the active retry policy.")),
    field<&ActiveBackoff::delay_ms>("delay_ms", doc("Total delay in milliseconds before the retry.")),
    field<&ActiveBackoff::remaining_ms>("remaining_ms",
      doc("Milliseconds left until the retry fires, 0 at or after the deadline.")),
    field<&ActiveBackoff::error_type>("error_type",
      doc("The daemon's retry discriminator, for example `rate_limited`; an open set.")),
    field<&ActiveBackoff::error_summary>("error_summary",
      doc("Short description of the error that caused the retry."))))

OW_RL_DEFINE(MainProviderWaitSnapshot,
  record<MainProviderWaitSnapshot>("MainProviderWaitSnapshot",
    doc("Live provider-attempt state of the main session, computed when the snapshot is taken."),
    field<&MainProviderWaitSnapshot::prompt_id>("prompt_id", doc("The turn the wait belongs to.")),
    field<&MainProviderWaitSnapshot::phase>("phase",
      doc("Provider-stream phase: `awaiting_first_response`, `streaming`, `tool_phase` or\n"
          "`retry_wait`; an open set.")),
    field<&MainProviderWaitSnapshot::provider_attempt>("provider_attempt", default_on_read,
      doc("Ordinal of the provider attempt within the current turn.")),
    field<&MainProviderWaitSnapshot::first_turn_started_at>("first_turn_started_at",
      doc("When the turn's first provider attempt started.")),
    field<&MainProviderWaitSnapshot::last_activity_at>("last_activity_at",
      doc("When provider activity was last observed.")),
    field<&MainProviderWaitSnapshot::retry_wait>("retry_wait",
      doc("The pending retry while the phase is `retry_wait`."))))

}  // namespace ow::core
