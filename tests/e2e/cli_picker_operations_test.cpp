// The picker's delete and stop operations on real session trees: the identity checks with fixed
// process facts, a delete that takes the history, the record and the public-history spool, and
// the refusals that leave everything in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/picker_operations.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/public_history/public_history_service.hpp"
#include "e2e_spawn.hpp"
#include "proc/start_token.hpp"

namespace ow::e2e {
namespace {

using session_history::testing::spit;
namespace picker = cli::picker;

class PickerOperations : public ::testing::Test {
 protected:
  core::SessionId stored_session() {
    daemon::credential::DaemonCredential credential;
    return tree_.prepare_session(credential);
  }
  void write_record(const core::SessionId& id, std::uint32_t pid, std::optional<std::uint64_t> token) {
    core::SessionRecord record;
    record.session_id = id;
    record.pid = pid;
    record.process_start_token = token;
    record.project_path = tree_.project();
    daemon::registry::write_atomic(tree_.sessions(), record).value();
  }
  fs::path spool_of(const core::SessionId& id) const {
    return *daemon::public_history::private_spool_root(tree_.sessions()) / id.as_str();
  }
  // A checkpoint page as a client's GET /history?checkpoint=fresh leaves it.
  void spool_page(const core::SessionId& id) const {
    fs::create_directories(spool_of(id) / "checkpoint");
    spit(spool_of(id) / "checkpoint" / "page-0.json", "{}");
  }

  SpawnTree tree_;
};

// Process 4242 runs with start token 7; 5 cannot be probed; every other pid is gone.
std::expected<std::uint64_t, proc::LivenessError> fake_token(pid_t pid) {
  if (pid == 4242) return 7;
  if (pid == 5) return std::unexpected(proc::LivenessError{proc::LivenessError::Kind::probe, pid, {}});
  return std::unexpected(proc::LivenessError{proc::LivenessError::Kind::not_found, pid, {}});
}

TEST_F(PickerOperations, DeletableOnlyWhenNoProcessMayOwnTheSession) {
  struct Row {
    std::string name;
    std::uint32_t pid;
    std::optional<std::uint64_t> token;
    std::string refusal;   // empty: deletable
  } rows[] = {
      {"daemon gone", 4243, 7, ""},
      {"still running", 4242, 7, "the session is still running (pid 4242); the session was preserved"},
      {"pid reused", 4242, 8, "the recorded process identity changed (pid 4242); the session was preserved"},
      {"no token recorded", 4242, std::nullopt,
       "the session may still be running (pid 4242); its identity cannot be verified, so it was preserved"},
      {"identity unobtainable", 5, 7, "the session process identity could not be verified ("},
  };
  for (const auto& row : rows) {
    const core::SessionId id = stored_session();
    write_record(id, row.pid, row.token);
    const auto refused = picker::verify_session_deletable(tree_.sessions(), id, fake_token);
    if (row.refusal.empty()) {
      EXPECT_EQ(refused, std::nullopt) << row.name;
    } else {
      ASSERT_TRUE(refused) << row.name;
      EXPECT_THAT(*refused, ::testing::StartsWith(row.refusal)) << row.name;
    }
  }
  // Without a record, and with one that cannot be parsed.
  const core::SessionId bare = stored_session();
  EXPECT_EQ(picker::verify_session_deletable(tree_.sessions(), bare, fake_token), std::nullopt);
  spit(daemon::registry::path_for(tree_.sessions(), bare), "{not json");
  EXPECT_THAT(picker::verify_session_deletable(tree_.sessions(), bare, fake_token).value_or(""),
              ::testing::StartsWith("could not verify the session record: "));
}

TEST_F(PickerOperations, DeleteTakesHistoryRecordAndSpool) {
  const core::SessionId id = stored_session();
  const fs::path dir = tree_.session_dir(id);
  write_record(id, 4243, 7);   // a daemon that has gone
  spool_page(id);
  ASSERT_TRUE(fs::exists(spool_of(id)));
  const auto deleted = picker::delete_session_from_picker(tree_.sessions(), id, fake_token);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->spool_error, std::nullopt);
  EXPECT_EQ(picker::delete_status_text(id, deleted), "Session " + id.as_str() + " deleted.");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(daemon::registry::path_for(tree_.sessions(), id)));
  EXPECT_FALSE(fs::exists(spool_of(id)));
  EXPECT_TRUE(picker::session_record_gone(tree_.sessions(), id));
}

TEST_F(PickerOperations, ARefusedDeleteRemovesNothing) {
  const core::SessionId live = stored_session();
  write_record(live, static_cast<std::uint32_t>(::getpid()), proc::process_start_token(::getpid()).value());
  spool_page(live);
  const auto refused = picker::delete_session_from_picker(tree_.sessions(), live);
  ASSERT_FALSE(refused);
  EXPECT_EQ(picker::delete_status_text(live, refused),
            "Session " + live.as_str() + " was not deleted: the session is still running (pid " +
                std::to_string(::getpid()) + "); the session was preserved");
  EXPECT_TRUE(fs::exists(tree_.session_dir(live)));
  EXPECT_TRUE(fs::exists(daemon::registry::path_for(tree_.sessions(), live)));
  EXPECT_TRUE(fs::exists(spool_of(live)));
  EXPECT_FALSE(picker::session_record_gone(tree_.sessions(), live));

  // Another owner holds the session's storage lock.
  const core::SessionId owned = stored_session();
  daemon::session_store::SessionStorage other(tree_.sessions());
  ASSERT_TRUE(other.acquire_ownership(owned));
  const auto held = picker::delete_session_from_picker(tree_.sessions(), owned);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "the session is owned by a live or resuming process; the session was preserved");
  EXPECT_TRUE(fs::exists(tree_.session_dir(owned)));
  other.release_ownership();
}

TEST_F(PickerOperations, StoppingASessionWithoutRecord) {
  const core::SessionId id = stored_session();
  EXPECT_EQ(picker::terminate_live_session_and_wait(tree_.sessions(), id).value(), picker::StopOutcome::no_record);
}

}  // namespace
}  // namespace ow::e2e
