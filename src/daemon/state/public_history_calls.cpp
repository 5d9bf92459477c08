#include "daemon/state/public_history_calls.hpp"

#include "base/timestamp.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::state {

namespace {

public_history::PageResult failed_job(const std::string& message) {
  return std::unexpected(public_history::PublicHistoryError::io(message));
}

// Outside the coroutine, so that the job's captures are made and moved in a plain function.
rt::JoinHandle<public_history::ChunkResult> start_attachment_read(const AppState& state,
                                                                  const core::PublicArtifactId& artifact_id,
                                                                  std::uint64_t offset) {
  std::shared_ptr<public_history::PublicHistoryService> service = state.services.public_history_service;
  auto job = [service, dir = history::resolve_session_dir(state.sessions_dir(), state.session_id()),
              id = artifact_id.as_str(), offset] { return service->attachment_chunk(dir, id, offset, std::nullopt); };
  return rt::spawn_blocking(std::move(job), "public-history-attachment");
}

}  // namespace

rt::Task<public_history::PageResult> capture_public_checkpoint(std::shared_ptr<AppState> state) {
  const base::Timestamp now = base::Timestamp::from_system(rt::current_clock().utc_now());
  std::shared_ptr<public_history::PublicHistoryService> service = state->services.public_history_service;
  std::shared_ptr<const core::CredentialInventory> inventory = state->safety.credential_inventory.load();
  auto job = [service, inventory, now, dir = history::resolve_session_dir(state->sessions_dir(), state->session_id()),
              id = state->session_id()] { return service->capture_checkpoint(dir, id, *inventory, now); };
  auto joined = co_await rt::spawn_blocking(std::move(job), "public-history-capture").join();
  if (!joined) co_return failed_job(joined.error().message);
  co_return std::move(*joined);
}

rt::Task<public_history::PageResult> public_page_for_token(std::shared_ptr<AppState> state, std::string token) {
  const base::Timestamp now = base::Timestamp::from_system(rt::current_clock().utc_now());
  std::shared_ptr<public_history::PublicHistoryService> service = state->services.public_history_service;
  auto job = [service, token = std::move(token), now, id = state->session_id()] {
    return service->page_for_token(token, id, now);
  };
  auto joined = co_await rt::spawn_blocking(std::move(job), "public-history-page").join();
  if (!joined) co_return failed_job(joined.error().message);
  co_return std::move(*joined);
}

rt::Task<public_history::ChunkResult> public_attachment_chunk(std::shared_ptr<AppState> state,
                                                              core::PublicArtifactId artifact_id, std::uint64_t offset) {
  auto read = start_attachment_read(*state, artifact_id, offset);
  auto joined = co_await read.join();
  if (!joined) co_return std::unexpected(public_history::PublicHistoryError::io(joined.error().message));
  co_return std::move(*joined);
}

}  // namespace ow::daemon::state
