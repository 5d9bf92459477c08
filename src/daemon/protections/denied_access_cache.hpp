#pragma once

#include "core/tool/no_go_dirs.hpp"

namespace ow::daemon::protections {

using core::DeniedAccessCache;

}  // namespace ow::daemon::protections
