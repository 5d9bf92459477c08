// grep: lines of project files that match one or more regular expressions (RE2 syntax), as
// "path:line:col:text" with "path-line-text" context lines, over one or several search roots.
// Files are collected first (walk, de-duplication, path order), then searched one by one; the
// count limit stops the whole search at the first line beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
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
#include "daemon/protections/secret_protections.hpp"
#include "daemon/tools/glob.hpp"
#include "rt/clock.hpp"

namespace re2 {
class RE2;
}

namespace ow::daemon::tools {

// One regular expression or a list of them.
struct GrepPatternInput {
  std::variant<std::string, std::vector<std::string>> v;
  std::vector<std::string> entries() const { return GlobPathInput{v}.paths(); }
  friend bool operator==(const GrepPatternInput&, const GrepPatternInput&) = default;
};
OW_RL_DECLARE(GrepPatternInput);

// One search root or a list of them.
struct GrepPathInput {
  std::variant<std::string, std::vector<std::string>> v;
  std::vector<std::string> entries() const { return GlobPathInput{v}.paths(); }
  bool is_list() const { return v.index() == 1; }
  friend bool operator==(const GrepPathInput&, const GrepPathInput&) = default;
};
OW_RL_DECLARE(GrepPathInput);

struct GrepInput {
  GrepPatternInput pattern;
  std::optional<GrepPathInput> path;
  std::optional<std::string> include;
  std::optional<std::uint64_t> context_lines;
  std::optional<std::uint64_t> max_results;
  std::optional<bool> respect_ignore_files;
  std::optional<bool> include_hidden;
  friend bool operator==(const GrepInput&, const GrepInput&) = default;
};
OW_RL_DECLARE(GrepInput);

inline constexpr std::uint64_t kGrepDefaultMaxResults = 500;
inline constexpr std::size_t kGrepLineLimit = 160;

// The patterns as one alternation, matching within a line only; RE2's message when one of
// them does not compile.
std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_grep_patterns(
    const std::vector<std::string>& patterns);

struct GrepSearch {
  std::vector<GlobSearchRoot> roots;
  std::shared_ptr<const re2::RE2> matcher;
  std::optional<core::CharGlobMatcher> include;
  bool respect_ignore_files = true;
  bool include_hidden = false;
  std::size_t context_lines = 0;
  std::uint64_t limit = kGrepDefaultMaxResults;
  std::shared_ptr<const core::NoGoDirSet> no_go;
  std::shared_ptr<core::DeniedAccessChecker> denied;
  std::vector<std::string> secret_paths;
  // Fenced files of the project (`fence_root`, canonical) are never searched.
  std::shared_ptr<const core::AgentBlockChecker> fence;
  std::filesystem::path fence_root;
  // Opens files outside the display base; without it they are skipped.
  std::shared_ptr<core::FileAccess> file_access;
};

struct GrepSearchResult {
  std::string output;  // the printed lines, as read (not necessarily UTF-8)
  bool truncated = false;
  bool budget_exhausted = false;
};

// Blocks; run it on the blocking pool.
GrepSearchResult run_grep_search(const GrepSearch& search, const project_walk::WalkBudget& budget);

// Output lines holding any non-empty secret word removed.
std::string filter_protected_grep_lines(std::string_view text, const protections::GrepFilter& filter);
// Lines longer than 160 bytes cut at a character boundary with "..." appended; the lines are
// joined without a final newline.
std::string truncate_result_lines(std::string_view text);

class GrepTool final : public core::Tool {
 public:
  // `clock` times the walk budget (tests pass their own).
  explicit GrepTool(std::shared_ptr<rt::Clock> clock = rt::system_clock()) : clock_(std::move(clock)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  // The call with the protection filter the permission layer chose for it (none: nothing is
  // filtered); `execute` passes the filter the tool was bound to.
  rt::Task<core::ToolOutput> execute_filtered(boost::json::value input, const core::ToolContext& context,
                                              std::shared_ptr<const protections::GrepFilter> filter) const;
  // The same tool for one call, its output filtered by what the permission gate chose.
  std::shared_ptr<GrepTool> bound_to(std::shared_ptr<const protections::GrepFilter> filter) const;
  bool is_read_only() const override { return true; }
  bool callable_from_tool_flow() const override { return true; }

 private:
  std::shared_ptr<rt::Clock> clock_;
  std::shared_ptr<const protections::GrepFilter> filter_;
};

std::shared_ptr<core::Tool> make_grep_tool();

}  // namespace ow::daemon::tools
