// Field table of the local feedback log's line.
#include "base/record/define.hpp"
#include "cli/tui/link/feedback_local_log.hpp"

namespace ow::cli::tui::feedback::local_log {

OW_RL_DEFINE(FeedbackLogOutcome,
  string_enum<FeedbackLogOutcome>("FeedbackLogOutcome",
    value(FeedbackLogOutcome::submitted, "submitted"),
    value(FeedbackLogOutcome::delivery_unconfirmed, "delivery_unconfirmed"),
    value(FeedbackLogOutcome::not_sent, "not_sent")))

OW_RL_DEFINE(FeedbackLogRecord,
  record<FeedbackLogRecord>("FeedbackLogRecord",
    doc("One line of the interface's local feedback log."),
    field<&FeedbackLogRecord::schema_version>("schema_version"),
    field<&FeedbackLogRecord::submitted_at>("submitted_at"),
    field<&FeedbackLogRecord::outcome>("outcome"),
    field<&FeedbackLogRecord::event_id>("event_id", null_when_absent),
    field<&FeedbackLogRecord::session_id>("session_id", null_when_absent),
    field<&FeedbackLogRecord::text>("text"),
    field<&FeedbackLogRecord::attachments>("attachments"),
    field<&FeedbackLogRecord::correlation_id>("correlation_id")))

}  // namespace ow::cli::tui::feedback::local_log
