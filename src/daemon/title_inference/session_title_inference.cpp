#include "daemon/title_inference/session_title_inference.hpp"

#include <limits>
#include <utility>

#include "base/log/log.hpp"
#include "daemon/agent_loop/response_heuristics.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "providers/provider.hpp"

namespace ow::daemon::title_inference {
namespace {

using Result = std::expected<void, TitleInferenceError>;
using Kind = TitleInferenceError::Kind;

std::string_view source_name(core::TitleChangeSource source) {
  switch (source) {
    case core::TitleChangeSource::operator_: return "operator";
    case core::TitleChangeSource::inferred: return "inferred";
    case core::TitleChangeSource::fallback: return "fallback";
  }
  return "inferred";
}

rt::Clock& clock_or_current(const std::shared_ptr<rt::Clock>& clock) { return clock ? *clock : rt::current_clock(); }

// What one attempt came back with: a proposed title, or the error that ended it.
using AttemptResult = std::expected<std::string, TitleInferenceError>;

rt::Task<AttemptResult> attempt(std::shared_ptr<providers::Provider> provider, providers::TurnRequest request, bool forced) {
  auto shared = std::make_shared<const providers::TurnRequest>(std::move(request));
  auto started = co_await provider->stream_turn(std::move(shared));
  if (!started) co_return std::unexpected(TitleInferenceError::provider_failed(std::move(started.error())));
  providers::TurnStreamPtr stream = std::move(*started);
  TitleStreamReader reader(forced);
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) co_return std::unexpected(TitleInferenceError::provider_failed(std::move(item->error())));
    if (auto failed = reader.read(**item)) co_return std::unexpected(std::move(*failed));
  }
  co_return reader.finish();
}

// The route moves on after a provider failure: the next candidate, or nothing.
std::optional<config::ModelConfig> fail_over(std::optional<model_routing::RouteStateV1>& route,
                                             const model_routing::ModelRoutingCatalog& catalog,
                                             const config::Config& config, const core::ProviderError& error) {
  if (!route) return std::nullopt;
  const core::SelectionRoutingSnapshotV1& snapshot = route->snapshot_ref();
  model_routing::TerminalAttemptProvenance provenance;
  provenance.selector = snapshot.current();
  provenance.reason = model_routing::terminal_failure_reason(error);
  provenance.position = snapshot.route.current_position;
  provenance.recovery = model_routing::AttemptRecovery::RetriesExhausted;
  provenance.origin = core::RouteFailureOrigin::Provider;
  auto outcome = route->record_terminal_failure(std::move(provenance));
  if (!outcome || outcome->kind != model_routing::RouteAdvanceOutcome::Kind::advanced) return std::nullopt;
  auto prepared = catalog.prepare_candidate(*route, config);
  if (!prepared) return std::nullopt;
  return std::move(prepared->model.model);
}

// Resolve, build, ask, validate; rejections go back with feedback, provider failures fail over.
rt::Task<Result> run_episode(std::shared_ptr<state::AppState> app, std::vector<core::Message> history,
                             std::shared_ptr<rt::Clock> clock) {
  const std::shared_ptr<const config::EffectiveConfig> effective = app->models.config.load();
  const auto catalog = model_routing::ModelRoutingCatalog::of(app->models.routing_catalog.load());
  const std::shared_ptr<const state::ProviderMap> providers = app->models.providers.load();
  const std::string working_directory =
      app->session.session_state.with([](const core::DurableSessionState& s) { return s.cwd.current().string(); });
  const bool send_session_header = effective->config.send_session_header();
  const std::optional<std::string> root_conversation_id = app->session.root_conversation_id->get();

  auto selection = model_routing::resolve_consumer_tier_selection(*catalog, effective->config, kTier);
  if (!selection) co_return std::unexpected(TitleInferenceError::of(Kind::tier_unresolved));
  std::optional<model_routing::RouteStateV1> route = std::move(selection->route);
  config::ModelConfig candidate = std::move(selection->model.model);

  const std::vector<core::Message> context = extract_title_context(history, clock_or_current(clock).utc_now());
  const providers::EphemeralId one_shot = providers::EphemeralId::generate();
  std::uint32_t rejections = 0;
  std::optional<std::string> feedback;

  for (;;) {
    const auto provider = providers->find(candidate.provider);
    if (provider == providers->end() || !provider->second) {
      TitleInferenceError missing = TitleInferenceError::of(Kind::provider_missing, candidate.provider);
      missing.model = candidate.name;
      co_return std::unexpected(std::move(missing));
    }
    const bool forced = agent_loop::forced_tool_choice_available(candidate, *effective);
    TitleRequestInput input;
    input.context = context;
    input.candidate = candidate;
    input.catalog_name = model_options::provider_catalog_name_for_model(effective->config, candidate);
    input.forced = forced;
    input.feedback = feedback;
    input.working_directory = working_directory;
    input.session_id = app->session_id();
    input.send_session_header = send_session_header;
    input.root_conversation_id = root_conversation_id;
    input.one_shot = one_shot;
    AttemptResult proposed = co_await attempt(provider->second, build_turn_request_with_session(std::move(input)), forced);

    if (proposed) {
      auto valid = validate_inferred_title(*proposed);
      if (valid) {
        co_await apply_title_result(app, std::move(*valid), core::TitleChangeSource::inferred);
        co_return Result{};
      }
      if (rejections < std::numeric_limits<std::uint32_t>::max()) ++rejections;
      if (rejections >= kRejectionsPerEpisode) {
        co_return std::unexpected(TitleInferenceError::of(
            Kind::rejected, "inferred title `" + *proposed + "` rejected: " + valid.error().reason()));
      }
      feedback = rejection_feedback(*proposed, valid.error());
      continue;
    }
    TitleInferenceError& failed = proposed.error();
    if (failed.kind != Kind::provider_stream) co_return std::unexpected(std::move(failed));
    std::optional<config::ModelConfig> next = fail_over(route, *catalog, effective->config, *failed.provider_error);
    if (!next) co_return std::unexpected(std::move(failed));
    candidate = std::move(*next);
  }
}

}  // namespace

rt::Task<Result> run_inference_and_apply(std::shared_ptr<state::AppState> app, std::vector<core::Message> history,
                                         std::shared_ptr<rt::Clock> clock) {
  Result outcome = co_await run_episode(app, history, clock);
  if (outcome) co_return outcome;
  const std::uint64_t now = epoch_seconds(clock_or_current(clock).utc_now());
  const std::uint32_t failures =
      app->session.session_title.with([&](state::SessionTitleState& t) { return record_title_failure(t, now); });
  if (failures < kCircuitOpensAt) co_return outcome;
  OW_LOG_WARN(kTarget, "title inference circuit opened after persistent provider failures",
              {"err", outcome.error().display()}, {"failure_count", failures});
  std::optional<std::string> fallback = generate_fallback_title(history);
  if (!fallback) {
    OW_LOG_WARN(kTarget, "circuit opened but no fallback title could be generated; session retains default title");
    co_return outcome;
  }
  co_await apply_title_result(app, std::move(*fallback), core::TitleChangeSource::fallback);
  co_return Result{};
}

rt::Task<void> apply_title_result(std::shared_ptr<state::AppState> app, std::string title, core::TitleChangeSource source) {
  auto held = co_await app->session.title_apply_lock.lock();
  struct Titles {
    std::optional<std::string> operator_title;
    std::optional<std::string> inferred;
    std::string effective;
    bool applied = false;
  };
  const Titles titles = app->session.session_title.with([&](state::SessionTitleState& t) {
    record_title_success(t, title);
    return Titles{t.title, t.inferred_title, t.effective().value_or(app->identity.default_title), t.applied().has_value()};
  });

  // session.json, then (only when that succeeded) the registry record.
  std::optional<core::SessionRecord> record = app->lifecycle.registry_record.get();
  if (record) {
    record->session_title = titles.effective;
    auto persisted = co_await session_metadata::persist_title_to_disk(*record, app->sessions_dir(), app->session_id(),
                                                                       app->session.session_metadata_lock,
                                                                       titles.inferred, titles.operator_title);
    if (persisted) {
      app->lifecycle.registry_record.with([&](std::optional<core::SessionRecord>& r) {
        if (r) r->session_title = titles.effective;
      });
    }
  } else if (!app->sessions_dir().empty()) {
    auto cycle = [sessions_dir = app->sessions_dir(), id = app->session_id(), inferred = titles.inferred,
                  operator_title = titles.operator_title] {
      return session_metadata::write_title_fields(sessions_dir, id, inferred, operator_title);
    };
    auto joined = co_await session_metadata::run_locked_metadata_cycle(app->session.session_metadata_lock, std::move(cycle));
    if (!joined) {
      OW_LOG_WARN(kTarget, "title persistence blocking task failed", {"msg", joined.error().message});
    } else if (!*joined) {
      OW_LOG_WARN(kTarget, "title persistence failed writing session.json fields", {"err", joined->error().display()});
    }
  }

  core::DaemonEvent event(core::DaemonEvent::SessionTitleChanged{titles.effective, source, titles.applied, std::nullopt});
  if (auto sent = co_await app->event_sender().send(std::move(event)); !sent)
    OW_LOG_DEBUG(kTarget, "session_title_changed not sent: the event channel is closed");

  core::SyncRecordKindV1 sync_record{core::SyncRecordKindV1::TitleChanged{titles.effective, titles.applied}};
  auto published = co_await app->publish_sync_record(std::move(sync_record));
  if (!published) {
    OW_LOG_WARN(kTarget,
                "session title applied but the title_changed sync record was dropped; replaying clients will not see "
                "this title",
                {"error", published.error().display()}, {"session_id", app->session_id().as_str()},
                {"record", "title_changed"});
  }
  OW_LOG_INFO(kTarget, "session title applied", {"source", source_name(source)}, {"inferred_title", titles.effective});
}

agent_loop::turn_runner_impl::TitleInferenceDecision SessionTitleInference::retry_decision(base::Timestamp now) {
  using Decision = agent_loop::turn_runner_impl::TitleInferenceDecision;
  const std::shared_ptr<state::AppState> app = app_.lock();
  if (!app) return {};
  const std::uint64_t now_secs = now.seconds > 0 ? static_cast<std::uint64_t>(now.seconds) : 0;
  const std::optional<TitleRetryDecision> decision =
      app->session.session_title.with([&](state::SessionTitleState& t) { return title_inference::retry_decision(t, now_secs); });
  if (!decision) return {};
  switch (decision->kind) {
    case TitleRetryDecision::Kind::proceed: return Decision{Decision::Kind::proceed, 0};
    case TitleRetryDecision::Kind::skip_backoff: return Decision{Decision::Kind::back_off, decision->remaining_secs};
    case TitleRetryDecision::Kind::skip_circuit_open: return Decision{Decision::Kind::circuit_open, 0};
  }
  return {};
}

namespace {

rt::Task<void> episode_task(std::shared_ptr<state::AppState> app, std::vector<core::Message> history,
                            std::shared_ptr<rt::Clock> clock) {
  Result outcome = co_await run_inference_and_apply(std::move(app), std::move(history), std::move(clock));
  if (!outcome) OW_LOG_WARN(kTarget, "session title inference episode failed", {"err", outcome.error().display()});
}

}  // namespace

void SessionTitleInference::start_episode() {
  std::shared_ptr<state::AppState> app = app_.lock();
  if (!app) return;
  std::vector<core::Message> history =
      app->session.session_history.messages->with([](const history::HistoryLog& log) { return log.messages(); });
  rt::spawn(episode_task(std::move(app), std::move(history), clock_), "title-inference");
}

void install_title_inference(const std::shared_ptr<state::AppState>& app, std::shared_ptr<rt::Clock> clock) {
  app->session.title_inference.set(std::make_shared<SessionTitleInference>(app, std::move(clock)));
}

}  // namespace ow::daemon::title_inference
