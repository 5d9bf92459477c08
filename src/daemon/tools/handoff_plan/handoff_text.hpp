// Names and small constructors every part of the hand-off shares.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "core/error/tool_error.hpp"

namespace ow::daemon::handoff_plan {

inline constexpr std::string_view kHandoffPlan = "handoff_plan";
inline constexpr std::string_view kWritePlan = "write_plan";

// "operation not available in this context: {reason}".
inline core::ToolError unavailable_error(std::string reason) {
  return core::ToolError{core::ToolError::Unavailable{std::move(reason)}};
}

// The path as text, invalid UTF-8 replaced.
inline std::string plan_path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace ow::daemon::handoff_plan
