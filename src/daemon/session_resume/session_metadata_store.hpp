// The resume's view of session.json, read from and written to the session's own file.
#pragma once

#include <filesystem>

#include "core/ids/session_id.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/session_resume/resume_services.hpp"

namespace ow::daemon::session_resume {

class FileSessionMetadataStore final : public SessionMetadataStore {
 public:
  FileSessionMetadataStore(std::filesystem::path sessions_dir, core::SessionId session_id,
                           session_metadata::SessionMetadataLock lock)
      : sessions_dir_(std::move(sessions_dir)), session_id_(std::move(session_id)), lock_(std::move(lock)) {}

  // The launch seed is the model (and effort) of the initial selection, else the initial model name.
  std::optional<SessionMetadata> read_session_metadata() const override;
  // Under the daemon's session.json lock, on the blocking pool.
  rt::Task<std::expected<void, std::string>> persist_usage_marker() override;

 private:
  std::filesystem::path sessions_dir_;
  core::SessionId session_id_;
  session_metadata::SessionMetadataLock lock_;
};

}  // namespace ow::daemon::session_resume
