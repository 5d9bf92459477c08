// POST /facet served in process over a real socket with curl, against a real session
// directory: a facet that pins a model whose entry vanishes before the commit rolls back, a
// latched session refuses, the facet commit reservation holds a turn's slot, and the plan
// hand-off's entry runs the same transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/fs_seam.hpp"
#include "base/test_peers.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/routes/facet/facet_switch.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/routes/turn_slot.hpp"
#include "daemon/routes/turn_slot_arbiter.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;
using routes::testing::RouteHarness;
using routes::testing::RouteHarnessOptions;

using FacetReply = routes::testing::PostReply;

RouteHarnessOptions facet_switch_models() {
  RouteHarnessOptions o = routes::testing::two_chat_models();
  // Native-deferred tool loading on a provider that is not configured: admission refuses it.
  config::ModelConfig ghost = routes::testing::chat_model_entry("c", "ghost");
  ghost.tool_loading = core::ToolLoading::NativeDeferred;
  o.config->config.models.insert_or_assign("c", ghost);
  return o;
}

services::FacetDefinition facet_named(std::string name) {
  services::FacetDefinition d;
  d.name = std::move(name);
  return d;
}

class FacetSwitchRoute : public ::testing::Test {
 protected:
  FacetSwitchRoute() : h_(facet_switch_models()) {
    session_store::SessionStorage storage(h_.state()->sessions_dir());
    storage.create_new_session(h_.state()->session_id(), base::now_utc()).value();
    storage.release_ownership();
    session_dir_ = storage.resolve_dir(h_.state()->session_id());
    services::FacetDefinition pinned = facet_named("pinned");
    pinned.model = "b";
    services::FacetDefinition plan = facet_named("plan");
    plan.facet_transitions["review"] = services::FacetTransition{false, std::nullopt};
    services::FacetDefinition ghostly = facet_named("ghostly");
    ghostly.model = "c";
    use_facets({facet_named("execute"), plan, pinned, facet_named("review"), ghostly});
  }
  void SetUp() override { OW_SKIP_WITHOUT_PEER(routes::testing::have_curl(), "curl"); }

  void use_facets(std::vector<services::FacetDefinition> facets) {
    h_.state()->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
        std::make_shared<const services::InMemoryFacetRegistry>(std::move(facets))));
  }
  FacetReply post(const std::string& body) { return routes::testing::post_json(h_, "/facet", body); }
  std::string log_text() const {
    const fs::path log = session_dir_ / "log.jsonl";
    return fs::is_regular_file(log) ? session_history::testing::slurp(log) : std::string();
  }
  std::size_t memory_length() const {
    return h_.state()->session.session_history.messages->with([](const history::HistoryLog& log) { return log.size(); });
  }
  std::string facet() const { return h_.state()->session.active_facet.get(); }

  RouteHarness h_;
  fs::path session_dir_;
};

TEST_F(FacetSwitchRoute, APinnedModelRemovedBeforeTheCommitRollsTheSwitchBack) {
  const std::string before = log_text();
  const std::size_t length = memory_length();
  {
    auto gate = h_.run(h_.state()->session.session_history.write_lock.lock());
    // The records are built (the selection sequence moved) before the commit waits for the lock.
    const std::uint64_t seq = h_.state()->models.selection_sequence->next.load();
    std::future<FacetReply> reply = std::async(std::launch::async, [this] { return post(R"({"facet":"pinned"})"); });
    for (int i = 0; i < 1000 && h_.state()->models.selection_sequence->next.load() == seq; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto changed = std::make_shared<config::EffectiveConfig>(*h_.state()->models.config.load());
    changed->config.models.erase("b");
    h_.state()->models.config.store(changed);
    { auto released = std::move(gate); }
    const FacetReply got = reply.get();
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, R"({"code":"internal_error","message":"failed to persist facet fencepost"})");
  }
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(memory_length(), length);
  EXPECT_EQ(facet(), "execute");
  EXPECT_EQ(h_.state()->models.active_model.get().model, "a");
  // Nothing latched: a switch without a model change goes through.
  EXPECT_EQ(post(R"({"facet":"plan"})").status, 200);
  EXPECT_EQ(facet(), "plan");
}

// Fails the rollback's rewrite of the log (an atomic replace, a rename onto it); appends go on.
class RewriteFails final : public history::testing::TrackingFileSystem {
 protected:
  Action before(const Call& call) override {
    if (call.op == history::testing::FsOp::rename && call.path.ends_with("/log.jsonl")) return {EIO, false};
    return {};
  }
};

// The switch is durable when the commit finds its pinned model gone, and the log cannot be put
// back: memory is rolled back, but the log still holds the switch that a restart replays, so the
// session latches until then.
TEST_F(FacetSwitchRoute, ARollbackWhoseRewriteFailsLatchesTheSession) {
  const std::size_t length = memory_length();
  RewriteFails seam;
  {
    auto gate = h_.run(h_.state()->session.session_history.write_lock.lock());
    const std::uint64_t seq = h_.state()->models.selection_sequence->next.load();
    std::future<FacetReply> reply = std::async(std::launch::async, [this] { return post(R"({"facet":"pinned"})"); });
    for (int i = 0; i < 1000 && h_.state()->models.selection_sequence->next.load() == seq; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto changed = std::make_shared<config::EffectiveConfig>(*h_.state()->models.config.load());
    changed->config.models.erase("b");
    h_.state()->models.config.store(changed);
    const base::ScopedFileSystem failing(seam);
    { auto released = std::move(gate); }
    const FacetReply got = reply.get();
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, R"({"code":"internal_error","message":"failed to persist facet fencepost"})");
  }
  EXPECT_EQ(memory_length(), length);
  EXPECT_EQ(facet(), "execute");
  EXPECT_TRUE(h_.state()->session.durable_state_inconsistent.load());
  // What the next start reads: the switch to the pinned facet.
  const std::vector<core::Message> durable =
      *history::load_history_snapshot_from_path(session_dir_ / "log.jsonl");
  const auto at = std::find_if(durable.begin(), durable.end(), [](const core::Message& m) {
    return std::holds_alternative<core::Message::FacetSwitch>(m.value);
  });
  ASSERT_NE(at, durable.end());
  EXPECT_EQ(std::get<core::Message::FacetSwitch>(at->value).to_facet, "pinned");
  const FacetReply refused = post(R"({"facet":"plan"})");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("durable_state_inconsistent"), std::string::npos) << refused.body;
}

// The daemon stops while a switch's commit waits for the history lock: its task is destroyed
// unfinished and the session latches for what is left of its life. Nothing reached the log, so
// the next start finds the facet the session had.
TEST(FacetSwitchCommit, ACommitTaskThatNeverFinishesLatchesTheSession) {
  auto h = std::make_unique<RouteHarness>(facet_switch_models());
  std::shared_ptr<state::AppState> app = h->state();
  session_store::SessionStorage storage(app->sessions_dir());
  storage.create_new_session(app->session_id(), base::now_utc()).value();
  storage.release_ownership();
  const fs::path log = storage.resolve_dir(app->session_id()) / "log.jsonl";
  app->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
      std::make_shared<const services::InMemoryFacetRegistry>(
          std::vector<services::FacetDefinition>{facet_named("execute"), facet_named("plan")})));
  auto read_log = [&] { return fs::is_regular_file(log) ? session_history::testing::slurp(log) : std::string(); };
  const std::string before = read_log();

  std::optional<history::HistoryWriteGuard> gate(h->run(app->session.session_history.write_lock.lock()));
  facet_switch::FacetSwitchCall call;
  call.target = "plan";
  call.prompt_id = core::PromptId::new_v7();
  call.context = facet_switch::FacetModelSwapContext::from_app_state(app);
  std::optional<rt::JoinHandle<std::expected<void, facet_switch::FacetSwitchError>>> switching(
      h->runtime().spawn(facet_switch::perform_facet_switch(app, std::move(call)), "facet-switch"));
  // The commit holds the publication lock while it waits for the history lock.
  bool committing = false;
  for (int i = 0; i < 2000 && !committing; ++i) {
    committing = !app->session.extension_publication_lock.try_lock().has_value();
    if (!committing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(committing);
  EXPECT_FALSE(switching->is_finished());
  EXPECT_EQ(read_log(), before);

  switching.reset();
  h.reset();   // the runtime goes, and the commit's task with it
  EXPECT_TRUE(app->session.durable_state_inconsistent.load());
  EXPECT_EQ(app->session.active_facet.get(), "execute");
  gate.reset();
  app.reset();
  EXPECT_EQ(read_log(), before) << "the next start reads the log the session had";
}

TEST_F(FacetSwitchRoute, APinRefusedByAdmissionChangesNothing) {
  const std::string before = log_text();
  const FacetReply reply = post(R"({"facet":"ghostly"})");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_NE(reply.body.find(R"("code":"admission_rejected")"), std::string::npos) << reply.body;
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(facet(), "execute");
  EXPECT_EQ(h_.state()->models.active_model.get().model, "a");
}

TEST_F(FacetSwitchRoute, ALatchedSessionRefusesFirst) {
  h_.state()->latch_durable_state_inconsistent();
  const FacetReply reply = post(R"({"facet":"nope"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            R"({"code":"durable_state_inconsistent","message":"session durable state is inconsistent; quit and run `ostrawind continue 0k3a9z-amber`"})");
  EXPECT_EQ(facet(), "execute");
}

TEST_F(FacetSwitchRoute, AReservationHoldsTheTurnsSlotUntilItIsDropped) {
  const std::shared_ptr<state::AppState>& app = h_.state();
  std::optional<TurnSlotGuard> turn = TurnSlotGuard::try_acquire(app);
  ASSERT_TRUE(turn.has_value());
  const std::uint64_t generation = FacetCommitReservation::generation(*app);
  std::optional<FacetCommitReservation> reservation = FacetCommitReservation::acquire(app, generation);
  ASSERT_TRUE(reservation.has_value());
  turn.reset();   // the turn ends while the switch commits
  EXPECT_TRUE(app->session.turn_slot.get());
  EXPECT_FALSE(FacetCommitReservation::acquire(app, generation).has_value());   // a release is deferred
  reservation.reset();
  EXPECT_FALSE(app->session.turn_slot.get());

  // A generation read before a completed release is stale even while a new turn holds the slot.
  std::optional<TurnSlotGuard> next = TurnSlotGuard::try_acquire(app);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(FacetCommitReservation::acquire(app, generation).has_value());
  EXPECT_TRUE(FacetCommitReservation::acquire(app, FacetCommitReservation::generation(*app)).has_value());
}

TEST_F(FacetSwitchRoute, TheHandOffEntrySwitchesOrReportsTheDenial) {
  h_.state()->session.active_facet.set("plan");
  auto switched = h_.run(facet_switch::handoff_facet_switch(h_.state(), "execute"));
  ASSERT_TRUE(switched.has_value()) << switched.error().display();
  EXPECT_EQ(facet(), "execute");
  EXPECT_NE(log_text().find(R"("from_facet":"plan","to_facet":"execute")"), std::string::npos) << log_text();

  h_.state()->session.active_facet.set("plan");
  const std::string before = log_text();
  auto denied = h_.run(facet_switch::handoff_facet_switch(h_.state(), "review"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(std::holds_alternative<core::ToolError::PermissionDenied>(denied.error().v));
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(facet(), "plan");
}

TEST_F(FacetSwitchRoute, TheFallbackChoiceTakesTheFirstCandidateWhoseTemplateResolves) {
  services::FacetDefinition broken = facet_named("broken");
  broken.prompt = "Read @skill:missing first.";
  services::FacetDefinition also_broken = facet_named("also_broken");
  also_broken.prompt = "Then @skill:absent now";
  services::FacetDefinition plain = facet_named("plan");
  plain.prompt = "No skills here.";
  use_facets({facet_named("execute"), broken, also_broken, plain});
  using Chosen = std::expected<std::size_t, facet_switch::FacetSwitchError>;
  const struct {
    const char* what;
    std::vector<std::string> candidates;
    std::optional<std::size_t> index;   // none: the error's text below
    std::string error;
  } rows[] = {
      {"unregistered names are skipped", {"ghost", "plan"}, 1, ""},
      {"a broken template falls through", {"broken", "plan"}, 1, ""},
      {"a template without skills passes", {"plan", "broken"}, 0, ""},
      {"the last skill failure is returned",
       {"broken", "ghost", "also_broken"},
       std::nullopt,
       "operation not available in this context: facet 'also_broken' template skill reference 'absent' failed: unknown"},
      {"no registered candidate", {"ghost", "phantom"}, std::nullopt, "invalid input"},
  };
  const auto registry = h_.state()->services.facet_registry.load();
  const auto context = facet_switch::FacetModelSwapContext::from_app_state(h_.state());
  for (const auto& row : rows) {
    Chosen chosen = facet_switch::select_facet_with_template_fallback_attributed(row.candidates, registry, context, "test");
    if (row.index) {
      ASSERT_TRUE(chosen.has_value()) << row.what << ": " << std::move(chosen.error()).to_tool_error().display();
      EXPECT_EQ(*chosen, *row.index) << row.what;
    } else {
      ASSERT_FALSE(chosen.has_value()) << row.what;
      EXPECT_EQ(std::move(chosen.error()).to_tool_error().display(), row.error) << row.what;
    }
  }
  // The check by name alone: an unregistered facet is invalid input, execute always passes.
  EXPECT_FALSE(facet_switch::validate_facet_template_reference("ghost", *registry, context).has_value());
  use_facets({plain});
  EXPECT_TRUE(facet_switch::validate_facet_template_reference(
                  "execute", *h_.state()->services.facet_registry.load(), context)
                  .has_value());
}

// The transaction's steps driven without HTTP, one row a step that ends it or lets it through:
// what it answers, the facet it leaves and whether the log gained the switch's records.
TEST_F(FacetSwitchRoute, EachStepOfTheSwitchAnswersWithoutHttp) {
  services::FacetDefinition guarded = facet_named("guarded");
  guarded.facet_transitions["execute"] = services::FacetTransition{true, std::string("Leave guarded?")};
  use_facets({facet_named("execute"), guarded, [] {
                services::FacetDefinition plan = facet_named("plan");
                plan.facet_transitions["review"] = services::FacetTransition{false, std::nullopt};
                return plan;
              }(),
              [] {
                services::FacetDefinition pinned = facet_named("pinned");
                pinned.model = "b";
                return pinned;
              }(),
              facet_named("review")});
  struct Row {
    const char* name;
    std::string from, target;
    facet_switch::FacetSwitchTrigger trigger;
    bool with_context, latch;
    std::string answer;   // "switched" or the tool error's text
    std::string facet_after;
    const char* logged;   // a record the log gains, or nothing
  };
  using T = facet_switch::FacetSwitchTrigger;
  const Row rows[] = {
      {"an unregistered target", "execute", "nope", T::manual_route, true, false, "invalid input", "execute", nullptr},
      {"a refused transition", "plan", "review", T::manual_route, true, false, "permission denied", "plan", nullptr},
      {"a confirmation start-up cannot ask", "guarded", "execute", T::startup, true, false,
       "operation not available in this context: the transition from facet 'guarded' to 'execute' asks for "
       "confirmation, which start-up cannot ask for; start in 'guarded' and switch with /facet",
       "guarded", nullptr},
      {"no context: the facet only", "execute", "review", T::manual_route, false, false, "switched", "review",
       R"("from_facet":"execute","to_facet":"review")"},
      {"a pin switches the model first", "execute", "pinned", T::manual_route, true, false, "switched", "pinned",
       R"("type":"model_switch_v2")"},
      // Last: the latch holds until a restart.
      {"a latched session refuses ", "execute", "nope", T::manual_route, true, true,
       "operation not available in this context: session durable state is inconsistent", "execute", nullptr},
  };
  for (const Row& row : rows) {
    h_.state()->session.active_facet.set(row.from);
    if (row.latch) h_.state()->latch_durable_state_inconsistent();
    const std::string before = log_text();
    facet_switch::FacetSwitchCall call;
    call.target = row.target;
    call.trigger = row.trigger;
    call.prompt_id = core::PromptId::new_v7();
    if (row.with_context) call.context = facet_switch::FacetModelSwapContext::from_app_state(h_.state());
    auto switched = h_.run(facet_switch::perform_facet_switch(h_.state(), std::move(call)));
    const std::string answer = switched ? "switched" : std::move(switched.error()).to_tool_error().display();
    EXPECT_EQ(answer, row.answer) << row.name;
    EXPECT_EQ(facet(), row.facet_after) << row.name;
    const std::string after = log_text();
    if (row.logged) {
      EXPECT_NE(after.substr(before.size()).find(row.logged), std::string::npos) << row.name << "\n" << after;
    } else {
      EXPECT_EQ(after, before) << row.name;
    }
  }
}

TEST(FacetSwitchError, ToolErrorsCarryTheirTexts) {
  using E = facet_switch::FacetSwitchError;
  const struct {
    E error;
    std::string text;
  } rows[] = {
      {E{E::DurableStateInconsistent{}},
       "operation not available in this context: session durable state is inconsistent"},
      {E{E::TemplateSkill{"plan", "review", "unknown"}},
       "operation not available in this context: facet 'plan' template skill reference 'review' failed: unknown"},
      {E{E::UnresolvedModelPin{"nope"}}, "operation not available in this context: unresolved facet model pin: nope"},
      {E{E::PortableConversion{"x"}}, "operation not available in this context: portable context conversion failed: x"},
      {E{E::ConfirmationCancelled{}},
       "operation not available in this context: turn cancelled while waiting for facet confirmation"},
      {E{E::ModelAdmission{"refused"}}, "operation not available in this context: refused"},
  };
  for (const auto& row : rows) {
    E copy = row.error;
    EXPECT_EQ(std::move(copy).to_tool_error().display(), row.text);
  }
  E denied = E::tool(core::ToolError{core::ToolError::PermissionDenied{}});
  EXPECT_TRUE(std::holds_alternative<core::ToolError::PermissionDenied>(std::move(denied).to_tool_error().v));
}

}  // namespace
}  // namespace ow::daemon::routes
