// The transport's calls for the session's jobs and history, its state and its information.
// A file of its own because every call instantiates a coroutine of its own.
#include "client/daemon_transport.hpp"

#include <algorithm>
#include <set>

#include "base/try.hpp"
#include "client/daemon_transport_lift.hpp"
#include "core/tool/jobs_tree.hpp"

namespace ow::client {
namespace {

template <class T>
using Result = ProductionDaemonTransport::Result<T>;

constexpr std::uint64_t kSidebarPageLimit = 1000;

// A daemon without the window route answers 404 with no error body.
bool window_route_missing(const TuiTransportError& error) {
  const auto* http = std::get_if<TuiTransportError::Http>(&error.v);
  if (!http) return false;
  const auto* unexpected = std::get_if<HttpError::Unexpected>(&http->error.v);
  return unexpected && unexpected->status == 404;
}

// The sidebar's own request: the first page of the active jobs, nothing else asked for.
bool is_sidebar_first_page(const core::JobsWindowRequestV1& request) {
  return request.filter == core::JobsWindowFilter::Active && !request.include_snapshots && request.offset == 0 &&
         !request.anchor && request.folded.empty() && request.search.empty();
}

TuiTransportError invalid_page() { return TuiTransportError{TuiTransportError::Stream{"invalid active jobs page"}}; }

}  // namespace

std::expected<core::JobsWindowResponseV1, TuiTransportError> jobs_window_from_job_list(
    const core::JobsWindowRequestV1& request, std::vector<core::JobSnapshot> snapshots) {
  core::JobsSummaryAccumulator summary;
  std::vector<core::JobSummaryV1> summaries;
  summaries.reserve(snapshots.size());
  for (const core::JobSnapshot& snapshot : snapshots) {
    summaries.push_back(core::JobSummaryV1::from_snapshot(snapshot));
    summary.push(summaries.back());
  }
  const core::HandleSet folded(request.folded.begin(), request.folded.end());
  std::vector<core::JobsTreeRowV1> rows =
      core::visible_rows(summaries, folded, request.filter == core::JobsWindowFilter::Active, request.search);
  if (request.anchor && std::none_of(rows.begin(), rows.end(), [&](const core::JobsTreeRowV1& row) {
        return row.summary.handle == *request.anchor;
      })) {
    return std::unexpected(TuiTransportError{TuiTransportError::Http{HttpError{
        HttpError::Unprocessable{"anchor_not_found", "no visible job with the given anchor"}}}});
  }
  core::JobsWindowResponseV1 window;
  window.start = 0;
  window.total = rows.size();
  window.rows = std::move(rows);
  window.status_counts = {summary.active, summary.completed, summary.failed, summary.cancelled};
  window.active_sidebar =
      core::ActiveJobsSidebarV1{summary.rows, summary.active_top_level, snapshots.size(), summary.has_non_service};
  if (request.include_snapshots) window.snapshots = std::move(snapshots);
  return window;
}

Result<core::JobsWindowResponseV1> ProductionDaemonTransport::list_jobs_window(core::JobsWindowRequestV1 request) const {
  auto first = co_await lift(client_->list_jobs_window(request));
  if (!first) {
    if (!window_route_missing(first.error())) co_return std::unexpected(std::move(first.error()));
    OW_CO_TRY(auto listed, co_await lift(client_->list_jobs()));
    co_return jobs_window_from_job_list(request, std::move(listed));
  }
  if (!is_sidebar_first_page(request) || first->active_sidebar) co_return std::move(*first);

  // Completing the sidebar page by page: each page starts where collection stands.
  const core::JobsStatusCountsV1& counts = first->status_counts;
  const std::uint64_t expected_total = counts.active + counts.completed + counts.failed + counts.cancelled;
  core::JobsSummaryAccumulator summary;
  std::uint64_t collected = 0;
  std::set<std::string, std::less<>> previous_page, this_page;
  std::optional<core::JobsWindowResponseV1> next;
  const core::JobsWindowResponseV1* page = &*first;
  for (;;) {
    if (page->start != collected || (page->rows.empty() && page->start < page->total)) {
      co_return std::unexpected(invalid_page());
    }
    this_page.clear();
    for (const core::JobsTreeRowV1& row : page->rows) {
      if (!row.summary.parent) {
        const bool seen = this_page.contains(row.summary.handle) || previous_page.contains(row.summary.handle);
        this_page.insert(row.summary.handle);
        if (seen) continue;
      }
      summary.push(row.summary);
    }
    collected += page->rows.size();
    if (collected >= page->total) break;
    previous_page.swap(this_page);
    core::JobsWindowRequestV1 follow = request;
    follow.offset = collected;
    follow.limit = kSidebarPageLimit;
    OW_CO_TRY(auto answered, co_await lift(client_->list_jobs_window(std::move(follow))));
    next = std::move(answered);
    page = &*next;
  }
  first->active_sidebar = core::ActiveJobsSidebarV1{summary.rows, summary.active_top_level, expected_total,
                                                    summary.has_non_service};
  co_return std::move(*first);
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
Result<core::DaemonCatalogV1> ProductionDaemonTransport::get_daemon_state() const {
  return lift(client_->get_daemon_state());
}
Result<core::LspStatusResponse> ProductionDaemonTransport::get_lsp_status() const {
  return lift(client_->get_lsp_status());
}
Result<core::VersionResponse> ProductionDaemonTransport::get_version() const {
  return lift(client_->get_version_response());
}
Result<core::HealthResponse> ProductionDaemonTransport::health() const { return lift(client_->health()); }

}  // namespace ow::client
