#include "daemon/routes/prompt_submission.hpp"

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/routes/prompt_submission_steps.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/operation_guard.hpp"

namespace ow::daemon::routes {

namespace prompt_detail {

PromptError internal(std::string message) { return PromptError{PromptError::Internal{std::move(message)}}; }
PromptError protocol(const sync::SyncAuthorityError& error) {
  return PromptError{PromptError::ClientProtocol{error.protocol_error()}};
}
PromptError resolution(services::PromptError error) { return PromptError{PromptError::Resolution{std::move(error)}}; }

std::string join_error_text(const rt::JoinError& error) {
  return error.is_panic() ? "task panicked: " + error.message : std::string("task was cancelled");
}

const std::filesystem::path& sessions_root(const state::AppState& app) { return app.identity.sessions_root; }

}  // namespace prompt_detail

using namespace prompt_detail;

namespace {

namespace safe_points = agent_loop::safe_points;

bool blank(std::string_view text) { return core::trim_unicode_whitespace(text).empty(); }

// The accepted prompt of a reserved operation: prompt_accepted committed, then the operation
// completed with the body and that record's revision.
rt::Task<std::expected<core::PromptAccepted, PromptError>> complete_correlated_prompt(SubmissionPtr s,
                                                                                      core::PromptAccepted accepted) {
  auto outcome = rl::try_to_json(accepted);
  if (!outcome) co_return std::unexpected(internal(std::string("prompt outcome serialization failed: ") + outcome.error().what()));
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::PromptAccepted{accepted.prompt_id}};
  auto committed = co_await s->app->publish_sync_record(std::move(record));
  if (!committed) co_return std::unexpected(protocol(committed.error()));
  core::ClientOperationResultV1 result;
  result.status = core::KnownClientOperationStatus::completed;
  result.outcome = boost::json::parse(*outcome);
  result.committed_cursor = committed->revision;
  auto stored = co_await s->operation->guard.complete(std::move(result));
  if (!stored) co_return std::unexpected(protocol(stored.error()));
  accepted.operation_result = std::move(*stored);
  co_return accepted;
}

bool terminal_prompt_submission(const core::ClientOperationStatus& status) {
  const auto known = status.known();
  return known && (*known == core::KnownClientOperationStatus::completed || *known == core::KnownClientOperationStatus::failed);
}

}  // namespace

PromptRouteServices PromptRouteServices::production() {
  PromptRouteServices services;
  services.references = std::make_shared<safe_points::AppStatePromptReferences>();
  services.pasted_images = std::make_shared<safe_points::CheckedPastedImageMinting>();
  services.busy = std::make_shared<PendingInputQueueRoad>();
  services.turn = [](std::shared_ptr<turn_runner::TurnRunner> runner) {
    return agent_loop::run_main_session_turn(std::move(runner));
  };
  return services;
}

std::optional<PromptError> validate_active_facet(const state::AppState& app) {
  const std::string facet = app.session.active_facet.get();
  if (services::facet_registered(*app.services.facet_registry.load(), facet)) return std::nullopt;
  return PromptError{PromptError::InvalidActiveFacet{facet}};
}

std::optional<PromptError> check_prompt_admission(const state::AppState& app, const core::PromptRequest& request) {
  if (!app.ensure_session_state_consistent()) return PromptError{PromptError::DurableStateInconsistent{}};
  if (auto admitted = safe_points::validate_pasted_image_admission(request.images); !admitted)
    return resolution(std::move(admitted.error()));
  // Such a prompt could never be minted; refused before anything is reserved or run.
  std::uint64_t total = 0;
  for (const core::PromptImagePart& image : request.images) total += image.data.data.size();
  if (request.images.size() > core::kMaxPromptImages)
    return resolution(services::PromptError{services::PromptError::ImageRefCountLimit{request.images.size(), core::kMaxPromptImages}});
  if (total > core::kMaxPromptImageBytes)
    return resolution(services::PromptError{services::PromptError::ImageRefAggregateLimit{total, core::kMaxPromptImageBytes}});
  if (blank(request.content) && request.images.empty()) return PromptError{PromptError::EmptyPromptContent{}};
  return validate_active_facet(app);
}

std::expected<std::string, PromptError> prompt_operation_digest(const core::PromptRequest& request) {
  core::PromptRequest document = request;
  document.operation_context.reset();
  auto text = rl::try_to_json(document);
  if (!text) return std::unexpected(internal(std::string("prompt digest serialization failed: ") + text.error().what()));
  return base::hex_encode(base::blake3(*text));
}

httpd::Response replay_correlated_prompt(const core::ClientOperationResultV1& stored) {
  const auto status = stored.status.known();
  if (!status) return prompt_error_response(internal("unknown correlated prompt operation status"));
  switch (*status) {
    case core::KnownClientOperationStatus::completed: {
      if (!stored.outcome) break;
      auto accepted = rl::try_from_value<core::PromptAccepted>(*stored.outcome);
      if (!accepted) return prompt_error_response(internal("stored prompt outcome is invalid: " + accepted.error().display()));
      accepted->operation_result = stored;
      return httpd::Response::json(202, rl::to_json(*accepted));
    }
    case core::KnownClientOperationStatus::failed: break;
    case core::KnownClientOperationStatus::admitted:
    case core::KnownClientOperationStatus::in_progress:
      return prompt_error_response(internal("correlated prompt remained in progress"));
  }
  return prompt_error_response(PromptError{PromptError::StoredFailure{stored}});
}

rt::Task<httpd::Response> submit_prompt(std::shared_ptr<state::AppState> app, core::PromptRequest request,
                                        PromptRouteServices services) {
  if (auto refusal = check_prompt_admission(*app, request)) co_return prompt_error_response(*refusal);
  auto s = std::make_shared<Submission>();
  s->app = app;
  s->request = std::move(request);
  s->services = std::move(services);

  if (s->request.operation_context) {
    auto digest = prompt_operation_digest(s->request);
    if (!digest) co_return prompt_error_response(digest.error());
    std::shared_ptr<sync::SyncAuthority> authority = app->events.sync_authority;
    core::ClientOperationContextV1 context = *s->request.operation_context;
    std::string fingerprint = *digest;
    auto reserved = co_await sync::reserve_guarded_operation(authority, context, fingerprint);
    if (!reserved) co_return prompt_error_response(protocol(reserved.error()));
    if (reserved->reservation.kind == sync::OperationReservation::Kind::existing) {
      core::ClientOperationResultV1 stored = reserved->reservation.result;
      if (!terminal_prompt_submission(stored.status)) {
        auto waited = co_await authority->wait_operation(context, fingerprint);
        if (!waited) co_return prompt_error_response(protocol(waited.error()));
        stored = std::move(*waited);
      }
      co_return replay_correlated_prompt(stored);
    }
    s->operation.emplace(Operation{std::move(context), std::move(fingerprint), std::move(reserved->guard)});
  }

  auto accepted = co_await run_submission(s);
  if (accepted && s->operation) accepted = co_await complete_correlated_prompt(s, std::move(*accepted));
  // An operation neither completed nor recorded is aborted here by its guard, so a repetition
  // waiting on it is released and the next retry runs afresh.
  s->operation.reset();
  if (!accepted) co_return prompt_error_response(accepted.error());
  co_return httpd::Response::json(202, rl::to_json(*accepted));
}

}  // namespace ow::daemon::routes
