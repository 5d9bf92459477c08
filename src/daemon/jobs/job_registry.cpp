#include "daemon/jobs/job_registry.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/tool/jobs_tree.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/jobs/job_internal.hpp"
#include "daemon/jobs/job_labels.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::jobs {
namespace {

constexpr std::string_view kJobRegistryTarget = "ostrawind_daemon::job_registry";

}  // namespace

// The end of one job's task, recorded as its terminal status; the completion event and the
// notification follow only a change the watcher made itself (a cancellation that came first,
// or a delivered terminal state, suppresses them).
rt::Task<void> record_ordinary_end(std::shared_ptr<JobRegistry> registry, std::string handle,
                                   rt::JoinResult<core::BackgroundJobOutput> ended, std::optional<EventSender> events) {
  const std::optional<core::KnownJobKind> kind = registry->job_kind(handle);
  std::int32_t exit_code = 0;
  bool changed = false;
  OutputSummary summary;
  if (!ended) {
    if (ended.error().is_cancelled()) co_return;  // whoever aborted it recorded the status
    core::JobStatus failed{core::JobStatus::Failed{"panicked"}};
    changed = registry->set_status_if_not_cancelled(handle, std::move(failed));
    exit_code = -1;
    summary.tail = "panicked";
    summary.size = summary.tail.size();
  } else {
    core::BackgroundJobOutput done = std::move(*ended);
    exit_code = done.output.is_error ? 1 : 0;
    summary = summarize_output(done.output.content);
    core::JobStatus::Completed completed{exit_code, std::nullopt};
    if (kind == core::KnownJobKind::Shell) completed.timed_out_after_secs = done.timed_out_after_secs;
    core::JobStatus status{completed};
    changed = registry->set_status_and_output(handle, std::move(status), std::move(done.output));
  }
  if (!changed || !events) co_return;
  std::optional<std::string> owner = registry->job_subagent_handle(handle);
  core::DaemonEvent event(core::DaemonEvent::JobCompleted{handle, exit_code, owner});
  (void)co_await events->send(std::move(event));
  co_await registry->enqueue_job_completion_notification(handle, exit_code, std::move(summary.tail), summary.size,
                                                         std::move(owner), std::move(events));
}

namespace {

rt::Task<void> watch_job(std::shared_ptr<JobRegistry> registry, std::string handle,
                         rt::JoinHandle<core::BackgroundJobOutput> task, std::optional<EventSender> events) {
  auto ended = co_await task.join();
  co_await record_ordinary_end(std::move(registry), std::move(handle), std::move(ended), std::move(events));
}

}  // namespace

std::shared_ptr<JobRegistry> JobRegistry::new_with_max_concurrent_subagents(JobRegistryOptions options) {
  auto registry = std::make_shared<JobRegistry>(std::move(options));
  if (auto limit = registry->subagent_concurrency_limit()) {
    OW_LOG_INFO(kJobRegistryTarget, "subagent admission limit configured", {"event", "subagent.admission.startup"},
                {"limit", *limit});
  } else {
    OW_LOG_INFO(kJobRegistryTarget, "subagent admission limit unbounded", {"event", "subagent.admission.startup"},
                {"limit", "unbounded"});
  }
  return registry;
}

JobRegistry::JobRegistry(JobRegistryOptions options)
    : max_concurrent_subagents_(options.max_concurrent_subagents),
      sessions_root_(std::move(options.sessions_root)),
      session_id_(std::move(options.session_id)),
      output_dir_(history::resolve_session_dir(sessions_root_, session_id_) / "shell"),
      subagent_stall_threshold_(options.subagent_stall_threshold),
      job_limit_(options.job_limit.value_or(max_jobs())),
      quiescence_flag_(std::make_shared<std::atomic<bool>>(false)),
      notification_queue_(options.notification_queue ? std::move(options.notification_queue)
                                                     : std::make_shared<session_resume::NotificationQueue>()),
      jobs_revision_(rt::watch::channel<std::uint64_t>(0).first),
      events_tx_(std::optional<EventSender>(std::move(options.events))) {}

std::optional<std::size_t> JobRegistry::subagent_concurrency_limit() const {
  if (max_concurrent_subagents_ && *max_concurrent_subagents_ > 0) return max_concurrent_subagents_;
  return std::nullopt;
}

void JobRegistry::bump_revision() const {
  jobs_revision_.send_modify([](std::uint64_t& r) { ++r; });
}

std::string JobRegistry::choose_handle(const Jobs& jobs, const std::string& tool_name,
                                       const std::optional<std::string>& label) {
  if (!label) return fmt::format("job_{}", next_job_number_.fetch_add(1));
  for (;;) {
    std::string candidate = fmt::format("{}:{}-{}", tool_name, *label, random_handle_suffix());
    if (!jobs.contains(candidate)) return candidate;
  }
}

std::expected<std::string, core::ToolError> JobRegistry::register_background_job_request(
    core::BackgroundJobRequest request) {
  const std::optional<std::string> owner = request.owner;
  // The task starts before admission is decided; a refusal aborts it.
  rt::JoinHandle<core::BackgroundJobOutput> task = rt::spawn(std::move(request.task), "background job");
  const std::string tool_name = request.tool_name.value_or(request.is_tool_flow ? "tool_flow" : "shell");
  const std::size_t pending = pending_reservations_.load();
  std::optional<std::string> handle = jobs_.with([&](Jobs& jobs) -> std::optional<std::string> {
    const auto occupied = static_cast<std::size_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const auto& kv) { return is_active(kv.second.status); }));
    const std::size_t used = occupied > SIZE_MAX - pending ? SIZE_MAX : occupied + pending;
    if (used >= job_limit_) {
      OW_LOG_WARN(kJobRegistryTarget, "subagent rejected: registry job limit reached", {"event", "subagent.admission.rejected"},
                  {"reason", "job_limit_reached"}, {"occupied", occupied}, {"pending", pending}, {"limit", job_limit_});
      return std::nullopt;
    }
    std::string chosen = choose_handle(jobs, tool_name, request.label);
    const base::Timestamp now = base::now_utc();
    JobEntry entry;
    entry.tool_name = tool_name;
    entry.output_stem = request.output_stem;
    entry.command_line = request.command_line;
    entry.parent = owner;
    entry.subagent_handle = owner;
    entry.kind = request.is_tool_flow ? core::KnownJobKind::ToolFlow : core::KnownJobKind::Shell;
    entry.status = core::JobStatus{core::JobStatus::Running{}};
    entry.created_at = entry.updated_at = now;
    entry.started_at = now;
    entry.abort_handle = task.abort_handle();
    jobs.emplace(chosen, std::move(entry));
    return chosen;
  });
  if (!handle) {
    task.abort();
    return std::unexpected(core::ToolError{core::ToolError::JobLimitReached{}});
  }
  bump_revision();
  rt::spawn(watch_job(shared_from_this(), *handle, std::move(task), events_tx_clone()), "job watcher");
  return *handle;
}

bool JobRegistry::change_status(const std::string& handle, core::JobStatus status,
                                std::optional<core::ToolOutput> output, bool finalizing) {
  std::vector<std::string> admitted;
  const bool changed = jobs_.with([&](Jobs& jobs) {
    auto it = jobs.find(handle);
    if (it == jobs.end() || it->second.status.is_terminal()) return false;
    JobEntry& e = it->second;
    const base::Timestamp now = base::now_utc();
    const bool terminal = status.is_terminal();
    e.status = std::move(status);
    e.updated_at = now;
    if (terminal) e.ended_at = now;
    if (output) e.output = std::move(output);
    if (finalizing) e.finalizing = true;
    if (terminal) {
      std::vector<std::string> dispatched = dispatch_queued_subagents(jobs);
      // A sub-agent (or any finalizing job) announces them after its finalization.
      auto& target = (finalizing || e.kind == core::KnownJobKind::Subagent) ? e.deferred_admissions : admitted;
      target.insert(target.end(), dispatched.begin(), dispatched.end());
    }
    return true;
  });
  notify_admitted(admitted);
  if (changed) bump_revision();
  return changed;
}

bool JobRegistry::set_status_and_output(const std::string& handle, core::JobStatus status,
                                        std::optional<core::ToolOutput> output) {
  return change_status(handle, std::move(status), std::move(output), false);
}

bool JobRegistry::set_status_if_not_cancelled(const std::string& handle, core::JobStatus status) {
  return change_status(handle, std::move(status), std::nullopt, false);
}

bool JobRegistry::set_terminal_and_finalizing(const std::string& handle, core::JobStatus status,
                                              std::optional<core::ToolOutput> output) {
  if (!status.is_terminal()) return false;
  return change_status(handle, std::move(status), std::move(output), true);
}

void JobRegistry::set_subagent_report_outcome(const std::string& handle, std::optional<std::string> text) {
  jobs_.with([&](Jobs& jobs) {
    if (auto it = jobs.find(handle); it != jobs.end()) it->second.report_outcome.v = ReportOutcome::Reported{std::move(text)};
  });
}

void JobRegistry::update_subagent_model(const std::string& handle, std::string model) {
  jobs_.with([&](Jobs& jobs) {
    if (auto it = jobs.find(handle); it != jobs.end() && it->second.subagent) it->second.subagent->model = std::move(model);
  });
}

void JobRegistry::set_subagent_model_group(const std::string& handle, std::string group) {
  jobs_.with([&](Jobs& jobs) {
    if (auto it = jobs.find(handle); it != jobs.end() && it->second.subagent)
      it->second.subagent->model_group = std::move(group);
  });
}

std::optional<ReportOutcome> JobRegistry::subagent_report_outcome(const std::string& handle) const {
  return jobs_.with([&](const Jobs& jobs) -> std::optional<ReportOutcome> {
    auto it = jobs.find(handle);
    if (it == jobs.end() || std::holds_alternative<ReportOutcome::NotReported>(it->second.report_outcome.v)) return {};
    return it->second.report_outcome;
  });
}

std::optional<core::ToolOutput> JobRegistry::get_output(const std::string& handle) const {
  return jobs_.with([&](const Jobs& jobs) -> std::optional<core::ToolOutput> {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return std::nullopt;
    return it->second.output;
  });
}

std::optional<core::KnownJobKind> JobRegistry::job_kind(const std::string& handle) const {
  return jobs_.with([&](const Jobs& jobs) -> std::optional<core::KnownJobKind> {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return std::nullopt;
    return it->second.kind;
  });
}

std::optional<std::string> JobRegistry::job_subagent_handle(const std::string& handle) const {
  return jobs_.with([&](const Jobs& jobs) -> std::optional<std::string> {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return std::nullopt;
    return it->second.subagent_handle;
  });
}

std::optional<JobEntry> JobRegistry::entry(const std::string& handle) const {
  return jobs_.with([&](const Jobs& jobs) -> std::optional<JobEntry> {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return std::nullopt;
    return it->second;
  });
}

void JobRegistry::insert_entry_for_testing(std::string handle, JobEntry entry) {
  jobs_.with([&](Jobs& jobs) { jobs.insert_or_assign(std::move(handle), std::move(entry)); });
  bump_revision();
}

std::optional<EventSender> JobRegistry::events_tx_clone() const { return events_tx_.get(); }

void JobRegistry::set_auto_drain_ctx(std::shared_ptr<AutoDrainContext> ctx) {
  (void)auto_drain_ctx_.with([&](std::shared_ptr<AutoDrainContext>& slot) { return std::exchange(slot, std::move(ctx)); });
}

void JobRegistry::set_output_screen(std::shared_ptr<const history::AppendScreen> screen) {
  (void)output_screen_.with(
      [&](std::shared_ptr<const history::AppendScreen>& slot) { return std::exchange(slot, std::move(screen)); });
}

void JobRegistry::shutdown() {
  // Each value is released after its lock, when the returned value goes.
  (void)events_tx_.with([](std::optional<EventSender>& tx) { return std::exchange(tx, std::nullopt); });
  (void)auto_drain_ctx_.with([](std::shared_ptr<AutoDrainContext>& ctx) { return std::exchange(ctx, nullptr); });
}

std::string JobRegistry::generate_subagent_handle(std::string_view prefix,
                                                  const std::optional<std::string>& requested) const {
  return jobs_.with([&](const Jobs& jobs) {
    return reserved_subagent_handles_.with([&](const std::set<std::string>& reserved) {
      return jobs::generate_subagent_handle(prefix, requested, [&](const std::string& candidate) {
        return jobs.contains(candidate) || reserved.contains(candidate);
      });
    });
  });
}

std::vector<AdmissionRecord> JobRegistry::take_pending_admission_records() {
  return pending_admission_records_.with([](std::vector<AdmissionRecord>& records) { return std::exchange(records, {}); });
}

rt::Task<std::optional<core::JobStatus>> JobRegistry::job_status(std::string handle) {
  co_return jobs_.with([&](const Jobs& jobs) -> std::optional<core::JobStatus> {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return std::nullopt;
    return it->second.status;
  });
}

rt::Task<std::expected<void, core::ToolError>> JobRegistry::cancel_job(std::string handle) {
  auto r = co_await cancel(std::move(handle));
  if (!r) co_return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}});
  co_return std::expected<void, core::ToolError>();
}

rt::Task<bool> JobRegistry::has_running_jobs_for_tool(std::string tool_name) {
  co_return jobs_.with([&](const Jobs& jobs) {
    return std::any_of(jobs.begin(), jobs.end(),
                       [&](const auto& kv) { return kv.second.tool_name == tool_name && is_active(kv.second.status); });
  });
}

rt::Task<bool> JobRegistry::has_live_terminating_jobs() {
  co_return jobs_.with([](const Jobs& jobs) {
    return std::any_of(jobs.begin(), jobs.end(), [](const auto& kv) {
      const JobEntry& e = kv.second;
      if (e.parent) return false;
      const bool subagent = e.kind == core::KnownJobKind::Subagent;
      if (!subagent && e.kind != core::KnownJobKind::Shell) return false;
      return is_active(e.status) || (subagent && e.finalizing);
    });
  });
}

std::optional<core::ToolOutput> JobRegistry::job_output(const std::string& handle) { return get_output(handle); }

// What a snapshot copies from an entry under the jobs lock; everything that touches a file or
// another lock waits for build_snapshot.
struct JobRegistry::SnapshotCapture {
  core::JobSnapshot snapshot;
  std::optional<std::string> output_stem;
  std::weak_ptr<LiveConversation> live_conversation;   // a running sub-agent's only
};

JobRegistry::SnapshotCapture JobRegistry::capture_entry(const std::string& handle, const JobEntry& e) {
  SnapshotCapture c;
  core::JobSnapshot& s = c.snapshot;
  s.handle = handle;
  s.tool_name = e.tool_name;
  s.kind = e.kind;
  if (e.parent) s.parent = core::ParentRef{core::ParentRef::Subagent{*e.parent}};
  s.status = e.status;
  s.created_at = e.created_at;
  s.started_at = e.started_at;
  s.updated_at = e.updated_at;
  s.ended_at = e.ended_at;
  s.subagent_handle = e.subagent_handle;
  if (e.subagent) {
    s.subagent_type = e.subagent->subagent_type;
    s.model = e.subagent->model;
    s.model_group = e.subagent->model_group;
  }
  s.copy_url = e.copy_url;
  s.command_line = e.command_line;
  s.subagent_progress = e.subagent_progress;
  s.subagent_progress_header = e.subagent_progress_header;
  s.subagent_activity = e.subagent_activity;
  c.output_stem = e.output_stem;
  if (e.service && e.service->state) s.service_state = e.service->state->borrow();
  if (e.kind == core::KnownJobKind::Subagent && std::holds_alternative<core::JobStatus::Running>(e.status.v))
    c.live_conversation = e.live_conversation;
  return c;
}

namespace {

// How much of a live conversation a snapshot looks at: the recent turn, not the whole run.
constexpr std::size_t kLiveSampleMessages = 32;

// The tool call the sub-agent is executing and, unless a retained text stands, its recent
// activity. The conversation's lock is held only to copy the last messages.
void sample_live_conversation(core::JobSnapshot& s, const std::shared_ptr<LiveConversation>& conversation) {
  const std::vector<core::Message> recent = conversation->with([](const history::HistoryLog& log) {
    const std::vector<core::Message>& messages = log.messages();
    const std::size_t from = messages.size() > kLiveSampleMessages ? messages.size() - kLiveSampleMessages : 0;
    return std::vector<core::Message>(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end());
  });
  s.current_tool = current_tool_from_history(recent);
  if (!s.subagent_activity) {
    std::string activity = summarize_activity(recent);
    if (!activity.empty()) s.subagent_activity = std::move(activity);
  }
}

}  // namespace

core::JobSnapshot JobRegistry::build_snapshot(SnapshotCapture c) const {
  core::JobSnapshot s = std::move(c.snapshot);
  if (c.output_stem) {
    for (core::JobOutputChannel channel : {core::JobOutputChannel::Stdout, core::JobOutputChannel::Stderr}) {
      core::JobOutputChannelSnapshot out;
      out.channel = channel;
      const std::filesystem::path path = output_file_path(output_dir_, *c.output_stem, channel);
      out.path = path.string();
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      out.available = !ec;
      if (!ec) out.bytes = size;
      s.output_channels.push_back(std::move(out));
    }
  }
  if (auto conversation = c.live_conversation.lock()) sample_live_conversation(s, conversation);
  return s;
}

std::vector<core::JobSnapshot> JobRegistry::snapshots() const {
  std::vector<SnapshotCapture> captures = jobs_.with([&](const Jobs& jobs) {
    std::vector<SnapshotCapture> all;
    all.reserve(jobs.size());
    for (const auto& [handle, e] : jobs) all.push_back(capture_entry(handle, e));
    return all;
  });
  std::vector<core::JobSnapshot> out;
  out.reserve(captures.size());
  for (SnapshotCapture& c : captures) out.push_back(build_snapshot(std::move(c)));
  std::stable_sort(out.begin(), out.end(), [](const core::JobSnapshot& a, const core::JobSnapshot& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.handle < b.handle;
  });
  return out;
}

std::optional<core::JobSnapshot> JobRegistry::snapshot(const std::string& handle) const {
  std::optional<SnapshotCapture> capture = jobs_.with([&](const Jobs& jobs) -> std::optional<SnapshotCapture> {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return std::nullopt;
    return capture_entry(handle, it->second);
  });
  if (!capture) return std::nullopt;
  return build_snapshot(std::move(*capture));
}

rt::Task<std::vector<core::JobSnapshot>> JobRegistry::list_job_snapshots() { co_return snapshots(); }

rt::Task<std::optional<core::JobSnapshot>> JobRegistry::job_snapshot(std::string handle) { co_return snapshot(handle); }

void JobRegistry::set_live_conversation(const std::string& handle, std::weak_ptr<LiveConversation> conversation) {
  jobs_.with([&](Jobs& jobs) {
    if (auto it = jobs.find(handle); it != jobs.end()) it->second.live_conversation = std::move(conversation);
  });
}

namespace {

struct PageRead {
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::string bytes;
};

std::optional<PageRead> read_page(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const std::uint64_t total = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  PageRead page;
  page.total = total;
  page.offset = std::min(offset, total);
  const std::uint64_t length = std::min(total - page.offset, limit);
  page.bytes.resize(length);
  in.seekg(static_cast<std::streamoff>(page.offset));
  if (!in) return std::nullopt;
  in.read(page.bytes.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length) return std::nullopt;
  return page;
}

}  // namespace

rt::Task<std::optional<core::JobOutputPage>> JobRegistry::job_output_page(std::string handle,
                                                                          core::JobOutputChannel channel,
                                                                          std::uint64_t offset, std::uint64_t limit) {
  // Services keep their stem in their control record; it joins this lookup with the services.
  std::optional<std::filesystem::path> path = jobs_.with([&](const Jobs& jobs) -> std::optional<std::filesystem::path> {
    auto it = jobs.find(handle);
    if (it == jobs.end() || !it->second.output_stem) return std::nullopt;
    return output_file_path(output_dir_, *it->second.output_stem, channel);
  });
  if (!path) co_return std::nullopt;
  const std::uint64_t effective_limit = std::min(limit, core::kJobOutputPageMaxLimit);
  auto read = rt::spawn_blocking([p = *path, offset, effective_limit] { return read_page(p, offset, effective_limit); });
  auto joined = co_await read.join();
  if (!joined || !*joined) co_return std::nullopt;
  const PageRead& page = **joined;
  core::JobOutputPage out;
  out.handle = handle;
  out.channel = channel;
  out.offset = page.offset;
  out.limit = effective_limit;
  out.total = page.total;
  out.content = base::utf8_lossy(page.bytes);
  co_return out;
}

rt::Task<void> JobRegistry::mark_terminal_delivered(std::string handle, core::JobStatus delivered) {
  co_await drain_delivered_notifications(std::move(handle), std::move(delivered));
}

void JobRegistry::abort_all() {
  // Aborting outside the lock: an abort may finish a task at once, and its watcher takes the lock.
  std::vector<rt::AbortHandle> handles = jobs_.with([](const Jobs& jobs) {
    std::vector<rt::AbortHandle> all;
    for (const auto& [h, e] : jobs) {
      if (e.abort_handle) all.push_back(*e.abort_handle);
    }
    return all;
  });
  for (const rt::AbortHandle& h : handles) h.abort();
}

std::optional<std::string> JobRegistry::subagent_progress_summary(const std::string&) {
  // Sub-agent jobs and their progress ledgers come with the sub-agent runtime; no job has one yet.
  return std::nullopt;
}

std::optional<std::string> JobRegistry::validated_subagent_report(const std::string& handle) {
  auto outcome = subagent_report_outcome(handle);
  if (!outcome) return std::nullopt;
  return std::get<ReportOutcome::Reported>(outcome->v).text;
}

rt::Task<std::expected<void, std::string>> JobRegistry::send_message_to_subagent(std::string handle,
                                                                                  std::string message) {
  co_return jobs_.with([&](Jobs& jobs) -> std::expected<void, std::string> {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return std::unexpected(fmt::format("no job found with id '{}'", handle));
    const JobEntry& e = it->second;
    if (e.kind != core::KnownJobKind::Subagent) return std::unexpected(fmt::format("job '{}' is not a subagent", handle));
    if (e.status.is_terminal()) {
      return std::unexpected(fmt::format(
          "subagent '{}' is no longer running (status: {}) For terminal subagents, use job_result with this job ID to "
          "read retained output, if available. Calling job_result does not reopen the subagent.",
          handle, core::status_label(e.status)));
    }
    if (!e.subagent_inbox) return std::unexpected(fmt::format("subagent '{}' has no message inbox", handle));
    // Appended under the jobs lock (jobs, then inbox), so a sub-agent that ends meanwhile
    // cannot take a message after its last read.
    e.subagent_inbox->with([&](std::deque<std::string>& inbox) { inbox.push_back(std::move(message)); });
    return {};
  });
}

}  // namespace ow::daemon::jobs
