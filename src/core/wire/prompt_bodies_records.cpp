// Field tables of the prompt submission bodies.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/prompt_bodies.hpp"

namespace ow::core {

OW_RL_DEFINE(PromptImagePart,
  record<PromptImagePart>("PromptImagePart",
    doc("An image attached to a prompt. The data is sent inline and must use a\nsupported image media type."),
    field<&PromptImagePart::media_type>("media_type"),
    field<&PromptImagePart::data>("data", openapi_schema(R"({"type":"string","format":"binary"})"))))

OW_RL_DEFINE(PromptRequest,
  record<PromptRequest>("PromptRequest",
    doc("Body of `POST /prompt` requests.\n\n"
        "Text goes in `content`, images in `images`, or both; a prompt with an image\n"
        "needs no further text. The daemon validates image types and size limits\n"
        "before it accepts the prompt. `max_tool_turns` is a per-request override of\n"
        "the agent-loop iteration cap: absent means the daemon configuration's value,\n"
        "falling back to the built-in default, and zero is treated as unset."),
    field<&PromptRequest::content>("content"),
    field<&PromptRequest::images>("images", skip_if_empty),
    field<&PromptRequest::max_tool_turns>("max_tool_turns"),
    field<&PromptRequest::operation_context>("operation_context",
      doc("Operation correlation for replay-safe retries. Legacy callers omit it and\n"
          "keep at-most-once admission of uncorrelated prompts; a caller that sends it\n"
          "must resend the same context and payload when it retries."))))

OW_RL_DEFINE(ResolvedPromptReference,
  record<ResolvedPromptReference>("ResolvedPromptReference",
    field<&ResolvedPromptReference::kind>("kind"),
    field<&ResolvedPromptReference::name>("name"),
    field<&ResolvedPromptReference::file_kind>("file_kind"),
    field<&ResolvedPromptReference::target>("target",
      doc("Typed model or model-group identity when the reference selects a model.\n"
          "Absent for legacy clients and for the other reference kinds."))))

OW_RL_DEFINE(PromptAccepted,
  record<PromptAccepted>("PromptAccepted",
    doc("Body of the 202 Accepted response from `POST /prompt`.\n\n"
        "The daemon answers at once with the freshly minted `PromptId` and the\n"
        "session it belongs to; model output streams asynchronously through `/events`."),
    field<&PromptAccepted::prompt_id>("prompt_id"),
    field<&PromptAccepted::session_id>("session_id"),
    field<&PromptAccepted::resolved_references>("resolved_references", skip_if_empty),
    field<&PromptAccepted::queued_item>("queued_item",
      doc("Present when the turn slot was held: the prompt was queued as pending input\n"
          "of the active turn instead of starting a new turn.")),
    field<&PromptAccepted::operation_result>("operation_result",
      doc("The correlated operation's outcome, present only when the request carried\n"
          "`operation_context`. A retried request receives this exact value again."))))

OW_RL_DEFINE(PreUserPromptDenied,
  record<PreUserPromptDenied>("PreUserPromptDenied",
    doc("Body of the 422 response from `POST /prompt` when a pre-user-prompt hook\ndenies the turn."),
    field<&PreUserPromptDenied::prompt_id>("prompt_id"),
    field<&PreUserPromptDenied::reason>("reason"),
    field<&PreUserPromptDenied::blocked_by_hook>("blocked_by_hook")))

OW_RL_DEFINE(EditFormatLockedResponse,
  record<EditFormatLockedResponse>("EditFormatLockedResponse",
    doc("Body of the `POST /model` 409 response when the session's edit-format lock\n"
        "rejects a runtime model swap."),
    field<&EditFormatLockedResponse::code>("code"),
    field<&EditFormatLockedResponse::session_format>("session_format"),
    field<&EditFormatLockedResponse::target_format>("target_format"),
    field<&EditFormatLockedResponse::resolution>("resolution")))

}  // namespace ow::core
