#include "daemon/source_control/repo_latch.hpp"

#include "daemon/source_control/source_control.hpp"

namespace ow::daemon::source_control {

void RepoLatchProbe::compare_kinds() {
  const std::optional<SourceControlKind> here = detect_kind(current_dir);
  const std::optional<SourceControlKind> project = detect_kind(project_dir);
  if (here && project && *here != *project) directories_differ = true;
}

RepoLatchProbe repo_latch_probe(const core::DurableSessionState& state, const std::filesystem::path& project_dir) {
  RepoLatchProbe probe;
  probe.current_dir = state.cwd.current();
  probe.project_dir = project_dir;
  const auto latch = state.session_scratch.find(std::string(kRepoHooksDisabledKey));
  probe.latch_held = latch != state.session_scratch.end() && latch->second.is_bool() && latch->second.as_bool();
  return probe;
}

}  // namespace ow::daemon::source_control
