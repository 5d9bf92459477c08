// The resume's view of session.json, read from and written to the session's own file.
#pragma once

#include <filesystem>

#include "core/ids/session_id.hpp"
#include "daemon/session_resume/resume_services.hpp"

namespace ow::daemon::session_resume {

class FileSessionMetadataStore final : public SessionMetadataStore {
 public:
  FileSessionMetadataStore(std::filesystem::path sessions_dir, core::SessionId session_id)
      : sessions_dir_(std::move(sessions_dir)), session_id_(std::move(session_id)) {}

  // The launch seed is the model (and effort) of the initial selection, else the initial model name.
  std::optional<SessionMetadata> read_session_metadata() const override;
  std::expected<void, std::string> persist_usage_marker() override;

 private:
  std::filesystem::path sessions_dir_;
  core::SessionId session_id_;
};

}  // namespace ow::daemon::session_resume
