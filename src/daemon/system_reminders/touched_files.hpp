// What the daemon remembers of each project file the agent read or edited (whether it existed,
// its size and modification time) and the reminder that names the ones changed outside the
// session since, so that the model reads them again instead of trusting what it saw.
//
// Observing reads file metadata, never contents: call it on the blocking pool. A path the file
// system refused once is answered from the denied-access cache without another system call.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/message/message.hpp"
#include "core/state/state_delta.hpp"
#include "core/tool/no_go_dirs.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::system_reminders {

// Links are followed; anything but a regular file (missing, a directory, a device, unreadable)
// is the absent observation. "Permission denied" is remembered in `denied` when one is given.
core::FileObservation observe_project_file(const std::filesystem::path& project_root,
                                           const std::filesystem::path& relative_path,
                                           core::DeniedAccessCache* denied = nullptr);

// The names of the path joined by "/": roots, ".", ".." and names that are not UTF-8 are left
// out, so "./src//a.rs" and "/src/a.rs" both give "src/a.rs".
std::string pathbuf_to_project_string(const std::filesystem::path& path);

// One file_touched delta per entry whose file no longer matches its observation, in path order.
std::vector<core::StateDelta> resnapshot_touched_files(const std::filesystem::path& project_root,
                                                       std::map<std::string, core::FileObservation> touched,
                                                       core::DeniedAccessCache* denied = nullptr);

struct TouchedFilesChanged {
  core::Message message;
  std::vector<core::StateDelta> deltas;   // one per changed file, listed or not
};
// Files outside `cwd` are neither observed nor reported; the list names at most 20 files, by
// their path relative to `cwd`. Nothing when the kind has no definition or nothing changed.
std::optional<TouchedFilesChanged> build_recently_touched_files_changed_message(const state::AppState& app,
                                                                                const std::filesystem::path& cwd,
                                                                                const std::filesystem::path& project_root);

}  // namespace ow::daemon::system_reminders
