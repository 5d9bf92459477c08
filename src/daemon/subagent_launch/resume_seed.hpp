// The history a forked sub-agent starts from: the prior sub-agent's log read back (never
// written), reused as it is, or, when it carries provider-native state the target model cannot
// consume, made portable with one transition message at its end.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/subagent_launch/model_selection.hpp"
#include "daemon/subagent_launch/prepare_error.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::provider_history {
class NativeContextRecords;
}
namespace ow::daemon::agent_loop::request {
class PortableContextConverter;
}

namespace ow::daemon::subagent {

struct SubagentResumeSeed {
  std::vector<core::Message> messages;
  friend bool operator==(const SubagentResumeSeed&, const SubagentResumeSeed&) = default;
};

// What the resume step reads of the shared state.
struct ResumeSources {
  std::filesystem::path sessions_root;
  core::SessionId session_id;
  std::shared_ptr<const config::EffectiveConfig> config;
  std::shared_ptr<const state::ProviderMap> providers;
  // Interrupts a portable conversion; none: nothing does.
  std::optional<rt::watch::Receiver<bool>> shutdown;
  // Null: the process's own.
  const agent_loop::provider_history::NativeContextRecords* records = nullptr;
  const agent_loop::request::PortableContextConverter* converter = nullptr;
};

ResumeSources resume_sources(const state::AppState& state);

// `handle` as the caller gave it; it names the file through subagent_log_path.
rt::Task<std::expected<SubagentResumeSeed, SubagentPrepareError>> resolve_resume_seed(std::string handle,
                                                                                      SubagentSelection target,
                                                                                      ResumeSources sources);

}  // namespace ow::daemon::subagent
