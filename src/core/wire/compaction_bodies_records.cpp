// Field tables of the compaction and rewind bodies.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/compaction_bodies.hpp"
#include "core/wire/wire_codecs.hpp"

namespace ow::core {

OW_RL_DEFINE(CompactRequest,
  record<CompactRequest>("CompactRequest", deny_unknown_fields,
    doc("Optional request body for `POST /compact`."),
    field<&CompactRequest::guidance>("guidance")))

OW_RL_DEFINE(CompactAccepted,
  record<CompactAccepted>("CompactAccepted",
    doc("Body of the 202 Accepted response from `POST /compact`.\n\n"
        "The daemon mints a fresh `CompactionId` when the compaction pass is\n"
        "accepted and returns it at once; the pass itself proceeds asynchronously\n"
        "and its lifecycle events stream through `/events`."),
    field<&CompactAccepted::compaction_id>("compaction_id"),
    field<&CompactAccepted::resulting_cursor>("resulting_cursor",
      doc("Sync cursor at accept time. The compaction publishes its own lifecycle\n"
          "records asynchronously. Absent when the sync authority was unavailable.")),
    field<&CompactAccepted::target_revision>("target_revision",
      doc("Revision a conflict-checked follow-up request must compare against."))))

OW_RL_DEFINE(CompactionMethod,
  open_enum<CompactionMethodKnown>("CompactionMethod", doc("The strategy used for context compaction."),
    value(CompactionMethodKnown::native, "native"),
    value(CompactionMethodKnown::text, "text")))

OW_RL_DEFINE(RewindReAskQuestion,
  record<RewindReAskQuestion>("RewindReAskQuestion",
    doc("Identity of a question to re-ask after a rewind completes.\n\n"
        "Carries only the tool-call identity: the daemon takes the question payload\n"
        "from the history it is about to discard, so the caller never resends it."),
    field<&RewindReAskQuestion::call_id>("call_id",
      doc("The `call_id` of the `ask_user_question` tool call to re-emit."))))

OW_RL_DEFINE(RewindRequest,
  record<RewindRequest>("RewindRequest",
    doc("Body of `POST /rewind` requests."),
    field<&RewindRequest::to_message_index>("to_message_index", with(optional_usize)),
    field<&RewindRequest::to_prompt_id>("to_prompt_id"),
    field<&RewindRequest::reask_question>("reask_question",
      doc("When set, the daemon re-asks this question after the rewind commits: it\n"
          "validates the intent against the history being discarded, queues a re-ask\n"
          "directive as pending turn input, and the question re-opens without a new\n"
          "user prompt. Requires the `conversation` domain.")),
    field<&RewindRequest::domains>("domains")))

OW_RL_DEFINE(RewindAccepted,
  record<RewindAccepted>("RewindAccepted",
    doc("Body of the 202 Accepted response from `POST /rewind`."),
    field<&RewindAccepted::rewound_to>("rewound_to", with(rl::usize_ops)),
    field<&RewindAccepted::domains_applied>("domains_applied"),
    field<&RewindAccepted::resulting_cursor>("resulting_cursor",
      doc("Sync cursor after the rewind record committed. Absent when the sync\nauthority was unavailable.")),
    field<&RewindAccepted::target_revision>("target_revision",
      doc("Revision a conflict-checked follow-up request must compare against."))))

}  // namespace ow::core
