#include "daemon/write_classifier/session_write_classifier.hpp"

#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/log/log.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/permissions/classifier/autopsy_writer.hpp"
#include "daemon/permissions/classifier/route.hpp"
#include "daemon/permissions/permission_monitor/candidate_rules.hpp"
#include "daemon/write_authorization/coordinator.hpp"
#include "providers/factory.hpp"

namespace ow::daemon::write_classifier {

namespace {

std::uint64_t system_epoch_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

SessionWriteClassifier::SessionWriteClassifier(std::weak_ptr<state::AppState> state,
                                               std::shared_ptr<permissions::classifier::PermissionClassifier> runner,
                                               EpochClock clock)
    : state_(std::move(state)), runner_(std::move(runner)), clock_(clock ? std::move(clock) : EpochClock(system_epoch_secs)) {}

std::shared_ptr<SessionWriteClassifier> SessionWriteClassifier::from_app_state(const std::shared_ptr<state::AppState>& state) {
  std::weak_ptr<state::AppState> weak = state;
  auto forced_choice_rejected = std::make_shared<std::atomic<bool>>(false);
  auto runner = std::make_shared<permissions::classifier::ProductionPermissionClassifier>(
      [weak, forced_choice_rejected]() {
        permissions::classifier::ClassifierRunContext context;
        auto s = weak.lock();
        if (!s) return context;
        context.config = s->models.config.load();
        providers::DefaultProviderFactory factory;
        context.providers =
            std::make_shared<permissions::classifier::FactoryClassifierProviders>(context.config->config, factory);
        context.catalog = model_routing::ModelRoutingCatalog::of(s->models.routing_catalog.load());
        context.forced_choice_rejected = forced_choice_rejected;
        context.session_id = s->session_id().as_str();
        context.send_session_header = !context.config->config.daemon || context.config->config.daemon->send_session_header;
        permissions::classifier::enable_autopsies(context, *context.config, s->sessions_dir(),
                                                  std::string(s->session_id().as_str()));
        return context;
      });
  return std::make_shared<SessionWriteClassifier>(weak, std::move(runner), nullptr);
}

rt::Task<std::optional<write_authorization::WriteClassifierDecision>> SessionWriteClassifier::consult(
    write_authorization::WriteClassifierRequest request) {
  using Decision = std::optional<write_authorization::WriteClassifierDecision>;
  auto state = state_.lock();
  if (!state) co_return Decision();
  const auto config = state->models.config.load();
  const auto catalog = model_routing::ModelRoutingCatalog::of(state->models.routing_catalog.load());
  if (!permissions::classifier::ClassifierRoute::resolve(request.classifier_model, config->config, *catalog))
    co_return Decision();
  const auto breaker = state->provider_runtime.classifier_breaker;
  const std::uint64_t checked_at = clock_();
  const bool proceed = breaker->with([&](const provider_health::ClassifierBreaker& b) {
    return b.should_skip(checked_at).kind == provider_health::ClassifierSkip::Kind::proceed;
  });
  if (!proceed) co_return Decision();

  permissions::classifier::ClassifierSession session;
  auto& in = session.input;
  in.history = state->session.session_history.messages->with(
      [](const auto& m) { return permissions::filter_history_for_classifier(m.messages()); });
  in.active_facet = state->session.active_facet.get();
  if (!request.subagent_handle)
    in.goal_text = state->session.session_state.with(
        [](const core::DurableSessionState& s) { return permissions::active_goal_text_for_classifier(s.goal); });
  boost::json::array paths;
  for (const auto& p : request.paths) paths.emplace_back(p);
  in.tool_input = boost::json::object{{"action", "write_authorization"}, {"identity", request.identity}, {"paths", paths}};
  in.tool_name = request.tool_name;
  in.working_directory = state->identity.session_context.project_dir.string();
  in.candidate_rule = request.candidate_rule_context;
  in.classifier_rules = request.classifier_rules;
  in.subagent = request.subagent_handle;
  const auto published = state->permission_state.slots.effective_config->load();
  in.allow_rules = published->allow;
  in.ask_rules = published->ask;
  in.ask_unless_allowed_rules = published->ask_unless_allowed;
  in.deny_rules = published->deny;
  in.filesystem_allow_rules = published->filesystem.allow;
  in.filesystem_ask_rules = published->filesystem.ask;
  in.filesystem_ask_unless_allowed_rules = published->filesystem.ask_unless_allowed;
  in.filesystem_deny_rules = published->filesystem.deny;
  state.reset();   // nothing of the state is held while the classifier runs

  // A dropped consultation ends here with the cancellation: no breaker update.
  auto result = co_await runner_->classify(std::move(session));
  if (result) {
    breaker->with([](provider_health::ClassifierBreaker& b) { b.record_success(); });
    co_return write_authorization::WriteClassifierDecision{std::string(result->explanation.as_str()), result->outcome};
  }
  const std::uint64_t failed_at = clock_();
  breaker->with([&](provider_health::ClassifierBreaker& b) { b.record_failure(failed_at); });
  OW_LOG_WARN(kTarget, "write authorization classifier consult failed; escalating to human",
              {"category", std::string(result.error().kind_code())});
  co_return Decision();
}

void install_session_write_classifier(const std::shared_ptr<state::AppState>& state) {
  if (auto coordinator = state->write_authorization())
    coordinator->set_classifier(SessionWriteClassifier::from_app_state(state));
}

}  // namespace ow::daemon::write_classifier
