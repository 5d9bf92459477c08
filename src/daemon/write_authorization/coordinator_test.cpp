#include "daemon/write_authorization/coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "daemon/write_authorization/write_classifier.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::daemon::write_authorization {
namespace {

using core::PermissionMonitor;
using core::WritePathDecision;
using Outcome = std::expected<core::WriteAuthorizationOutcome, core::ToolError>;

const std::string kProject = "/tmp/ow-wa-project";

config::PermissionFileConfigV2 rules() {
  config::PermissionFileConfigV2 c;
  c.filesystem.deny.push_back(config::FilesystemRule::make(config::FilesystemCapability::write, kProject + "/secret/**"));
  c.filesystem.allow.push_back(config::FilesystemRule::make(config::FilesystemCapability::write, kProject + "/free/**"));
  return c;
}

// Answers from a script; records how often it was asked.
class ScriptedClassifier final : public WriteAuthorizationClassifier {
 public:
  explicit ScriptedClassifier(std::deque<std::optional<core::ClassifierOutcome>> script) : script_(std::move(script)) {}
  rt::Task<std::optional<WriteClassifierDecision>> consult(WriteClassifierRequest request) override {
    ++calls;
    last_paths = request.paths;
    std::optional<WriteClassifierDecision> out;
    if (!script_.empty()) {
      if (auto v = script_.front()) out = WriteClassifierDecision{"because", *v};
      script_.pop_front();
    }
    co_return out;
  }
  std::atomic<int> calls{0};
  std::vector<std::string> last_paths;

 private:
  std::deque<std::optional<core::ClassifierOutcome>> script_;
};

struct Fixture {
  rt::TestRuntime rt;
  PermissionSlots slots = PermissionSlots::initial();
  std::shared_ptr<PermissionStore> store;
  std::shared_ptr<MonitorSlot> monitor = std::make_shared<MonitorSlot>(PermissionMonitor{PermissionMonitor::Standard{}});
  std::shared_ptr<RevisionSender> revision;
  std::optional<rt::watch::Receiver<std::uint64_t>> revision_keep;
  interrogatives::InterrogativeRegistry registry;
  std::shared_ptr<history::MessageList> history = std::make_shared<history::MessageList>();
  std::shared_ptr<WriteAuthorizationCoordinator> co;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events;
  std::optional<dispatch::EventSender> event_tx;
  std::optional<rt::watch::Sender<std::uint64_t>> cancel_tx;
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel_rx;
  std::optional<rt::watch::Sender<bool>> shutdown_tx;
  std::optional<rt::watch::Receiver<bool>> shutdown_rx;

  explicit Fixture(std::shared_ptr<WriteAuthorizationClassifier> classifier = nullptr) {
    auto snapshot = permissions::PermissionStoreSnapshot::new_snapshot(rules());
    PermissionPublicationHandles(slots).publish(*snapshot->published_state());
    store = std::make_shared<PermissionStore>(std::move(*snapshot));
    auto [rtx, rrx] = rt::watch::channel<std::uint64_t>(0);
    revision = std::make_shared<RevisionSender>(std::move(rtx));
    revision_keep.emplace(std::move(rrx));
    auto [etx, erx] = rt::mpsc::channel<core::DaemonEvent>(16);
    event_tx.emplace(std::move(etx));
    events.emplace(std::move(erx));
    auto [ctx, crx] = rt::watch::channel<std::uint64_t>(0);
    cancel_tx.emplace(std::move(ctx));
    cancel_rx.emplace(std::move(crx));
    auto [stx, srx] = rt::watch::channel<bool>(false);
    shutdown_tx.emplace(std::move(stx));
    shutdown_rx.emplace(std::move(srx));
    co = std::make_shared<WriteAuthorizationCoordinator>(CoordinatorParts{
        kProject, std::nullopt, slots, store, monitor, registry, revision, history, std::move(classifier)});
  }

  std::shared_ptr<core::WriteAuthorizationSink> adapter(std::chrono::seconds budget = std::chrono::hours(1)) {
    return adapter_for_call(co, dispatch::ScopedEventSender(*event_tx, std::string("sub-7")),
                            TurnIdentity{std::string("sub-7"), core::PromptId::new_v7()}, rt.clock().now() + budget,
                            *cancel_rx, *shutdown_rx);
  }
  rt::JoinHandle<Outcome> start(std::vector<std::string> paths, std::chrono::seconds budget = std::chrono::hours(1)) {
    auto request = std::make_shared<const core::WriteAuthorizationRequest>(core::WriteAuthorizationRequest{"lsp rename", std::move(paths)});
    return rt.spawn(adapter(budget)->authorize_writes(request));
  }
  Outcome run(std::vector<std::string> paths) { return rt.block_on(start(std::move(paths)).join()).value(); }

  // The next interrogative event, skipping nothing else.
  core::DaemonEvent next_event() { return *rt.block_on(events->recv()); }
  void answer(const core::InterrogativeId& id, bool granted) {
    auto taken = interrogatives::take_validated_pending_interrogative(
        registry, id, {core::InterrogativeResponse::PermissionAnswer{granted, std::nullopt}}, std::nullopt);
    auto& responder = std::get<std::optional<interrogatives::Responder>>(taken);
    ASSERT_TRUE(responder.has_value());
    (void)responder->send({core::InterrogativeResponse::PermissionAnswer{granted, std::nullopt}});
  }
  std::size_t pending() const {
    return registry.pending->with([](const auto& m) { return m.size(); }) +
           registry.responders->with([](const auto& m) { return m.size(); });
  }
  std::size_t grants() const { return store->with([](const auto& s) { return s.overlay_grants().size(); }); }
};

WritePathDecision allowed(const std::string& path, std::optional<std::string> reason = std::nullopt) {
  return {path, std::move(reason), true};
}
WritePathDecision denied(const std::string& path, std::string reason) { return {path, std::move(reason), false}; }

const std::string kSecret = kProject + "/secret/a.txt";
const std::string kFree = kProject + "/free/b.txt";
const std::string kPlain = kProject + "/src/c.txt";

TEST(WriteAuthorization, EmptyRequestAnswersAtOnceEvenPastTheDeadline) {
  Fixture f;
  auto out = f.rt.block_on(f.start({}, std::chrono::seconds(-1)).join()).value();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->decisions.empty());
  auto late = f.rt.block_on(f.start({kPlain}, std::chrono::seconds(-1)).join()).value();
  EXPECT_EQ(late.error(), core::ToolError{core::ToolError::Timeout{}});
}

TEST(WriteAuthorization, BypassModesDecideWithoutAsking) {
  struct Row {
    PermissionMonitor mode;
    std::vector<WritePathDecision> expected;
  };
  const std::vector<Row> rows = {
      {{PermissionMonitor::Bypass{}}, {allowed(kSecret), allowed(kPlain)}},
      {{PermissionMonitor::BypassPlus{}}, {denied(kSecret, std::string(kDeniedByRule)), allowed(kPlain)}},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.monitor->store(row.mode);
    auto out = f.run({kSecret, kProject + "/src/../src/c.txt"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->decisions, row.expected);
    EXPECT_EQ(f.pending(), 0u);
  }
}

TEST(WriteAuthorization, AllowedAndRuleDeniedPathsAreNeverAsked) {
  Fixture f;
  auto out = f.run({kFree, kSecret});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->decisions, (std::vector{allowed(kFree), denied(kSecret, std::string(kDeniedByRule))}));
  EXPECT_EQ(f.grants(), 0u);
}

TEST(WriteAuthorization, ApprovalRecordsGrantsSoTheSameDirectoryIsNotAskedAgain) {
  Fixture f;
  auto handle = f.start({kPlain, kSecret});
  auto event = f.next_event();
  const auto* q = event.get_if<core::DaemonEvent::Interrogative>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->question, "Allow 'lsp rename' to modify the following path(s)?\n  - " + kPlain);
  EXPECT_EQ(q->subagent_handle, std::optional<std::string>("sub-7"));
  EXPECT_TRUE(q->permission_candidate_rule.has_value());
  f.answer(q->interrogative_id, true);
  auto out = f.rt.block_on(handle.join()).value();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->decisions, (std::vector{allowed(kPlain, std::string(kApprovedByOperator)),
                                         denied(kSecret, std::string(kDeniedByRule))}));
  EXPECT_EQ(f.grants(), 1u);
  // The grant covers the directory: the same file and a sibling go through without a question.
  auto again = f.run({kPlain, kProject + "/src/d.txt"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->decisions, (std::vector{allowed(kPlain), allowed(kProject + "/src/d.txt")}));
  EXPECT_EQ(f.pending(), 0u);
}

TEST(WriteAuthorization, DenialIsAnOutcomeAndRecordsNothing) {
  Fixture f;
  auto handle = f.start({kPlain, kFree});
  auto event = f.next_event();
  f.answer(event.get_if<core::DaemonEvent::Interrogative>()->interrogative_id, false);
  auto out = f.rt.block_on(handle.join()).value();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->decisions, (std::vector{denied(kPlain, std::string(kDeniedByOperator)), allowed(kFree)}));
  EXPECT_EQ(f.grants(), 0u);
}

TEST(WriteAuthorization, EveryWayOutOfTheWaitClosesTheQuestion) {
  struct Row {
    std::string name;
    std::function<void(Fixture&, rt::JoinHandle<Outcome>&)> act;
    std::optional<core::ToolError> error;   // none: the task was aborted
  };
  const std::vector<Row> rows = {
      {"turn cancelled", [](Fixture& f, auto&) { f.cancel_tx->send_replace(1); },
       core::ToolError{core::ToolError::Unavailable{"turn was cancelled before write approval"}}},
      {"shutdown", [](Fixture& f, auto&) { f.shutdown_tx->send_replace(true); },
       core::ToolError{core::ToolError::Unavailable{"daemon is shutting down"}}},
      {"task aborted", [](Fixture&, auto& handle) { handle.abort(); }, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    auto handle = f.start({kPlain});
    (void)f.next_event();
    EXPECT_EQ(f.pending(), 2u);
    row.act(f, handle);
    auto joined = f.rt.block_on(handle.join());
    if (row.error) {
      ASSERT_TRUE(joined);
      EXPECT_EQ(joined->error(), *row.error);
    } else {
      EXPECT_FALSE(joined);
    }
    EXPECT_EQ(f.pending(), 0u);
  }
}

TEST(WriteAuthorization, DeadlineWhileWaitingWithdrawsTheQuestion) {
  Fixture f;
  auto handle = f.start({kPlain}, std::chrono::seconds(30));
  (void)f.next_event();
  // The test clock jumps to the deadline once nothing else can run.
  auto out = f.rt.block_on(handle.join()).value();
  EXPECT_EQ(out.error(), core::ToolError{core::ToolError::Timeout{}});
  EXPECT_EQ(f.pending(), 0u);
}

TEST(WriteAuthorization, MonitorChangeWithdrawsTheQuestionAndDecidesAgain) {
  Fixture f;
  auto handle = f.start({kPlain});
  auto asked = f.next_event();
  f.monitor->store(PermissionMonitor{PermissionMonitor::Bypass{}});
  f.revision->send_replace(1);
  auto withdrawn = f.next_event();
  const auto* w = withdrawn.get_if<core::DaemonEvent::InterrogativeWithdrawn>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->interrogative_id, asked.get_if<core::DaemonEvent::Interrogative>()->interrogative_id);
  EXPECT_EQ(w->subagent_handle, std::optional<std::string>("sub-7"));
  auto out = f.rt.block_on(handle.join()).value();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->decisions, std::vector{allowed(kPlain)});
  EXPECT_EQ(out->monitor_revision, 1u);
  EXPECT_EQ(f.pending(), 0u);
}

TEST(WriteAuthorization, FailedAnnouncementFailsAndLeavesNothingPending) {
  Fixture f;
  f.events.reset();
  auto out = f.run({kPlain});
  EXPECT_EQ(out.error(), core::ToolError{core::ToolError::Unavailable{
                             "write authorization ask dispatch failed: event channel closed"}});
  EXPECT_EQ(f.pending(), 0u);
}

TEST(WriteAuthorization, ClassifierApprovesOrEscalatesButNeverDenies) {
  using O = core::ClassifierOutcome;
  struct Row {
    std::string name;
    std::deque<std::optional<O>> script;
    int calls;
    bool asks;
  };
  const std::vector<Row> rows = {
      {"allow", {O::allow}, 1, false},
      {"unsure then allow", {O::unsure, O::allow}, 2, false},
      {"unsure twice", {O::unsure, O::unsure}, 2, true},
      {"deny", {O::deny}, 1, true},
      {"no decision", {std::nullopt}, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto classifier = std::make_shared<ScriptedClassifier>(row.script);
    Fixture f(classifier);
    f.monitor->store(PermissionMonitor{PermissionMonitor::Autonomous{}});
    auto handle = f.start({kPlain, kFree});
    if (row.asks) {
      auto event = f.next_event();
      f.answer(event.get_if<core::DaemonEvent::Interrogative>()->interrogative_id, true);
    }
    auto out = f.rt.block_on(handle.join()).value();
    ASSERT_TRUE(out);
    EXPECT_EQ(classifier->calls.load(), row.calls);
    EXPECT_EQ(classifier->last_paths, std::vector{kPlain});
    const auto reason = row.asks ? std::optional<std::string>(kApprovedByOperator) : std::nullopt;
    EXPECT_EQ(out->decisions, (std::vector{allowed(kPlain, reason), allowed(kFree)}));
    EXPECT_EQ(f.grants(), 1u);
    const auto source = f.store->with([](const auto& s) { return s.overlay_grants().front().grant_source; });
    EXPECT_EQ(source, row.asks ? permissions::GrantSource::Human : permissions::GrantSource::Classifier);
  }
}

}  // namespace
}  // namespace ow::daemon::write_authorization
