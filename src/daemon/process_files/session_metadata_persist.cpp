// The asynchronous session.json writers: each cycle runs on the blocking pool and holds the
// daemon's metadata lock from the read to the write.
#include <utility>

#include "base/log/log.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::session_metadata {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionMetadataPersistTarget = "ostrawind_daemon::session_metadata";

template <class F>
rt::Task<rt::JoinResult<std::invoke_result_t<F&>>> locked_blocking(SessionMetadataLock lock, F cycle,
                                                                    std::string name) {
  auto guard = co_await lock.lock();
  auto handle = rt::spawn_blocking(std::move(cycle), std::move(name));
  co_return co_await handle.join();
}

rt::Task<std::expected<void, std::string>> run_field_writer(
    SessionMetadataLock lock, std::move_only_function<std::expected<void, SessionMetadataWriteError>()> cycle,
    std::string_view what) {
  auto joined = co_await run_locked_metadata_cycle(std::move(lock), std::move(cycle));
  if (!joined) co_return std::unexpected(std::string(what) + " blocking task failed: " + joined.error().message);
  if (!*joined) co_return std::unexpected(joined->error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace

rt::Task<rt::JoinResult<std::expected<void, SessionMetadataWriteError>>> run_locked_metadata_cycle(
    SessionMetadataLock lock, std::move_only_function<std::expected<void, SessionMetadataWriteError>()> cycle) {
  std::string name = "session-metadata";
  co_return co_await locked_blocking(std::move(lock), std::move(cycle), std::move(name));
}

rt::Task<std::expected<void, std::string>> persist_starred_field(fs::path sessions_dir, core::SessionId id,
                                                                 SessionMetadataLock lock, bool starred) {
  std::move_only_function<std::expected<void, SessionMetadataWriteError>()> cycle =
      [sessions_dir = std::move(sessions_dir), id = std::move(id), starred] {
        return write_starred_field(sessions_dir, id, starred);
      };
  co_return co_await run_field_writer(std::move(lock), std::move(cycle), "star");
}

rt::Task<std::expected<void, std::string>> persist_client_context_fields(fs::path sessions_dir, core::SessionId id,
                                                                         SessionMetadataLock lock,
                                                                         std::optional<std::string> harness_type,
                                                                         std::set<std::string> orchestrators) {
  std::move_only_function<std::expected<void, SessionMetadataWriteError>()> cycle =
      [sessions_dir = std::move(sessions_dir), id = std::move(id), harness_type = std::move(harness_type),
       orchestrators = std::move(orchestrators)] {
        return write_client_context_fields(sessions_dir, id, harness_type, orchestrators);
      };
  co_return co_await run_field_writer(std::move(lock), std::move(cycle), "client context");
}

rt::Task<std::expected<void, UsageMarkerPersistError>> persist_usage_marker(fs::path sessions_dir, core::SessionId id,
                                                                            SessionMetadataLock lock) {
  auto cycle = [sessions_dir = std::move(sessions_dir), id = std::move(id)] {
    return persist_usage_marker_record(sessions_dir, id, base::now_utc());
  };
  std::string name = "usage-marker";
  auto joined = co_await locked_blocking(std::move(lock), std::move(cycle), std::move(name));
  if (!joined)
    co_return std::unexpected(UsageMarkerPersistError{UsageMarkerPersistError::BlockingTask{joined.error().message}});
  co_return std::move(*joined);
}

std::string map_prompt_activity_join_result(const rt::JoinError& error) {
  return "prompt activity blocking task failed: " + error.message;
}

rt::Task<std::expected<void, std::string>> persist_prompt_activity(fs::path sessions_dir, core::SessionId id,
                                                                   SessionMetadataLock lock,
                                                                   std::optional<std::string> prompt) {
  auto cycle = [sessions_dir = std::move(sessions_dir), id = std::move(id), prompt = std::move(prompt)] {
    update_last_activity(sessions_dir, id, prompt, base::now_utc());
  };
  std::string name = "prompt-activity";
  auto joined = co_await locked_blocking(std::move(lock), std::move(cycle), std::move(name));
  if (!joined) co_return std::unexpected(map_prompt_activity_join_result(joined.error()));
  co_return std::expected<void, std::string>{};
}

std::string TitlePersistError::display() const {
  if (const auto* m = std::get_if<SessionMetadataWriteError>(&value)) return m->display();
  if (const auto* r = std::get_if<Registry>(&value)) return r->text;
  return std::get<BlockingTask>(value).text;
}

rt::Task<std::expected<void, TitlePersistError>> persist_title_to_disk(core::SessionRecord record, fs::path sessions_dir,
                                                                       core::SessionId id, SessionMetadataLock lock,
                                                                       std::optional<std::string> inferred_title,
                                                                       std::optional<std::string> overridden_title) {
  using Result = std::expected<void, TitlePersistError>;
  auto cycle = [record = std::move(record), sessions_dir = std::move(sessions_dir), id,
                inferred = std::move(inferred_title), overridden = std::move(overridden_title)]() -> Result {
    if (auto fields = write_title_fields(sessions_dir, id, inferred, overridden); !fields)
      return std::unexpected(TitlePersistError{std::move(fields.error())});
    if (auto rewritten = registry::write_atomic(sessions_dir, record); !rewritten)
      return std::unexpected(TitlePersistError{TitlePersistError::Registry{rewritten.error().display()}});
    return {};
  };
  std::string name = "title-persistence";
  auto joined = co_await locked_blocking(std::move(lock), std::move(cycle), std::move(name));
  if (!joined) {
    OW_LOG_WARN(kSessionMetadataPersistTarget, "title persistence blocking task failed", {"msg", joined.error().message},
                {"session_id", id.as_str()});
    co_return std::unexpected(TitlePersistError{TitlePersistError::BlockingTask{joined.error().message}});
  }
  if (!*joined) {
    const TitlePersistError& e = joined->error();
    if (std::holds_alternative<SessionMetadataWriteError>(e.value)) {
      OW_LOG_WARN(kSessionMetadataPersistTarget, "title persistence failed writing session.json fields",
                  {"err", e.display()}, {"session_id", id.as_str()});
    } else {
      OW_LOG_WARN(kSessionMetadataPersistTarget, "title persistence failed rewriting registry record",
                  {"msg", e.display()}, {"session_id", id.as_str()});
    }
  }
  co_return std::move(*joined);
}

}  // namespace ow::daemon::session_metadata
