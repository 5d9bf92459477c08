// Where the session's configuration came from, recorded once at start-up so that whatever
// reads it again (a configuration reload, a provider rebuild) reads the same places the same way.
#pragma once

#include <filesystem>
#include <optional>

namespace ow::daemon::state {

struct ConfigSource {
  std::optional<std::filesystem::path> global;    // the global configuration location given, if any
  std::optional<std::filesystem::path> project;   // the project configuration location
  bool explicit_files = false;                    // only these files: no discovery of the user layer
};

}  // namespace ow::daemon::state
