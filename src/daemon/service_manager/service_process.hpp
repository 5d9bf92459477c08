// The process layer under a service's supervisor: the bash process in a group of its own, its
// two output streams copied into the service's log files (appended across relaunches) and fed to
// the output matcher, the polite-then-forced stop and the bounded wait for the copying tasks.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/jobs/job_primitives.hpp"
#include "daemon/service_manager/output_matcher.hpp"
#include "daemon/service_manager/service_manager.hpp"
#include "proc/child.hpp"
#include "rt/task.hpp"

namespace ow::daemon::service_manager {

inline constexpr std::size_t kPumpReadBytes = 8192;
inline constexpr std::chrono::seconds kStopGrace{5};
inline constexpr std::chrono::seconds kDrainWait{2};

// One launch: the child, the task that waits for its end (the only one that calls wait()), and
// the output tasks. Dropped while the child runs, it kills the child's whole group.
class ServiceProcess {
 public:
  ServiceProcess(std::shared_ptr<proc::Child> child, std::vector<rt::JoinHandle<void>> tasks);
  ServiceProcess(ServiceProcess&&) = delete;
  ~ServiceProcess();

  std::optional<std::uint32_t> pid() const;
  // Selectable: the exit status (absent when waiting failed) once the child has ended.
  rt::JoinHandle<std::optional<proc::ExitStatus>>& exit() { return exit_; }
  // Records the status taken from exit() so later waits return at once.
  void set_exited(std::optional<proc::ExitStatus> status) { exited_.emplace(std::move(status)); }
  const std::optional<std::optional<proc::ExitStatus>>& exited() const { return exited_; }
  std::vector<rt::JoinHandle<void>>& tasks() { return tasks_; }
  void kill_group();

 private:
  std::shared_ptr<proc::Child> child_;
  rt::JoinHandle<std::optional<proc::ExitStatus>> exit_;
  std::optional<std::optional<proc::ExitStatus>> exited_;
  std::vector<rt::JoinHandle<void>> tasks_;
};

struct LaunchInputs {
  std::string name;
  const ServiceSpec* spec = nullptr;
  std::filesystem::path shell_dir;
  std::filesystem::path bash_path;
  std::shared_ptr<jobs::ProcessGroupControl> group;
  std::shared_ptr<jobs::JobRegistry> registry;
  std::shared_ptr<SharedRateLimit> rate_limit;
};

// The environment as "NAME=value" entries, in name order.
std::vector<std::string> environment_entries(const std::map<std::string, std::string>& env);

// The child and its output tasks, or the launch error's text.
std::expected<std::unique_ptr<ServiceProcess>, std::string> spawn_service_process(const LaunchInputs& in);
rt::Task<void> pump_service_output(proc::PipeReader pipe, std::filesystem::path log_path,
                                   std::shared_ptr<OutputMatchForwarder> forwarder);
// SIGTERM to the group, at most 5 s for the child, then SIGKILL.
rt::Task<void> stop_service_process(ServiceProcess& process, const jobs::ProcessGroupControl& group);
// Waits for the child until `deadline`; whether it ended by then.
rt::Task<bool> wait_until(ServiceProcess& process, rt::Instant deadline);
// Each task at most 2 s; one still running then is left to itself.
rt::Task<void> drain_output_tasks(std::vector<rt::JoinHandle<void>>& tasks);

}  // namespace ow::daemon::service_manager
