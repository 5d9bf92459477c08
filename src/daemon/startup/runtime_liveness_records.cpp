// Field tables of the liveness trail's records, keys in the order the trail's readers expect.
#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "daemon/startup/runtime_liveness_loop.hpp"

namespace ow::daemon::runtime_liveness {

using namespace ow::rl;

OW_RL_DEFINE(WorkerSnapshot,
  record<WorkerSnapshot>("WorkerSnapshot",
    field<&WorkerSnapshot::index>("index"),
    field<&WorkerSnapshot::thread_id>("thread_id"),
    field<&WorkerSnapshot::poll_count>("poll_count"),
    field<&WorkerSnapshot::park_count>("park_count"),
    field<&WorkerSnapshot::park_unpark_count>("park_unpark_count"),
    field<&WorkerSnapshot::noop_count>("noop_count"),
    field<&WorkerSnapshot::steal_count>("steal_count"),
    field<&WorkerSnapshot::steal_operations>("steal_operations"),
    field<&WorkerSnapshot::local_schedule_count>("local_schedule_count"),
    field<&WorkerSnapshot::overflow_count>("overflow_count"),
    field<&WorkerSnapshot::local_queue_depth>("local_queue_depth"),
    field<&WorkerSnapshot::mean_poll_time_ns>("mean_poll_time_ns"),
    field<&WorkerSnapshot::total_busy_duration_ms>("total_busy_duration_ms")))

OW_RL_DEFINE(RuntimeSnapshot,
  record<RuntimeSnapshot>("RuntimeSnapshot",
    field<&RuntimeSnapshot::num_workers>("num_workers"),
    field<&RuntimeSnapshot::num_blocking_threads>("num_blocking_threads"),
    field<&RuntimeSnapshot::num_idle_blocking_threads>("num_idle_blocking_threads"),
    field<&RuntimeSnapshot::blocking_queue_depth>("blocking_queue_depth"),
    field<&RuntimeSnapshot::num_alive_tasks>("num_alive_tasks"),
    field<&RuntimeSnapshot::spawned_tasks_count>("spawned_tasks_count"),
    field<&RuntimeSnapshot::remote_schedule_count>("remote_schedule_count"),
    field<&RuntimeSnapshot::budget_forced_yield_count>("budget_forced_yield_count"),
    field<&RuntimeSnapshot::global_queue_depth>("global_queue_depth"),
    field<&RuntimeSnapshot::io_driver_fd_registered_count>("io_driver_fd_registered_count"),
    field<&RuntimeSnapshot::io_driver_fd_deregistered_count>("io_driver_fd_deregistered_count"),
    field<&RuntimeSnapshot::io_driver_ready_count>("io_driver_ready_count"),
    field<&RuntimeSnapshot::poll_time_histogram_enabled>("poll_time_histogram_enabled"),
    field<&RuntimeSnapshot::workers>("workers")))

OW_RL_DEFINE(TickRecord,
  record<TickRecord>("TickRecord",
    field<&TickRecord::type>("type"),
    field<&TickRecord::ts>("ts"),
    field<&TickRecord::tick>("tick"),
    field<&TickRecord::status>("status"),
    field<&TickRecord::runtime_probe>("runtime_probe"),
    field<&TickRecord::writer_state>("writer_state"),
    field<&TickRecord::log_bytes>("log_bytes"),
    field<&TickRecord::dropped_lines>("dropped_lines"),
    field<&TickRecord::dropped_notifications>("dropped_notifications"),
    field<&TickRecord::canary_observed>("canary_observed"),
    field<&TickRecord::num_workers>("num_workers"),
    field<&TickRecord::num_blocking_threads>("num_blocking_threads"),
    field<&TickRecord::blocking_queue_depth>("blocking_queue_depth"),
    field<&TickRecord::num_alive_tasks>("num_alive_tasks"),
    field<&TickRecord::global_queue_depth>("global_queue_depth")))

OW_RL_DEFINE(LogPipeline,
  record<LogPipeline>("LogPipeline",
    field<&LogPipeline::bytes>("bytes"),
    field<&LogPipeline::dropped_lines>("dropped_lines"),
    field<&LogPipeline::state>("state")))

OW_RL_DEFINE(ThreadState,
  record<ThreadState>("ThreadState",
    field<&ThreadState::name>("name"),
    field<&ThreadState::state>("state")))

OW_RL_DEFINE(AlertRecord,
  record<AlertRecord>("AlertRecord",
    field<&AlertRecord::type>("type"),
    field<&AlertRecord::alert>("alert"),
    field<&AlertRecord::ts>("ts"),
    field<&AlertRecord::last_probe_age_ms>("last_probe_age_ms"),
    field<&AlertRecord::probe_ever_advanced>("probe_ever_advanced"),
    field<&AlertRecord::canary_observed>("canary_observed"),
    field<&AlertRecord::log_pipeline>("log_pipeline"),
    field<&AlertRecord::runtime>("runtime"),
    field<&AlertRecord::thread_states>("thread_states", null_when_absent)))

OW_RL_DEFINE(DisarmedRecord,
  record<DisarmedRecord>("DisarmedRecord",
    field<&DisarmedRecord::type>("type"),
    field<&DisarmedRecord::ts>("ts"),
    field<&DisarmedRecord::reason>("reason")))

namespace {

template <class T>
std::optional<std::string> encoded_line(const T& record) {
  std::string out;
  out.reserve(128);
  try {
    rl::append_json(out, record);
  } catch (const rl::WriteError&) {
    return std::nullopt;
  }
  out.push_back('\n');
  return out;
}

}  // namespace

std::optional<std::string> tick_line(const TickRecord& r) { return encoded_line(r); }
std::optional<std::string> alert_line(const AlertRecord& r) { return encoded_line(r); }

std::string disarmed_line(std::string_view ts, std::string_view reason) {
  auto line = encoded_line(DisarmedRecord{"disarmed", std::string(ts), std::string(reason)});
  return line ? std::move(*line) : std::string("{\"type\":\"disarmed\"}\n");
}

}  // namespace ow::daemon::runtime_liveness
