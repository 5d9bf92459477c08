// The facet switch transaction driven as a turn, a hand-off or start-up drive it: no router, no
// HTTP, a real state over a session on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/test_temp_dir.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/session_switch/facet_switch.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "rt/rt.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::facet_switch {
namespace {

namespace fs = std::filesystem;
using session_switch::FacetCommitReservation;
using session_switch::TurnSlotGuard;

services::FacetDefinition facet_named(std::string name) {
  services::FacetDefinition d;
  d.name = std::move(name);
  return d;
}

config::ModelConfig chat_model(const std::string& name, const std::string& provider) {
  config::ModelConfig model;
  model.name = name;
  model.provider = provider;
  model.provider_name = "vendor/" + name;
  return model;
}

// Two chat models on providers of their own, and "c": native-deferred tool loading on a
// provider that is not configured, which admission refuses.
config::EffectiveConfig switch_models() {
  config::EffectiveConfig effective;
  for (const char* name : {"pa", "pb"}) {
    config::ProviderConfig provider;
    provider.name = name;
    provider.api_type = config::ApiType::OpenAiChatCompletions;
    effective.config.providers.push_back(provider);
  }
  effective.config.models.insert_or_assign("a", chat_model("a", "pa"));
  effective.config.models.insert_or_assign("b", chat_model("b", "pb"));
  config::ModelConfig ghost = chat_model("c", "ghost");
  ghost.tool_loading = core::ToolLoading::NativeDeferred;
  effective.config.models.insert_or_assign("c", ghost);
  return effective;
}

// "plan" may not go to "review"; "pinned" brings model "b", "ghostly" model "c".
std::vector<services::FacetDefinition> switch_facets() {
  services::FacetDefinition pinned = facet_named("pinned");
  pinned.model = "b";
  services::FacetDefinition plan = facet_named("plan");
  plan.facet_transitions["review"] = services::FacetTransition{false, std::nullopt};
  services::FacetDefinition ghostly = facet_named("ghostly");
  ghostly.model = "c";
  return {facet_named("execute"), plan, pinned, facet_named("review"), ghostly};
}

class FacetSwitchSteps : public ::testing::Test {
 protected:
  FacetSwitchSteps() { start(nullptr); }

  // A fresh runtime on `clock` (none: the system clock) over a fresh session.
  void start(std::shared_ptr<rt::Clock> clock) {
    app_.reset();
    runtime_.reset();
    history::set_session_capture_provider({});
    tmp_.emplace();
    dir_ = history::testing::make_v1_session(*tmp_ / "sessions");
    const fs::path project = fs::canonical(tmp_->path()) / "project";
    fs::create_directories(project);
    state::AppStateArgs args;
    args.context = state::SessionContext{history::testing::test_session_id(), project, "untitled",
                                         base::Timestamp{1'700'000'000, 5}};
    args.sessions_root = *tmp_ / "sessions";
    args.credential = std::make_shared<const std::string>("secret");
    args.config = switch_models();
    args.selection.model = "a";
    state::AppStateEffects effects;
    effects.start_sync_authority = [](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
      return std::make_shared<sync::InertSyncAuthority>();
    };
    effects.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auto built = state::new_with_context_and_routes(std::move(args), std::move(effects));
    app_ = std::move(built.state);
    events_.emplace(std::move(built.event_receiver));
    runtime_.emplace(rt::RuntimeOptions{.worker_threads = 2, .clock = std::move(clock)});

    use_facets(switch_facets());
  }

  void use_facets(std::vector<services::FacetDefinition> facets) {
    app_->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
        std::make_shared<const services::InMemoryFacetRegistry>(std::move(facets))));
  }
  template <class T>
  T run(rt::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }
  std::string log_text() const {
    const fs::path log = history::log_path(dir_);
    return fs::is_regular_file(log) ? session_history::testing::slurp(log) : std::string();
  }
  std::string facet() const { return app_->session.active_facet.get(); }
  FacetSwitchCall call_for(std::string target, bool with_context = true) const {
    FacetSwitchCall call;
    call.target = std::move(target);
    call.prompt_id = core::PromptId::new_v7();
    if (with_context) call.context = FacetModelSwapContext::from_app_state(app_);
    return call;
  }

  std::optional<base::TempDir> tmp_;
  fs::path dir_;
  std::shared_ptr<state::AppState> app_;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events_;
  std::optional<rt::Runtime> runtime_;
};

// One row a step that ends the switch or lets it through: what it answers, the facet it leaves
// and whether the log gained the switch's records.
TEST_F(FacetSwitchSteps, EachStepAnswersOrLetsTheSwitchThrough) {
  services::FacetDefinition guarded = facet_named("guarded");
  guarded.facet_transitions["execute"] = services::FacetTransition{true, std::string("Leave guarded?")};
  services::FacetDefinition broken = facet_named("broken");
  broken.prompt = "Read @skill:missing first.";
  services::FacetDefinition unpinned = facet_named("unpinned");
  unpinned.model = "nowhere";
  std::vector<services::FacetDefinition> facets = switch_facets();
  facets.insert(facets.end(), {guarded, broken, unpinned});
  use_facets(std::move(facets));
  struct Row {
    const char* name;
    std::string from, target;
    FacetSwitchTrigger trigger;
    bool with_context, latch;
    std::string answer;   // "switched" or the tool error's text
    std::string facet_after;
    const char* logged;   // a record the log gains, or nothing
  };
  using T = FacetSwitchTrigger;
  const Row rows[] = {
      {"an unregistered target", "execute", "nope", T::manual_route, true, false, "invalid input", "execute", nullptr},
      {"a template naming an unknown skill", "execute", "broken", T::manual_route, true, false,
       "operation not available in this context: facet 'broken' template skill reference 'missing' failed: unknown",
       "execute", nullptr},
      {"a pin that names no model", "execute", "unpinned", T::manual_route, true, false,
       "operation not available in this context: unresolved facet model pin: facet model 'nowhere': model 'nowhere' "
       "is not configured",
       "execute", nullptr},
      {"a refused transition", "plan", "review", T::manual_route, true, false, "permission denied", "plan", nullptr},
      {"a confirmation start-up cannot ask", "guarded", "execute", T::startup, true, false,
       "operation not available in this context: the transition from facet 'guarded' to 'execute' asks for "
       "confirmation, which start-up cannot ask for; start in 'guarded' and switch with /facet",
       "guarded", nullptr},
      {"a pin admission refuses", "execute", "ghostly", T::manual_route, true, false,
       "operation not available in this context: cannot admit model 'c': provider 'ghost' is not configured; resolve "
       "or remove the provider before selecting this model",
       "execute", nullptr},
      {"no context: the facet only", "execute", "review", T::manual_route, false, false, "switched", "review",
       R"("from_facet":"execute","to_facet":"review")"},
      {"a pin switches the model first", "execute", "pinned", T::manual_route, true, false, "switched", "pinned",
       R"("type":"model_switch_v2")"},
      // Last: the latch holds until a restart.
      {"a latched session refuses", "execute", "nope", T::manual_route, true, true,
       "operation not available in this context: session durable state is inconsistent", "execute", nullptr},
  };
  for (const Row& row : rows) {
    app_->session.active_facet.set(row.from);
    if (row.latch) app_->latch_durable_state_inconsistent();
    const std::string before = log_text();
    FacetSwitchCall call = call_for(row.target, row.with_context);
    call.trigger = row.trigger;
    auto switched = run(perform_facet_switch(app_, std::move(call)));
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

// The records carry the runtime clock's time, and the pinned model's switch comes before the
// facet's, as a replay of the log must read them.
TEST_F(FacetSwitchSteps, TheRecordsAreStampedFromTheRuntimeClockInOrder) {
  const auto clock = std::make_shared<rt::ManualClock>(rt::UtcTime(std::chrono::seconds(1'800'000'000)));
  start(clock);
  const std::size_t before =
      app_->session.session_history.messages->with([](const history::HistoryLog& log) { return log.size(); });
  auto switched = run(perform_facet_switch(app_, call_for("pinned")));
  ASSERT_TRUE(switched.has_value()) << std::move(switched.error()).to_tool_error().display();
  const std::vector<core::Message> log =
      app_->session.session_history.messages->with([](const history::HistoryLog& l) { return l.messages(); });
  ASSERT_GE(log.size(), before + 2);
  const auto* model = std::get_if<core::Message::ModelSwitchV2>(&log[before].value);
  const auto* facet_record = std::get_if<core::Message::FacetSwitch>(&log[before + 1].value);
  ASSERT_NE(model, nullptr);
  ASSERT_NE(facet_record, nullptr);
  const base::Timestamp stamped = base::Timestamp::from_system(clock->utc_now());
  EXPECT_EQ(model->emitted_at, stamped);
  EXPECT_EQ(facet_record->emitted_at, stamped);
  EXPECT_EQ(facet_record->to_facet, "pinned");
  EXPECT_EQ(app_->models.active_model.get().model, "b");
}

// The daemon stops while a switch's commit waits for the history lock: its task is destroyed
// unfinished and the session latches for what is left of its life. Nothing reached the log, so
// the next start finds the facet the session had.
TEST_F(FacetSwitchSteps, ACommitTaskThatNeverFinishesLatchesTheSession) {
  use_facets({facet_named("execute"), facet_named("plan")});
  const std::string before = log_text();
  std::optional<history::HistoryWriteGuard> gate(run(app_->session.session_history.write_lock.lock()));
  std::optional<rt::JoinHandle<std::expected<void, FacetSwitchError>>> switching(
      runtime_->spawn(perform_facet_switch(app_, call_for("plan")), "facet-switch"));
  // The commit holds the publication lock while it waits for the history lock.
  bool committing = false;
  for (int i = 0; i < 2000 && !committing; ++i) {
    committing = !app_->session.extension_publication_lock.try_lock().has_value();
    if (!committing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(committing);
  EXPECT_FALSE(switching->is_finished());
  EXPECT_EQ(log_text(), before);

  switching.reset();
  runtime_.reset();   // the commit's task goes with its runtime
  EXPECT_TRUE(app_->session.durable_state_inconsistent.load());
  EXPECT_EQ(facet(), "execute");
  gate.reset();
  EXPECT_EQ(log_text(), before) << "the next start reads the log the session had";
}

TEST_F(FacetSwitchSteps, AReservationHoldsTheTurnsSlotUntilItIsDropped) {
  std::optional<TurnSlotGuard> turn = TurnSlotGuard::try_acquire(app_);
  ASSERT_TRUE(turn.has_value());
  const std::uint64_t generation = FacetCommitReservation::generation(*app_);
  std::optional<FacetCommitReservation> reservation = FacetCommitReservation::acquire(app_, generation);
  ASSERT_TRUE(reservation.has_value());
  turn.reset();   // the turn ends while the switch commits
  EXPECT_TRUE(app_->session.turn_slot.get());
  EXPECT_FALSE(FacetCommitReservation::acquire(app_, generation).has_value());   // a release is deferred
  reservation.reset();
  EXPECT_FALSE(app_->session.turn_slot.get());

  // A generation read before a completed release is stale even while a new turn holds the slot.
  std::optional<TurnSlotGuard> next = TurnSlotGuard::try_acquire(app_);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(FacetCommitReservation::acquire(app_, generation).has_value());
  EXPECT_TRUE(FacetCommitReservation::acquire(app_, FacetCommitReservation::generation(*app_)).has_value());
}

TEST_F(FacetSwitchSteps, TheHandOffEntrySwitchesOrReportsTheDenial) {
  app_->session.active_facet.set("plan");
  auto switched = run(handoff_facet_switch(app_, "execute"));
  ASSERT_TRUE(switched.has_value()) << switched.error().display();
  EXPECT_EQ(facet(), "execute");
  EXPECT_NE(log_text().find(R"("from_facet":"plan","to_facet":"execute")"), std::string::npos) << log_text();

  app_->session.active_facet.set("plan");
  const std::string before = log_text();
  auto denied = run(handoff_facet_switch(app_, "review"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(std::holds_alternative<core::ToolError::PermissionDenied>(denied.error().v));
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(facet(), "plan");
}

TEST_F(FacetSwitchSteps, TheFallbackChoiceTakesTheFirstCandidateWhoseTemplateResolves) {
  services::FacetDefinition broken = facet_named("broken");
  broken.prompt = "Read @skill:missing first.";
  services::FacetDefinition also_broken = facet_named("also_broken");
  also_broken.prompt = "Then @skill:absent now";
  services::FacetDefinition plain = facet_named("plan");
  plain.prompt = "No skills here.";
  use_facets({facet_named("execute"), broken, also_broken, plain});
  using Chosen = std::expected<std::size_t, FacetSwitchError>;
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
  const auto registry = app_->services.facet_registry.load();
  const auto context = FacetModelSwapContext::from_app_state(app_);
  for (const auto& row : rows) {
    Chosen chosen = select_facet_with_template_fallback_attributed(row.candidates, registry, context, "test");
    if (row.index) {
      ASSERT_TRUE(chosen.has_value()) << row.what << ": " << std::move(chosen.error()).to_tool_error().display();
      EXPECT_EQ(*chosen, *row.index) << row.what;
    } else {
      ASSERT_FALSE(chosen.has_value()) << row.what;
      EXPECT_EQ(std::move(chosen.error()).to_tool_error().display(), row.error) << row.what;
    }
  }
  // The check by name alone: an unregistered facet is invalid input, execute always passes.
  EXPECT_FALSE(validate_facet_template_reference("ghost", *registry, context).has_value());
  use_facets({plain});
  EXPECT_TRUE(validate_facet_template_reference("execute", *app_->services.facet_registry.load(), context).has_value());
}

TEST(FacetSwitchError, ToolErrorsCarryTheirTexts) {
  using E = FacetSwitchError;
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
}  // namespace ow::daemon::facet_switch
