#include "core/ids/session_record.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"

namespace ow::core {
namespace {

SessionRecord minimal_record() {
  SessionRecord r;
  r.session_id = *SessionId::parse("0k3a9z-amber");
  r.pid = 4242;
  r.port = 50123;
  r.project_path = "/work/proj";
  r.started_at = base::Timestamp{1777766400, 120000000};
  return r;
}

std::string read_error(std::string_view text) {
  auto r = rl::try_from_json<SessionRecord>(text);
  return r ? "ok" : r.error().message;
}

TEST(SessionRecord, MinimalRecordFields) {
  EXPECT_EQ(rl::to_json(minimal_record()),
            R"({"session_id":"0k3a9z-amber","pid":4242,"process_start_token":null,"port":50123,)"
            R"("project_path":"/work/proj","parent_session_id":{"kind":"standalone"},)"
            R"("started_at":"2026-05-03T00:00:00.120Z","session_title":"ostrawind"})");
}

TEST(SessionRecord, FullRecordRoundTrips) {
  SessionRecord r = minimal_record();
  r.process_start_token = 18446744073709551615ull;
  r.parent_session_id.v = SessionRef::Local{*SessionId::parse("000001-acid-zoom")};
  r.model = "fast";
  r.non_interactive = true;
  r.fenrock_managed = true;
  r.session_title = "fix the build";
  r.credential_file_path = "/run/cred.json";
  const std::string text = rl::to_json_pretty(r);
  EXPECT_NE(text.find("\"parent_session_id\": {\n    \"kind\": \"local\",\n    \"session_id\": \"000001-acid-zoom\"\n  }"),
            std::string::npos)
      << text;
  auto back = rl::try_from_json<SessionRecord>(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, r);
}

TEST(SessionRecord, OlderRecordsReadWithDefaults) {
  auto r = rl::try_from_json<SessionRecord>(
      R"({"session_id":"0k3a9z-amber","pid":1,"port":2,"project_path":"/p",)"
      R"("parent_session_id":{"kind":"standalone"},"started_at":"2025-01-02T05:04:05+02:00","extra":[1]})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(r->process_start_token.has_value());
  EXPECT_FALSE(r->model.has_value());
  EXPECT_FALSE(r->non_interactive);
  EXPECT_FALSE(r->fenrock_managed);
  EXPECT_EQ(r->session_title, "ostrawind");
  EXPECT_FALSE(r->credential_file_path.has_value());
  EXPECT_EQ(base::format_rfc3339(r->started_at), "2025-01-02T03:04:05Z");
  EXPECT_NE(rl::to_json(*r).find(R"("started_at":"2025-01-02T03:04:05Z")"), std::string::npos);
}

// An exec run serves no port: its record leaves the member out, and reads back without one.
TEST(SessionRecord, NoPortIsLeftOut) {
  SessionRecord r = minimal_record();
  r.port = 0;
  const std::string text = rl::to_json(r);
  EXPECT_EQ(text.find("port"), std::string::npos) << text;
  auto back = rl::try_from_json<SessionRecord>(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, r);
}

TEST(SessionRecord, ReadErrors) {
  const std::string head = R"({"session_id":"0k3a9z-amber","pid":1,"project_path":"/p","started_at":"2026-05-03T00:00:00Z",)";
  struct Row {
    std::string text;
    const char* message;
  };
  const Row rows[] = {
      {head + R"("port":2})", "missing field `parent_session_id`"},
      {head + R"("port":70000,"parent_session_id":{"kind":"standalone"}})",
       "invalid value: integer `70000`, expected u16"},
      {head + R"("port":-1,"parent_session_id":{"kind":"standalone"}})", "invalid value: integer `-1`, expected u16"},
      {head + R"("port":2,"parent_session_id":{"kind":"remote"}})",
       "unknown variant `remote`, expected `standalone` or `local`"},
      {head + R"("port":2,"parent_session_id":{"session_id":"0k3a9z-amber"}})", "missing field `kind`"},
      {head + R"("port":2,"parent_session_id":{"kind":"local"}})", "missing field `session_id`"},
      {head + R"("port":2,"port":3,"parent_session_id":{"kind":"standalone"}})", "duplicate field `port`"},
      {R"({"session_id":"0k3a9z-","pid":1})", "session id word segment is empty"},
      {R"({"session_id":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& row : rows) EXPECT_EQ(read_error(row.text), row.message) << row.text;
}

TEST(SessionRef, TagMayComeLast) {
  auto r = rl::try_from_json<SessionRef>(R"({"session_id":"0k3a9z-amber","kind":"local","other":1})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(std::holds_alternative<SessionRef::Local>(r->v));
  EXPECT_EQ(std::get<SessionRef::Local>(r->v).session_id.as_str(), "0k3a9z-amber");
  auto s = rl::try_from_json<SessionRef>(R"({"session_id":"garbage","kind":"standalone"})");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_TRUE(std::holds_alternative<SessionRef::Standalone>(s->v));
}

}  // namespace
}  // namespace ow::core
