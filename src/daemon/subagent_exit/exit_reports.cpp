#include "daemon/subagent_exit/exit_reports.hpp"

#include <map>
#include <mutex>
#include <tuple>

namespace ow::daemon::subagent {
namespace {

using Key = std::tuple<std::string, std::string, std::string>;

struct Register {
  std::mutex mutex;
  std::map<Key, std::string, std::less<>> reports;
};

Register& exit_report_register() {
  static Register instance;
  return instance;
}

}  // namespace

bool register_exit_report(const core::ToolContext& context, std::string report) {
  if (!context.subagent_handle || context.subagent_handle->empty() || !context.tool_use_id) return false;
  Register& r = exit_report_register();
  Key key{context.session_id, *context.subagent_handle, *context.tool_use_id};
  std::lock_guard lock(r.mutex);
  r.reports.insert_or_assign(std::move(key), std::move(report));
  return true;
}

void record_exit_report(const core::ToolContext& context, std::string report) {
  (void)register_exit_report(context, std::move(report));
}

std::optional<std::string> lookup_exit_report(std::string_view session_id, std::string_view handle,
                                              std::string_view call_id) {
  Register& r = exit_report_register();
  const Key key{std::string(session_id), std::string(handle), std::string(call_id)};
  std::lock_guard lock(r.mutex);
  const auto found = r.reports.find(key);
  if (found == r.reports.end()) return std::nullopt;
  return found->second;
}

ExitReportCleanup::~ExitReportCleanup() {
  Register& r = exit_report_register();
  std::lock_guard lock(r.mutex);
  for (auto it = r.reports.begin(); it != r.reports.end();) {
    if (std::get<0>(it->first) == session_id_ && std::get<1>(it->first) == handle_) {
      it = r.reports.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ow::daemon::subagent
