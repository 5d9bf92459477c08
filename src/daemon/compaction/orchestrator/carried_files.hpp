// The files a summary compaction carries past its summary point: the active plan whole, the
// flagged files (included ones read, referenced ones named) and the paths that bound which
// included files may be read. Blocking; run it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/message/compaction_records.hpp"
#include "core/state/state_values.hpp"

namespace ow::daemon::compaction {

struct CarriedFilesInputs {
  std::vector<std::pair<std::string, core::FlagMode>> flags;   // flag order
  std::filesystem::path project_dir;                           // as configured
  std::optional<std::filesystem::path> plan_path;              // as the plan epoch records it
  std::optional<std::filesystem::path> goal_path;              // session directory joined with the goal file
};

struct ActivePlan {
  std::filesystem::path path;
  std::string text;
  std::filesystem::path canonical;
};

struct CarriedFiles {
  std::optional<ActivePlan> plan;
  std::optional<std::filesystem::path> project_root;
  std::optional<std::filesystem::path> goal_path;
  std::vector<core::IncludedFileEntry> included;
  std::vector<std::filesystem::path> referenced;
};

// The error is the text the compaction fails with: only the active plan ends it; everything
// else is left out with a warning.
std::expected<CarriedFiles, std::string> gather_carried_files(const CarriedFilesInputs& inputs);

}  // namespace ow::daemon::compaction
