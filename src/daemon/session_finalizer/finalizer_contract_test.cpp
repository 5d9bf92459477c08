// One contract per interface the completion finalizer calls, each run against every
// implementation in its table: the in-memory forms and the views over the landed job registry
// and sync authority.
#include <functional>

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "daemon/session_finalizer/registry_adapters.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::session_finalizer {
namespace {

// A job table the contract can fill: live sub-agents, other jobs, and the end of a job.
struct JobTable {
  std::string name;
  std::shared_ptr<JobRegistry> jobs;
  std::function<void(const std::string&)> add_live_subagent;
  std::function<void(const std::string&)> add_shell_job;   // empty: the form holds only sub-agents
  std::function<void(const std::string&)> end;
};

struct LandedRegistry {
  base::TempDir tmp;
  std::pair<EventSender, rt::mpsc::Receiver<core::DaemonEvent>> events = rt::mpsc::channel<core::DaemonEvent>(64);
  std::shared_ptr<jobs::JobRegistry> registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
      {events.first, nullptr, tmp.path(), core::SessionId::random(), std::chrono::seconds(660), std::nullopt, std::nullopt});

  void insert(const std::string& handle, core::KnownJobKind kind) {
    jobs::JobEntry e;
    e.kind = kind;
    e.tool_name = kind == core::KnownJobKind::Subagent ? "subagent" : "shell";
    e.status = core::JobStatus{core::JobStatus::Running{}};
    // Batch publication gives every sub-agent entry its queue.
    if (kind == core::KnownJobKind::Subagent) e.subagent_notification_queue = std::make_shared<jobs::SubagentNotificationQueue>();
    registry->insert_entry_for_testing(handle, std::move(e));
  }
};

std::vector<std::function<JobTable()>> job_tables() {
  return {
      [] {
        auto mem = std::make_shared<InMemoryJobRegistry>();
        return JobTable{"in-memory", mem, [mem](const std::string& h) { mem->add_subagent(h); }, {},
                        [mem](const std::string& h) { mem->remove(h); }};
      },
      [] {
        auto landed = std::make_shared<LandedRegistry>();
        auto view = std::make_shared<RegistryJobView>(landed->registry);
        return JobTable{
            "job registry", view, [landed](const std::string& h) { landed->insert(h, core::KnownJobKind::Subagent); },
            [landed](const std::string& h) { landed->insert(h, core::KnownJobKind::Shell); },
            [landed](const std::string& h) {
              ASSERT_TRUE(landed->registry->set_status_and_output(h, core::JobStatus{core::JobStatus::Completed{}},
                                                                  std::nullopt));
            }};
      },
  };
}

TEST(FinalizerContract, JobRegistry) {
  for (const auto& make : job_tables()) {
    JobTable t = make();
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(t.jobs->snapshots().empty());
    EXPECT_FALSE(t.jobs->subagent_notification_queue("agent-1")) << "unknown handle";

    t.add_live_subagent("agent-1");
    t.add_live_subagent("agent-2");
    auto queue = t.jobs->subagent_notification_queue("agent-1");
    ASSERT_TRUE(queue);
    queue->with([](auto& q) { q.push_back(core::Notification{}); });
    // Every caller reaches the same queue while the sub-agent lives; each sub-agent has its own.
    auto again = t.jobs->subagent_notification_queue("agent-1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get().size(), 1u);
    EXPECT_TRUE(t.jobs->subagent_notification_queue("agent-2")->get().empty());
    EXPECT_EQ(t.jobs->snapshots().size(), 2u);

    if (t.add_shell_job) {
      t.add_shell_job("shell-1");
      EXPECT_FALSE(t.jobs->subagent_notification_queue("shell-1")) << "only sub-agents have queues";
      EXPECT_EQ(t.jobs->snapshots().size(), 3u);
    }

    t.end("agent-1");
    EXPECT_FALSE(t.jobs->subagent_notification_queue("agent-1")) << "an ended sub-agent takes no notifications";
    EXPECT_TRUE(t.jobs->subagent_notification_queue("agent-2"));
  }
}

TEST(FinalizerContract, SyncAuthority) {
  struct Table {
    std::string name;
    std::shared_ptr<SyncAuthority> sync;
    std::function<void()> stop;
    std::string stopped_text;
  };
  auto mem = std::make_shared<InMemorySyncAuthority>();
  auto inert = std::make_shared<sync::InertSyncAuthority>();
  std::vector<Table> tables = {
      {"in-memory", mem, [mem] { mem->refuse("sync authority stopped"); }, "sync authority stopped"},
      {"sync authority", std::make_shared<AuthoritySyncView>(inert), [inert] { inert->stop(); },
       std::string(sync::kSyncAuthorityStopped)},
  };
  rt::Runtime runtime({.worker_threads = 1});
  for (auto& t : tables) {
    SCOPED_TRACE(t.name);
    core::SyncRecordKindV1 record;
    EXPECT_TRUE(runtime.block_on(t.sync->append(record)));
    t.stop();
    auto refused = runtime.block_on(t.sync->append(record));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), t.stopped_text);
  }
}

TEST(FinalizerContract, HookDispatcherSlot) {
  auto recording = std::make_shared<RecordingHookDispatcher>();
  std::vector<std::shared_ptr<HookDispatcher>> dispatchers = {recording};
  for (auto& d : dispatchers) {
    HookDispatcherSlot slot(d);
    ASSERT_EQ(slot.load(), d);
    SubagentStopInput input{"agent-1", "agent-1", "explore", core::SubagentResultKind::success, std::nullopt, "done"};
    slot.load()->dispatch_fire_and_forget({"/s", core::SessionId::random()}, input);
    slot.store(nullptr);
    EXPECT_FALSE(slot.load()) << "a reload may leave the session without hooks";
  }
  ASSERT_EQ(recording->fired().size(), 1u);
  EXPECT_EQ(recording->fired()[0].result_summary, "done");
}

}  // namespace
}  // namespace ow::daemon::session_finalizer
