// The tool error a failed metadata read of an open project file becomes.
#pragma once

#include "core/error/tool_error.hpp"

namespace ow::core {

// `file_not_found` for a file that is gone (ENOENT), `permission_denied` for every other errno.
ToolError tool_error_for_metadata_failure(int error_number);

}  // namespace ow::core
