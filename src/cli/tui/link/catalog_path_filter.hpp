// Which listed paths the reference typeahead may offer: never version-control internals or a
// path that leaves the project, and, unless ignored files are shown, no hidden name either.
#pragma once

#include <optional>
#include <string>

namespace ow::cli::tui {

// Returns `path` moved out unchanged when the picker may offer it, nothing when it is dropped.
// `include_ignored` is the picker's show-ignored-files setting. Pure; allocates nothing for a
// path it keeps.
std::optional<std::string> keep_catalog_path(std::string path, bool include_ignored);

}  // namespace ow::cli::tui
