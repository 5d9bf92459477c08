// Provider thread identifiers: golden values (hashes taken with the reference b3sum over the
// same texts), the epoch labels, and what leaves an identifier unchanged.
#include <gtest/gtest.h>

#include "daemon/agent_loop/history/history_test_support.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"

namespace ow::daemon::agent_loop::provider_history {
namespace {

using namespace testing;

const core::SessionId& session() {
  static const core::SessionId id = *core::SessionId::parse("0k3a9z-amber");
  return id;
}
const rl::Timestamp kClearedAt{1'700'000'000, 500'000'000};
const core::CompactionId kFence = *core::CompactionId::parse("0190b6f4-6c3a-7000-8000-000000000001");

TEST(ThreadIdentity, GoldenIdentifiers) {
  struct Row {
    std::string name;
    std::optional<std::string> handle;
    std::vector<Message> history;
    std::string epoch;
    std::string id;
  };
  const std::vector<Row> rows = {
      {"empty main session", std::nullopt, {}, "initial",
       "ow-thread-190c01a43fb7c7ffc42fd4e20977cf340461c9fca9aeefe00583f5855069e207"},
      {"sub-agent", "h1", {user("u")}, "initial",
       "ow-thread-08b184234292634a4cf0caf90bd6db24483c4e50a90aa74be3fd4752dbe80f1f"},
      {"context cleared", std::nullopt, {user("u"), context_cleared(kClearedAt), user("v")},
       "context_cleared:1:2023-11-14T22:13:20.500Z",
       "ow-thread-127997a674653e38dd63a435945efc157cc7234296f11fa3d9d911ce4dd2975a"},
      {"more after the last epoch entry", std::nullopt,
       {user("u"), context_cleared(kClearedAt), user("v"), assistant({text("w")}), results_for({"a"}), reminder("r")},
       "context_cleared:1:2023-11-14T22:13:20.500Z",
       "ow-thread-127997a674653e38dd63a435945efc157cc7234296f11fa3d9d911ce4dd2975a"},
      {"a fencepost after a clearing", std::nullopt, {context_cleared(kClearedAt), user("u"), fencepost(kFence)},
       "compaction:2:0190b6f4-6c3a-7000-8000-000000000001",
       "ow-thread-06edfbd5db9fd2298a8396f693753e3344558f7bb9e50b5ff28d99bc111d2c77"},
      {"a whole-second clearing after two boundaries", std::nullopt,
       {fencepost(), native_boundary(), context_cleared(rl::Timestamp{1'700'000'000, 0})},
       "context_cleared:3:2023-11-14T22:13:20Z",
       "ow-thread-8e64b63f51cc7be8da34db359e9ba7168a9b050672ada6d22ef30e6c264d666e"},
  };
  for (const auto& row : rows) {
    const ProviderThreadEpoch got = provider_thread_epoch(session(), row.handle, row.history);
    EXPECT_EQ(got.epoch, row.epoch) << row.name;
    EXPECT_EQ(got.thread_id, row.id) << row.name;
  }
}

TEST(ThreadIdentity, EpochEntriesChangeTheIdentifier) {
  std::vector<Message> history = {user("u"), assistant({text("a")})};
  const std::string before = provider_thread_epoch(session(), std::nullopt, history).thread_id;
  EXPECT_EQ(before, initial_provider_thread_id(session()));
  EXPECT_EQ(root_conversation_id_for_history(session(), history), before);

  history.push_back(context_cleared(kClearedAt));
  const std::string cleared = provider_thread_epoch(session(), std::nullopt, history).thread_id;
  EXPECT_NE(cleared, before);
  // The same entry once more is a later epoch: the count changes the label.
  history.push_back(context_cleared(kClearedAt));
  EXPECT_NE(provider_thread_epoch(session(), std::nullopt, history).thread_id, cleared);

  const core::CompactionId id = core::CompactionId::new_v7();
  EXPECT_EQ(provider_thread_epoch(session(), std::nullopt, std::vector<Message>{native_boundary(id)}).epoch,
            "native_compaction:1:" + id.to_string());
  EXPECT_EQ(provider_thread_epoch(session(), std::nullopt, std::vector<Message>{portable_transition(id)}).epoch,
            "portable_transition:1:" + id.to_string());
  // The agent is part of the thread.
  EXPECT_NE(provider_thread_epoch(session(), std::string("h1"), history).thread_id,
            provider_thread_epoch(session(), std::nullopt, history).thread_id);
}

}  // namespace
}  // namespace ow::daemon::agent_loop::provider_history
