// The arguments of `ostrawind export-session`, also passed by the interface's export action.
#pragma once

#include <filesystem>
#include <optional>

#include "core/ids/session_id.hpp"

namespace ow::export_session {

struct ExportSessionArgs {
  core::SessionId session_id;
  std::filesystem::path output_file;                    // relative: against the current directory
  std::optional<std::filesystem::path> sessions_dir;    // else the default sessions directory
  bool force = false;                                   // replace an existing file atomically
  friend bool operator==(const ExportSessionArgs&, const ExportSessionArgs&) = default;
};

}  // namespace ow::export_session
