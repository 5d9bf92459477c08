// Public cursors: their text, the checks of a presented cursor, and replay from the journal.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/sync/cursors.hpp"
#include "daemon/sync/record_log.hpp"

namespace ow::daemon::sync {
namespace {

using K = core::SyncRecordKindV1;

const base::Timestamp kNow{1'800'000'000, 0};

AuthorityState with_records(std::uint64_t count) {
  AuthorityState state(core::SessionId::random(), core::SyncEpochId::random(), kNow);
  for (std::uint64_t i = 0; i < count; ++i) {
    EXPECT_TRUE(append_record(state, core::SyncRecordPayload{K{K::TodosChanged{i}}}, kNow));
  }
  return state;
}

std::vector<std::string> revisions_of(const std::vector<SharedSyncRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r->revision.as_str());
  return out;
}

std::string code_of(const auto& result) { return result ? "ok" : std::string(result.error().code()); }

TEST(PublicCursor, RevisionsAreBase36) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {35, "z"}, {36, "10"}, {UINT64_MAX, "3w5e11264sgsf"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(base36(value), text);
    EXPECT_EQ(parse_base36(text), value);
  }
  AuthorityState state = with_records(0);
  state.revision = UINT64_MAX;
  auto cursor = public_cursor(state, UINT64_MAX, kNow);
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_LE(cursor->as_str().size(), 64u);
  EXPECT_EQ(cursor->as_str().find(".3w5e11264sgsf."), 24u);
}

TEST(PublicCursor, MalformedCompactCursorsAreInvalid) {
  AuthorityState state = with_records(3);
  const std::string cursor = public_cursor(state, 2, kNow)->as_str();
  const std::string epoch = state.epoch.as_str();
  const std::string tail = cursor.substr(cursor.find('.', 2 + epoch.size() + 1));  // ".<expiry>.<sig>"
  const std::pair<const char*, std::string> cases[] = {
      {"upper-case digit", "s." + epoch + ".A" + tail},
      {"empty revision", "s." + epoch + "." + tail},
      {"five parts", cursor + ".x"},
      {"revision beyond 64 bits", "s." + epoch + ".3w5e11264sgsg" + tail},
      {"epoch not an identifier", "s.short.2" + tail},
      {"expiry not a number", "s." + epoch + ".2.soon." + cursor.substr(cursor.size() - 8)},
      {"neither form", "garbage"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(code_of(replay_records(state, text, kNow)), "invalid_cursor") << name;
  }
  EXPECT_EQ(code_of(replay_records(state, cursor, kNow)), "ok");
}

TEST(PublicCursor, AnyAlteredSignatureCharacterIsInvalid) {
  AuthorityState state = with_records(2);
  const std::string cursor = public_cursor(state, 1, kNow)->as_str();
  for (std::size_t i = cursor.size() - 8; i < cursor.size(); ++i) {
    std::string altered = cursor;
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    EXPECT_EQ(code_of(replay_records(state, altered, kNow)), "invalid_cursor") << i;
  }
}

TEST(PublicCursor, ACursorExpiresAfterTenMinutesEvenWithItsRecordsRetained) {
  AuthorityState state = with_records(1);
  const std::string cursor = public_cursor(state, 1, kNow)->as_str();
  ASSERT_TRUE(append_record(state, core::SyncRecordPayload{K{K::TodosChanged{9}}}, plus_seconds(kNow, 400)));
  auto before = replay_records(state, cursor, plus_seconds(kNow, 599));
  ASSERT_TRUE(before);
  EXPECT_EQ(revisions_of(*before), std::vector<std::string>{"2"});
  EXPECT_EQ(code_of(replay_records(state, cursor, plus_seconds(kNow, 600))), "checkpoint_expired");
}

TEST(PublicCursor, CursorsOfAnotherRunOrSessionAreRefused) {
  AuthorityState previous = with_records(2);
  AuthorityState current = with_records(2);
  const std::string compact = public_cursor(previous, 1, kNow)->as_str();
  EXPECT_EQ(code_of(replay_records(current, compact, kNow)), "epoch_mismatch");

  auto token_for = [](const AuthorityState& state, const core::SessionId& session) {
    core::ClientTokenClaimsV1 claims;
    claims.scope = core::KnownClientTokenScope::sync_cursor;
    claims.session_id = session;
    claims.epoch_id = state.epoch;
    claims.expires_at_unix = kNow.seconds + 600;
    boost::json::object payload;
    payload["revision"] = 1;
    claims.payload = rl::Json(payload);
    return state.token_key.mint(claims)->as_str();
  };
  EXPECT_EQ(code_of(replay_records(current, token_for(previous, previous.session_id), kNow)), "invalid_cursor");
  EXPECT_EQ(code_of(replay_records(current, token_for(current, core::SessionId::random()), kNow)),
            "cursor_wrong_session");
  auto full = replay_records(current, token_for(current, current.session_id), kNow);
  ASSERT_TRUE(full);
  EXPECT_EQ(revisions_of(*full), std::vector<std::string>{"2"});
}

TEST(PublicCursor, ReplayReturnsWhatTheJournalStillHolds) {
  AuthorityState state = with_records(10);
  auto everything = replay_records(state, std::nullopt, kNow);
  ASSERT_TRUE(everything);
  ASSERT_EQ(everything->size(), 10u) << "no cursor: every retained record";
  for (std::size_t i = 0; i < everything->size(); ++i) {
    EXPECT_EQ((*everything)[i], state.journal[i].record) << "the journal's own record, not a copy";
  }
  while (state.journal.front().record->revision.as_str() != "5") state.journal.pop_front();
  struct Case {
    std::optional<std::uint64_t> start;
    std::string want;  // the code, or the revisions joined
  };
  const Case cases[] = {
      {3, "cursor_too_old"},
      {4, "5,6,7,8,9,10"},
      {10, ""},
      // Without a cursor the client wants everything since revision 0, which is gone.
      {std::nullopt, "cursor_too_old"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> cursor;
    if (c.start) cursor = public_cursor(state, *c.start, kNow)->as_str();
    auto records = replay_records(state, cursor, kNow);
    std::string got;
    if (!records) {
      got = records.error().code();
    } else {
      for (const auto& r : revisions_of(*records)) got += (got.empty() ? "" : ",") + r;
    }
    EXPECT_EQ(got, c.want) << (c.start ? std::to_string(*c.start) : "no cursor");
  }

  state.journal.clear();
  EXPECT_EQ(code_of(replay_records(state, public_cursor(state, 9, kNow)->as_str(), kNow)), "cursor_too_old");
  auto at_head = replay_records(state, public_cursor(state, 10, kNow)->as_str(), kNow);
  ASSERT_TRUE(at_head);
  EXPECT_TRUE(at_head->empty());
  EXPECT_EQ(code_of(replay_records(state, public_cursor(state, 11, kNow)->as_str(), kNow)), "invalid_cursor")
      << "a revision the authority has not reached";
}

}  // namespace
}  // namespace ow::daemon::sync
