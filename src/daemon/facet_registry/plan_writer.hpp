// The session's plan files: their names and numbers, the atomic write that readers never see
// half done, and the plan writer the write_plan and edit_plan tools go through. One plan file
// is active (core::PlanEpoch); a write always starts a new numbered file and makes it active,
// an edit rewrites the active file in place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ids/session_id.hpp"
#include "core/state/durable_state.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"
#include "rt/locked.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace ow::daemon::facet_registry {

// "plan.md" is 1; "plan-<digits>.md" is the digits when they fit in 32 bits; otherwise nothing.
std::optional<std::uint32_t> plan_file_number(std::string_view name);
// "plan.md", or "plan-" ... ".md" (whether or not it has a number).
bool is_plan_file_name(std::string_view name);
// "plan-" + the number with at least three digits + ".md".
std::string plan_file_name(std::uint32_t number);
// A name an interrupted plan write left behind: "." + a numbered plan name + ".tmp-" ...
bool is_orphan_plan_temp_name(std::string_view name);

struct PlanFileError {
  int code = 0;                // errno of the failed step
  std::string message;         // for the log
  bool target_exists = false;  // create mode only: the target name was taken
};

enum class PlanFileMode {
  replace,   // rename over the target
  create,    // link to the target, failing with EEXIST rather than replacing it
};

// Writes `contents` to a temporary sibling, syncs it, and renames (or links) it to `path`,
// then syncs the directory. A reader sees the old file or the new one, never a partial one;
// a failed step removes the temporary. Runs on the calling thread.
std::expected<void, PlanFileError> write_plan_file_atomic_blocking(const std::filesystem::path& path,
                                                                   std::string_view contents,
                                                                   PlanFileMode mode = PlanFileMode::replace);
// The same on the blocking pool.
rt::Task<std::expected<void, PlanFileError>> write_plan_file_atomic(std::filesystem::path path, std::string contents,
                                                                    PlanFileMode mode = PlanFileMode::replace);

struct PlanWriterParts {
  std::filesystem::path sessions_root;
  core::SessionId session_id;
  std::optional<std::filesystem::path> plan_dir;   // unset: the session's own directory
  std::shared_ptr<rt::Locked<core::PlanEpoch>> epoch;
  allowed_paths::SharedAllowedPaths allowed_paths;   // may be null: nothing is granted
  rt::Mutex<std::monostate> write_lock;              // the session's: copies share it
};

class PlanWriterImpl final : public core::PlanWriter {
 public:
  explicit PlanWriterImpl(PlanWriterParts parts) : parts_(std::move(parts)) {}

  rt::Task<std::expected<std::filesystem::path, core::ToolError>> write_plan_entry(std::string plan) override;
  rt::Task<std::expected<std::filesystem::path, core::EditPlanError>> edit_plan_entry(std::string old_text,
                                                                                     std::string new_text) override;
  std::optional<std::filesystem::path> current_plan_path() const override;

  std::filesystem::path plan_directory() const;

 private:
  PlanWriterParts parts_;
};

// The exhaustion refusal's text, shown after "operation not available in this context: ".
inline constexpr std::string_view kPlanNumberingExhausted =
    "plan-file numbering is exhausted: the session directory already contains plan-4294967295.md (the maximum); "
    "archive or remove old plan files before writing a new plan";

}  // namespace ow::daemon::facet_registry
