// The session's language-server pool behind the state's interface, with its idle reaper.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "config/daemon.hpp"
#include "daemon/state/session_services.hpp"

namespace ow::daemon::lsp_trace {
class LspProtocolTraceFactory;
}

namespace ow::daemon::state {

// A pool configured from `daemon.lsp` (none: the defaults), logging servers' stderr into
// `log_dir` when given and tracing through `trace` when set.
std::shared_ptr<LspPool> session_lsp_pool(const config::LspConfig* section, std::optional<std::filesystem::path> log_dir,
                                          std::shared_ptr<lsp_trace::LspProtocolTraceFactory> trace);

}  // namespace ow::daemon::state
