// One service's supervisor task: launches the process, relaunches it after failures with
// growing delays (at most three times until a restart request resets the count), runs the
// readiness probe, carries out stop, restart and shutdown, and ends with the job's result.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/tool/tool_output.hpp"
#include "daemon/jobs/job_primitives.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/service_manager/output_matcher.hpp"
#include "daemon/service_manager/service_manager.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::service_manager {

// The supervisor's first answer: the pid of the running process (possibly unknown), or the
// launch error's text.
using ReadyReply = std::variant<std::optional<std::uint32_t>, std::string>;

// The pid while a process runs; read by status, written by the supervisor only.
struct PidCell {
  mutable std::mutex mutex;
  std::optional<std::uint32_t> pid;
  void set(std::optional<std::uint32_t> value) {
    std::lock_guard lock(mutex);
    pid = value;
  }
  std::optional<std::uint32_t> get() const {
    std::lock_guard lock(mutex);
    return pid;
  }
};

struct SupervisorArgs {
  std::string name;
  ServiceSpec spec;
  std::filesystem::path shell_dir;
  std::filesystem::path bash_path;
  std::shared_ptr<jobs::JobRegistry> registry;
  rt::mpsc::Receiver<ServiceCommand> commands;
  rt::watch::Sender<core::ServiceState> state;
  jobs::EventSender events;
  std::shared_ptr<jobs::ProcessGroupControl> group;
  std::shared_ptr<PidCell> pid;
  std::shared_ptr<std::atomic<std::uint32_t>> restarts;
  rt::oneshot::Sender<ReadyReply> ready;
  std::shared_ptr<SharedRateLimit> rate_limit;   // the session's, shared by every service
};

rt::Task<core::ToolOutput> supervise_service(std::shared_ptr<SupervisorArgs> args);

// Runs the health command every interval until it exits 0, then queues one
// ServiceHealthCheckPassed. Its output goes nowhere.
rt::Task<void> run_health_probe(HealthCheck check, std::map<std::string, std::string> env, std::filesystem::path cwd,
                                std::filesystem::path bash_path, std::string name,
                                std::shared_ptr<jobs::JobRegistry> registry);

}  // namespace ow::daemon::service_manager
