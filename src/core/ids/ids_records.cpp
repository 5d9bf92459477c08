// Field tables of the identifier and registry records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/ids/session_id.hpp"
#include "core/ids/session_record.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

const rl::TypeOps& ow_rl_ops(rl::tag_t<SessionId>) {
  static const TextCodecOps ops({
      "SessionId",
      [](const void* v) { return static_cast<const SessionId*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto parsed = SessionId::parse(text);
        if (!parsed) return parsed.error().display();
        *static_cast<SessionId*>(v) = *std::move(parsed);
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, kSessionIdPattern, {}); },
  });
  return ops;
}

std::string default_session_title() { return "ostrawind"; }

OW_RL_DEFINE(SessionRef,
             tagged_union<&SessionRef::v>("SessionRef", tag("kind"),
                                          alt<0>("standalone", "Standalone", unit),
                                          alt<1>("local", "Local", field<&SessionRef::Local::session_id>("session_id"))));

OW_RL_DEFINE(
    SessionRecord,
    record<SessionRecord>(
        "SessionRecord", field<&SessionRecord::session_id>("session_id"), field<&SessionRecord::pid>("pid"),
        field<&SessionRecord::process_start_token>("process_start_token", null_when_absent),
        // Port 0 is no port (an exec run serves nothing): left out, and a record without one reads as 0.
        field<&SessionRecord::port>("port", skip_if_equal<0>), field<&SessionRecord::project_path>("project_path"),
        field<&SessionRecord::parent_session_id>("parent_session_id"),
        field<&SessionRecord::started_at>("started_at"),
        field<&SessionRecord::model>("model",
                                     doc("The active model registry name at session start. `None` for\n"
                                         "pre-upgrade `record.json` files that predate this field. Some older\n"
                                         "records may contain provider wire IDs from before TASK-195.")),
        field<&SessionRecord::non_interactive>(
            "non_interactive", skip_if_false,
            doc("Exec-mode marker for sessions started without interactive operator\n"
                "affordances. Older registry records default to interactive mode.")),
        field<&SessionRecord::fenrock_managed>(
            "fenrock_managed", skip_if_false,
            doc("Whether this daemon was launched by an Fenrock service supervisor.\n"
                "Older registry records default to an ordinary local session.")),
        field<&SessionRecord::session_title>(
            "session_title", default_on_read,
            doc("Operator-visible session title. Cosmetic metadata only; older registry\n"
                "records default to `ostrawind`.")),
        field<&SessionRecord::credential_file_path>(
            "credential_file_path",
            doc("Path to the daemon credential file. `None` for legacy records that\n"
                "predate bearer auth (OW-235), and for non-daemonized launch paths\n"
                "(exec mode, doctor) that bypass `run_foreground`."))));

}  // namespace ow::core
