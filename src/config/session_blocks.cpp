#include "config/session_blocks.hpp"

namespace ow::config {

void validate_exec_config(const ExecConfig& exec, std::vector<ConfigDiagnostic>& out) {
  if (exec.provider_stream_idle_timeout_secs && *exec.provider_stream_idle_timeout_secs > 86400)
    out.push_back(ConfigDiagnostic::make("exec.provider_stream_idle_timeout_secs",
                                         "provider_stream timeout must be <= 86400 seconds"));
}

}  // namespace ow::config
