#include "daemon/routes/prompt_submission_steps.hpp"

#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/prompt/file_references.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes::prompt_detail {
namespace {

namespace fs = std::filesystem;
namespace safe_points = agent_loop::safe_points;

// G.2, on the blocking pool (it may walk the project).
rt::Task<std::expected<safe_points::ResolvedQueuedPrompt, PromptError>> resolve_references(SubmissionPtr s) {
  std::shared_ptr<const safe_points::PromptReferenceResolver> resolver = s->services.references;
  std::shared_ptr<state::AppState> app = s->app;
  const core::PromptId prompt_id = s->prompt_id;
  std::string content = s->request.content;
  auto handle = rt::spawn_blocking(
      [resolver, app, prompt_id, content = std::move(content)] {
        return resolver->resolve_prompt_references(*app, prompt_id, content);
      },
      "prompt-references");
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(internal(join_error_text(joined.error())));
  if (!*joined) co_return std::unexpected(resolution(std::move(joined->error())));
  co_return std::move(**joined);
}

// G.9: the candidates still queued, in candidate order.
void take_notification_batch(const Submission& s, TurnPlan& plan) {
  if (s.drain_suppressed || s.candidates.empty()) return;
  std::set<core::NotificationId> queued;
  s.app->resume.notification_queue->with([&](const std::vector<session_resume::QueuedNotification>& entries) {
    for (const auto& e : entries) queued.insert(e.notification.id);
  });
  for (const auto& c : s.candidates) {
    if (!queued.contains(c.notification.id)) continue;
    plan.batch.push_back(c.notification);
    plan.batch_ids.insert(c.notification.id);
  }
}

}  // namespace

// Step G: everything the turn needs, resolved; nothing persisted yet.
rt::Task<std::expected<TurnPlan, PromptError>> plan_turn(SubmissionPtr s) {
  const std::shared_ptr<state::AppState>& app = s->app;
  if (auto refused = validate_active_facet(*app)) co_return std::unexpected(std::move(*refused));
  OW_CO_TRY(auto resolved, co_await resolve_references(s));
  TurnPlan plan;
  plan.resolved = std::move(resolved);

  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  const turn_runner::MainSessionSelection selection = turn_runner::resolve_main_session_selection(*app, *config);
  plan.model = selection.model.name;
  const bool vision = selection.model.supports_vision;
  const std::optional<fs::path> cwd = app->session.session_state.with([](const core::DurableSessionState& state) {
    return state.cwd.depth() > 0 ? std::optional(state.cwd.current()) : std::nullopt;
  });

  // The label counter stays locked for the whole minting, so concurrent prompts get disjoint
  // numbers, and a refusal consumes none.
  prompt::ImageCounters counters;
  const base::Timestamp minted_at = base::now_utc();
  auto minted = app->resume.next_pasted_image_label.with([&](std::uint64_t& next_label) {
    return s->services.pasted_images->validate_and_mint_pasted_images_with_counter(
        s->request.images, s->prompt_id, vision, plan.model, counters, next_label, minted_at);
  });
  if (!minted) co_return std::unexpected(resolution(std::move(minted.error())));
  plan.pasted = std::move(*minted);

  prompt::FileReferenceRequest files{app->identity.session_context.project_dir, cwd, plan.resolved.resolution.file_refs,
                                     vision, plan.model, s->prompt_id, base::now_utc()};
  prompt::FileReferenceResult outputs = co_await prompt::resolve_file_ref_system_reminders_async(std::move(files), counters);
  if (!outputs.outputs) co_return std::unexpected(resolution(std::move(outputs.outputs.error())));
  for (const prompt::FileRefOutput& output : *outputs.outputs)
    plan.file_messages.push_back(safe_points::file_reference_message(output));

  std::vector<std::string> labels;
  for (const core::Message& m : plan.pasted) labels.push_back(std::get<core::Message::ImageReference>(m.value).path);
  plan.references = s->services.references->resolved_prompt_references(*app, plan.resolved, *outputs.outputs, labels);
  plan.facet = app->session.active_facet.get();

  turn_runner::TurnInvocation invocation{std::nullopt, 0, s->prompt_id};
  auto runner = agent_loop::build_main_session_turn(app, std::move(invocation), s->request.max_tool_turns);
  if (!runner) co_return std::unexpected(internal(runner.error().display()));
  plan.runner = std::move(*runner);

  take_notification_batch(*s, plan);
  co_return plan;
}

}  // namespace ow::daemon::routes::prompt_detail
