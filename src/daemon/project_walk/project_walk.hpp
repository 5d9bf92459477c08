// The project's file listing for the file routes and `@` references: every file and directory
// of a tree as sorted project-relative paths within a budget of entries and time, and the
// children of one directory. Version-control metadata, hidden entries, ignored entries and
// (on request) build outputs stay out. Neither operation fails: an unusable root lists nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool/no_go_dirs.hpp"
#include "daemon/services/project_files.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::project_walk {

inline constexpr std::string_view kLogTarget = "ostrawind_daemon::project_walk";
inline constexpr std::string_view kCustomIgnoreNames[] = {".claudeignore", ".ostrawindignore"};

struct EnumerateBudget {
  std::uint64_t max_files = std::numeric_limits<std::uint64_t>::max();
  std::chrono::nanoseconds max_elapsed = std::chrono::nanoseconds::max();
};

using services::EnumerateResult;

bool is_vcs_metadata_dir(std::string_view name);
// Any component "node_modules" or a bazel output, or "bazel" directly followed by "output".
bool is_build_output_path(const std::filesystem::path& relative);
// Not UTF-8, ".ostrawind", or starting with ".".
bool is_hidden_name(std::string_view name);

// The caller's budget applies when `force_budget` is set or the root lies in no working copy
// (git, jj, Sapling). `clock` times the walk (tests pass a manual one).
EnumerateResult enumerate_project_files_with_policy(const std::filesystem::path& root, bool respect_ignores,
                                                    std::shared_ptr<const core::NoGoDirSet> no_go,
                                                    bool skip_build_output, const EnumerateBudget& budget,
                                                    bool force_budget,
                                                    const std::shared_ptr<rt::Clock>& clock = rt::system_clock());
EnumerateResult enumerate_project_files(const std::filesystem::path& root, bool respect_ignores,
                                        std::shared_ptr<const core::NoGoDirSet> no_go, bool skip_build_output,
                                        const EnumerateBudget& budget);

// Sorted names of the directory's files and directories (directories with a trailing "/").
std::vector<std::string> enumerate_directory_children(const std::filesystem::path& dir, bool respect_ignores,
                                                      bool skip_build_output);

// The file catalog's walk over the real tree: ignores respected, the budget always applied,
// the no-go directories (when given) left out.
class WalkingProjectFileWalker final : public services::ProjectFileWalker {
 public:
  explicit WalkingProjectFileWalker(std::shared_ptr<const core::NoGoDirSet> no_go = nullptr) : no_go_(std::move(no_go)) {}
  EnumerateResult enumerate_project_files_with_policy(const std::filesystem::path& root,
                                                      const services::FileCatalogSettings& settings) const override;

 private:
  std::shared_ptr<const core::NoGoDirSet> no_go_;
};

}  // namespace ow::daemon::project_walk
