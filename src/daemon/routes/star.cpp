// POST /session/star: flips the session's star. session.json is the source of truth: each toggle
// negates the value on disk (another writer's edit included), under the metadata lock that every
// read-change-write of the file holds; the memory flag follows only a successful write.
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::routes::star";

httpd::Response metadata_write_failed(std::string message) {
  const core::ErrorBody body{.code = "metadata_write_failed", .message = std::move(message), .retry_after_seconds = std::nullopt};
  return httpd::Response::json(500, rl::to_json(body));
}

// Read, negate, write, under the metadata lock that `held` keeps: the new value, or the failing
// step's text. Blocking.
std::expected<bool, std::string> toggle_session_star_blocking(
    const std::filesystem::path& sessions_dir, const core::SessionId& id,
    std::shared_ptr<const session_metadata::SessionMetadataGuard> held) {
  (void)held;
  auto metadata = session_metadata::read_session_metadata(sessions_dir, id);
  if (!metadata) return std::unexpected(metadata.error().display());
  const bool starred = !metadata->starred;
  if (auto written = session_metadata::write_starred_field(sessions_dir, id, starred); !written)
    return std::unexpected(written.error().display());
  return starred;
}

}  // namespace

httpd::Task<httpd::Response> toggle_session_star(std::shared_ptr<state::AppState> app, httpd::Request&) {
  const std::string session_id = app->session_id().as_str();
  session_metadata::SessionMetadataLock lock = app->session.session_metadata_lock;
  // The route and the work item share the guard: the lock stays taken until the flag in memory
  // follows the write, and until the write itself ends should this request go away first.
  session_metadata::SessionMetadataGuard guard = co_await lock.lock();
  auto held = std::make_shared<const session_metadata::SessionMetadataGuard>(std::move(guard));
  auto work = [sessions_dir = app->sessions_dir(), id = app->session_id(), held] {
    return toggle_session_star_blocking(sessions_dir, id, held);
  };
  auto task = rt::spawn_blocking(std::move(work), "session-star");
  auto joined = co_await task.join();
  if (!joined) {
    const std::string cause = joined.error().is_cancelled() ? std::string("task was cancelled") : joined.error().message;
    OW_LOG_WARN(kTarget, "session star persistence blocking task failed", {"session_id", session_id}, {"error", cause});
    co_return metadata_write_failed("session star persistence task failed: " + cause);
  }
  if (!*joined) {
    OW_LOG_WARN(kTarget, "failed to toggle session star in session.json", {"session_id", session_id},
                {"err", joined->error()});
    co_return metadata_write_failed(joined->error());
  }
  app->session.session_starred.store(**joined);
  co_return httpd::Response::json(200, rl::to_json(core::SessionStarResponse{**joined}));
}

void describe_toggle_session_star(OperationDescription& operation) {
  add_json_response(operation, "200",
                    "Session star toggled. The response echoes the new value: `true` after starring, `false` after "
                    "unstarring.",
                    rl::ops_of<core::SessionStarResponse>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "500", "Metadata write failed; the star flag is unchanged.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
