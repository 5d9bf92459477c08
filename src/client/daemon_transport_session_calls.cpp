// The transport's calls for the session's jobs and history, its state and its information.
// A file of its own because every call instantiates a coroutine of its own.
#include "client/daemon_transport.hpp"

#include "client/daemon_transport_lift.hpp"

namespace ow::client {
namespace {

template <class T>
using Result = ProductionDaemonTransport::Result<T>;

}  // namespace

Result<core::JobsWindowResponseV1> ProductionDaemonTransport::list_jobs_window(core::JobsWindowRequestV1 request) const {
  return lift(client_->list_jobs_window(std::move(request)));
}
Result<core::JobSnapshot> ProductionDaemonTransport::get_job(std::string handle) const {
  return lift(client_->get_job(std::move(handle)));
}
Result<core::JobOutputPage> ProductionDaemonTransport::get_job_output(std::string handle, core::JobOutputChannel channel,
                                                                      std::optional<std::uint64_t> offset,
                                                                      std::optional<std::uint64_t> limit) const {
  return lift(client_->get_job_output(std::move(handle), channel, offset, limit));
}
Result<core::JobResultResponse> ProductionDaemonTransport::get_job_result(std::string handle) const {
  return lift(client_->get_job_result(std::move(handle)));
}
Result<void> ProductionDaemonTransport::cancel_job(std::string handle) const {
  return lift(client_->cancel_job(std::move(handle)));
}
Result<core::SessionHistorySnapshot> ProductionDaemonTransport::get_history(std::optional<std::uint64_t> offset,
                                                                            std::optional<std::uint64_t> limit) const {
  return lift(client_->get_history(offset, limit));
}
Result<SubagentHistoryWindow> ProductionDaemonTransport::get_subagent_history_windowed(
    std::string handle, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) const {
  return lift(client_->get_subagent_history_windowed(std::move(handle), offset, limit));
}

Result<core::SessionStateSnapshot> ProductionDaemonTransport::get_state() const { return lift(client_->get_state()); }
Result<core::SessionTitleResponse> ProductionDaemonTransport::set_title(std::string title) const {
  return lift(client_->set_title(std::move(title)));
}
Result<core::SessionStarResponse> ProductionDaemonTransport::toggle_session_star() const {
  return lift(client_->toggle_session_star());
}
Result<core::FileCatalogResponse> ProductionDaemonTransport::list_files(bool include_ignored,
                                                                        std::optional<std::string> path,
                                                                        std::optional<std::string> query,
                                                                        std::optional<std::uint64_t> limit) const {
  return lift(client_->list_files(include_ignored, std::move(path), std::move(query), limit));
}
Result<core::PluginsStatusResponse> ProductionDaemonTransport::get_plugins() const { return lift(client_->get_plugins()); }
Result<core::LspStatusResponse> ProductionDaemonTransport::get_lsp_status() const {
  return lift(client_->get_lsp_status());
}
Result<core::VersionResponse> ProductionDaemonTransport::get_version() const {
  return lift(client_->get_version_response());
}
Result<core::HealthResponse> ProductionDaemonTransport::health() const { return lift(client_->health()); }

}  // namespace ow::client
