#include "daemon/session_resume/session_metadata_store.hpp"

#include "daemon/process_files/session_metadata.hpp"

namespace ow::daemon::session_resume {

std::optional<SessionMetadata> FileSessionMetadataStore::read_session_metadata() const {
  auto read = session_metadata::read_session_metadata(sessions_dir_, session_id_);
  if (!read) return std::nullopt;
  SessionMetadata out;
  out.usage_tracking = read->usage_tracking;
  out.first_user_activity_at = read->first_user_activity_at;
  if (read->initial_selection) {
    out.launch_seed_model = read->initial_selection->to_model;
    out.launch_seed_effort = read->initial_selection->reasoning_effort;
  } else {
    out.launch_seed_model = read->initial_model_name;
  }
  return out;
}

rt::Task<std::expected<void, std::string>> FileSessionMetadataStore::persist_usage_marker() {
  auto marked = co_await session_metadata::persist_usage_marker(sessions_dir_, session_id_, lock_);
  if (!marked) co_return std::unexpected(marked.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace ow::daemon::session_resume
