#include "cli/sessions_table.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"

namespace ow::cli {
namespace {

using daemon::session_discovery::SessionSummary;

core::SessionId id_of(std::string_view text) { return *core::SessionId::parse(text); }

TEST(SessionsTable, PaddingAndTheTitleCutCountDisplayColumns) {
  const std::string ascii30 = "abcdefghijklmnopqrstuvwxyz0123";
  const struct {
    std::string text;
    std::size_t width;
    std::string padded;
    std::string fitted;
  } rows[] = {
      {"abc", 5, "abc  ", "abc"},
      {"exactly-twenty-four-cols", 24, "exactly-twenty-four-cols", "exactly-twenty-four-cols"},
      {ascii30, 24, ascii30, ascii30.substr(0, 23) + "…"},
      // Each of these takes two columns: four of them fill eight.
      {"日本語日", 10, "日本語日  ", "日本語日"},
      {"日本語日本", 9, "日本語日本", "日本語日…"},
      {"日本語日本語日本語日本語日本", 24, "日本語日本語日本語日本語日本", "日本語日本語日本語日本…"},
      {"", 3, "   ", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(pad_to_width(row.text, row.width), row.padded) << row.text;
    EXPECT_EQ(fit_to_width(row.text, row.width), row.fitted) << row.text;
  }
  EXPECT_EQ(replace_control_characters("a\nb\tc\x7f" "d\u0085e\u00a0f"), "a b c d e\u00a0f");
}

SessionListEntry live(std::string_view id, std::optional<std::string_view> parent,
                      AttachmentState state = AttachmentState::unattached) {
  SessionListEntry e;
  e.record.session_id = id_of(id);
  e.record.pid = 42;
  e.record.port = 8080;
  e.record.project_path = "/p";
  e.record.started_at = base::Timestamp{1'767'225'600, 500'000'000};
  if (parent) e.record.parent_session_id = core::SessionRef{core::SessionRef::Local{id_of(*parent)}};
  e.attachment_state = state;
  return e;
}

std::string id_column(std::string_view text) { return pad_to_width(text, 49) + " "; }

TEST(SessionsTable, ChildrenSitUnderTheirParentsAtEveryDepth) {
  const std::vector<SessionListEntry> entries = {
      live("0k3a9a-child", "0k3a9d-root"), live("0k3a9b-grandchild", "0k3a9a-child"),
      live("0k3a9c-orphan", "0k3a9z-gone"), live("0k3a9d-root", std::nullopt, AttachmentState::attached),
      live("0k3a9e-orphans_child", "0k3a9c-orphan", AttachmentState::unknown)};
  const std::string rest = "8080    42       2026-01-01T00:00:00Z     ";
  EXPECT_EQ(render_live_table(entries),
            id_column("SESSION_ID") + "PORT    PID      STARTED_AT               ATTACHMENT  PROJECT_PATH\n" +
                id_column("[orphaned] 0k3a9c-orphan") + rest + "Unattached  /p\n" +
                id_column("  0k3a9e-orphans_child") + rest + "Unknown     /p\n" +
                id_column("0k3a9d-root") + rest + "Attached    /p\n" +
                id_column("  0k3a9a-child") + rest + "Unattached  /p\n" +
                id_column("    0k3a9b-grandchild") + rest + "Unattached  /p\n");
}

TEST(SessionsTable, ACycleOfParentsIsStillWritten) {
  const auto table = render_live_table({live("0k3a9a-one", "0k3a9b-two"), live("0k3a9b-two", "0k3a9a-one")});
  EXPECT_NE(table.find("[orphaned] 0k3a9a-one"), std::string::npos) << table;
  EXPECT_NE(table.find("  0k3a9b-two"), std::string::npos) << table;
}

TEST(SessionsTable, TheLiveEntryIsTheRecordFlattenedWithItsState) {
  const std::string json = rl::to_json(live("0k3a9a-one", std::nullopt));
  EXPECT_EQ(json.find(R"({"session_id":"0k3a9a-one","pid":42,)"), 0u) << json;
  EXPECT_NE(json.find(R"(,"attachment_state":"unattached"})"), std::string::npos) << json;
}

TEST(SessionsTable, EveryStoredSession) {
  SessionSummary full{.session_id = id_of("0k3a9a-full")};
  full.project_path = "/work/a\tb";
  full.effective_title = "line\nbreak";
  full.last_activity_at = base::Timestamp{1'767'225'600, 250};
  full.has_metadata = true;
  full.is_live = true;
  SessionSummary preview = full;
  preview.session_id = id_of("0k3a9b-preview");
  preview.effective_title.reset();
  preview.last_user_message_preview = "what the user asked last, at length";
  SessionSummary legacy{.session_id = id_of("0k3a9c-legacy")};
  EXPECT_EQ(render_all_table({full, preview, legacy}),
            id_column("SESSION_ID") + "STATUS     TITLE                    LAST_ACTIVITY            PROJECT_PATH\n" +
                id_column("0k3a9a-full") + "live       line break               2026-01-01T00:00:00Z     /work/a b\n" +
                id_column("0k3a9b-preview") + "live       what the user asked las… 2026-01-01T00:00:00Z     /work/a b\n" +
                id_column("[legacy] 0k3a9c-legacy") + "historical -                        1970-01-01T00:00:00Z     -\n");
}

}  // namespace
}  // namespace ow::cli
