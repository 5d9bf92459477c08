// glob: the project's files whose paths match a pattern, newest first, over one or several
// search roots. The walk settings, the root-entry list and the current-directory test are
// shared with grep; `expand_workspace_file_set` lists a whole project the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/tool/char_glob.hpp"
#include "core/tool/no_go_dirs.hpp"
#include "core/tool/tool.hpp"
#include "daemon/project_walk/walk_budget.hpp"
#include "daemon/project_walk/walker.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::tools {

// One search root or a list of them.
struct GlobPathInput {
  std::variant<std::string, std::vector<std::string>> v;
  std::vector<std::string> paths() const;
  friend bool operator==(const GlobPathInput&, const GlobPathInput&) = default;
};
OW_RL_DECLARE(GlobPathInput);

enum class SymlinkMode { none, internal, all };
OW_RL_DECLARE(SymlinkMode);

struct GlobInput {
  std::string pattern;
  std::optional<GlobPathInput> path;
  std::optional<std::uint64_t> max_results;
  std::optional<bool> respect_ignore_files;
  std::optional<bool> include_hidden;
  std::optional<SymlinkMode> symlink_mode;
  friend bool operator==(const GlobInput&, const GlobInput&) = default;
};
OW_RL_DECLARE(GlobInput);

inline constexpr std::uint64_t kGlobDefaultMaxResults = 1000;
inline constexpr std::size_t kSearchWalkMaxDepth = 96;
inline constexpr std::size_t kGlobWalkThreads = 4;

// "", ".", "./", "./." and the like.
bool is_current_dir_path(std::string_view path);

// The walker settings of the search tools (glob walks with 4 threads, grep with 1).
project_walk::WalkOptions search_walk_options(bool respect_ignore_files, bool include_hidden, SymlinkMode mode,
                                              std::size_t threads);

struct GlobSearchRoot {
  std::filesystem::path walk_root;
  std::filesystem::path display_base;      // the canonical project root
  std::filesystem::path containment_root;  // the canonical project root, or the walk root outside it
  bool root_is_file = false;
};

// Who resolves search roots and how (glob and grep alike).
struct SearchRootRequest {
  std::string prefix;
  std::filesystem::path project_root;
  std::filesystem::path working_dir;
  std::shared_ptr<core::FileAccess> file_access;
};

// One root entry as written: the working directory for "." and its kin (and for a blank entry
// when `blank_is_current_dir`, else "{entry} is empty"); through the file access when the
// context has one, else through `fallback`. Failures come as the model reads them.
std::expected<GlobSearchRoot, std::string> resolve_search_root_entry(
    const SearchRootRequest& request, const std::string& entry, const std::filesystem::path& canonical_root,
    bool blank_is_current_dir,
    const std::function<std::expected<std::filesystem::path, core::ToolError>(const std::string&)>& fallback);

// The rest of `path` below `base` ("" for the base itself), or none when it lies elsewhere.
std::optional<std::string_view> path_below(std::string_view path, std::string_view base);
// Component by component: "/" sorts before every other byte ("a/b" < "a-b" < "a.b").
bool component_path_less(std::string_view a, std::string_view b);
// The canonical path, or "" when it cannot be had.
std::string canonical_text(const std::string& path);

struct GlobMatch {
  std::string display_path;  // the path's bytes, not necessarily UTF-8
  std::int64_t mtime_seconds = 0;  // 0 with 0 nanoseconds when unreadable
  std::uint32_t mtime_nanos = 0;
  friend bool operator==(const GlobMatch&, const GlobMatch&) = default;
};

struct CollectedMatches {
  std::vector<GlobMatch> matches;  // newest first, then by display path
  bool budget_exhausted = false;
};

// Blocks; run it on the blocking pool. A file reached from several roots is kept once, from
// the earliest of them.
CollectedMatches collect_unique_matches(const std::vector<GlobSearchRoot>& roots, const core::CharGlobMatcher& glob,
                                        bool respect_ignore_files, bool include_hidden, SymlinkMode mode,
                                        const std::shared_ptr<const core::NoGoDirSet>& no_go,
                                        const project_walk::WalkBudget& budget);

struct WorkspaceFileSet {
  std::vector<std::filesystem::path> paths;
  bool truncated = false;
  bool budget_exhausted = false;
};

// Every file of the project (ignore files respected, hidden entries skipped), newest first.
std::expected<WorkspaceFileSet, core::ToolError> expand_workspace_file_set(
    const std::filesystem::path& root, const std::shared_ptr<const core::NoGoDirSet>& no_go,
    const std::shared_ptr<core::DeniedAccessChecker>& denied, std::optional<std::size_t> limit, rt::Instant deadline,
    std::shared_ptr<rt::Clock> clock = rt::system_clock());

class GlobTool final : public core::Tool {
 public:
  // `clock` times the walk budget (tests pass their own).
  explicit GlobTool(std::shared_ptr<rt::Clock> clock = rt::system_clock()) : clock_(std::move(clock)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }
  bool callable_from_tool_flow() const override { return true; }

 private:
  std::shared_ptr<rt::Clock> clock_;
};

std::shared_ptr<core::Tool> make_glob_tool();

}  // namespace ow::daemon::tools
