#include <gtest/gtest.h>

#include "daemon/history/legacy_load.hpp"
#include "daemon/history/testing.hpp"

namespace ow::daemon::history::legacy_load_test {
namespace {

using namespace testing;

const core::CompactionId kCompaction = *core::CompactionId::parse("0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6c");

std::string native_line(bool valid = true) {
  return rl::to_json(core::Message{core::Message::NativeMeasurementMarkerV1{
      core::NativeMeasurementMarkerV1{kCompaction, std::string(valid ? 64 : 10, 'a')}}});
}
std::string msg(const char* text) { return rl::to_json(user_message(text)); }

TEST(LegacyLoad, TornTailIsCutOnlyWithRepairs) {
  for (bool repair : {false, true}) {
    TempDir dir;
    const std::string content = msg("a") + "\n" + msg("b").substr(0, 10);
    spit(dir / "log.jsonl", content);
    auto r = load_history_with_provenance(dir / "log.jsonl", repair);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->torn_tail);
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(slurp(dir / "log.jsonl"), repair ? msg("a") + "\n" : content);
  }
}

TEST(LegacyLoad, KeepsProvenanceOfEveryValue) {
  TempDir dir;
  const std::string first = msg("a");
  const std::string second = " " + msg("b");
  core::CredentialInventory inventory;
  core::LegacyAttachmentMinter minter;
  const std::string record = *session_history::to_line(session_history::capture(
      0, test_capture().lineage, {1700000000, 0}, test_capture().attribution(), inventory, minter, user_message("r")));
  spit(dir / "log.jsonl", msg("z") + "\n" + first + second + "\n{}\n" + record + "\n");
  auto r = load_history_with_provenance(dir / "log.jsonl", false);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->entries.size(), 5u);
  const auto& e1 = r->entries[1];
  const auto& e2 = r->entries[2];
  EXPECT_EQ(e1.raw, first);
  EXPECT_EQ(e2.raw, second);
  EXPECT_EQ(e1.ordinal + 1, e2.ordinal);
  EXPECT_EQ(e1.line, 2u);
  EXPECT_EQ(e2.line, 2u);
  EXPECT_EQ(e2.byte_offset, e1.byte_offset + e1.raw.size());
  EXPECT_EQ(e1.byte_offset, msg("z").size() + 1);
  EXPECT_EQ(e1.kind, "user");
  EXPECT_FALSE(r->entries[3].message) << "an empty object is kept without a message";
  EXPECT_EQ(r->entries[4].message, user_message("r")) << "a record inside a legacy log";
  EXPECT_EQ(r->entries[4].kind, "user");
  EXPECT_EQ(std::move(*r).into_messages(),
            (std::vector{user_message("z"), user_message("a"), user_message("b"), user_message("r")}));
}

TEST(LegacyLoad, DamageIsToleratedUnlessNativeValuesAreInvolved) {
  struct Case {
    std::string what;
    std::string content;
    std::string error;          // empty: loads
    std::size_t messages = 0;
  };
  const std::string text = "native history corruption at ordinal ";
  const std::vector<Case> cases = {
      {"garbage without native values", msg("a") + "\nnot json\n" + msg("b") + "\n", "", 2},
      {"value then garbage", msg("a") + " trailing junk\n", "", 1},
      {"garbage before a native value", msg("a") + "\nnot json\n" + native_line() + "\n",
       text + "1 (line 2): malformed complete value in native-bearing history at ordinal 1 (line 2): ordinal/source "
              "proof unavailable"},
      {"garbage after a native value", native_line() + "\nnot json\n",
       text + "1 (line 2): complete history value could not be parsed"},
      {"value then garbage after a native value", native_line() + "\n" + msg("a") + " junk\n",
       text + "2 (line 2): malformed complete value follows native history"},
      {"invalid native value", msg("a") + "\n" + native_line(false) + "\n",
       text + "1 (line 2): recognized native durable value failed validation"},
      {"invalid UTF-8 after a native value", native_line() + "\n\xff\n",
       text + "1 (line 2): complete history value is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    spit(dir / "log.jsonl", c.content);
    auto r = load_history_with_provenance(dir / "log.jsonl", false);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
      EXPECT_EQ(std::move(*r).into_messages().size(), c.messages) << c.what;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace ow::daemon::history::legacy_load_test
