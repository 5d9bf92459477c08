#include "daemon/session_switch/model_state.hpp"

#include <boost/json.hpp>

#include "base/record/api.hpp"

namespace ow::daemon::session_switch {

config::ModelConfig active_model_config(const config::Config& config, const std::string& name) {
  if (auto it = config.models.find(name); it != config.models.end()) return it->second;
  config::ModelConfig unknown;
  unknown.name = name;
  return unknown;
}

std::vector<core::Message> history_tail(const std::vector<core::Message>& log) {
  std::size_t start = 0;
  for (std::size_t i = log.size(); i-- > 0;) {
    const auto& v = log[i].value;
    if (std::holds_alternative<core::Message::ContextCleared>(v) ||
        std::holds_alternative<core::Message::CompactionFencepost>(v) ||
        std::holds_alternative<core::Message::NativeCompactionBoundaryV1>(v)) {
      start = i + 1;
      break;
    }
  }
  return {log.begin() + static_cast<std::ptrdiff_t>(start), log.end()};
}

std::string assignments_text(const core::RequestOptionAssignmentMap& map) {
  return boost::json::serialize(rl::to_json(map));
}

}  // namespace ow::daemon::session_switch
