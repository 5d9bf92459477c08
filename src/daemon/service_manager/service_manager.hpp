// The session's long-running shell services: named bash processes kept alive across tool calls.
// The manager validates names, reserves one background job per service, starts one supervisor
// task per service and relays stop, restart and shutdown to it over a command channel; the
// supervisor owns the process, relaunches it after failures with growing delays, runs the
// readiness probe and publishes every state change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "core/tool/service_state.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/shell_process/screening.hpp"
#include "daemon/state/session_services.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::service_manager {

inline constexpr std::uint8_t kMaxRestarts = 3;

struct PidCell;
struct SharedRateLimit;
inline constexpr std::string_view kServiceJobPrefix = "shell_service:";

struct ServiceError {
  struct InvalidName {};
  struct NameInUse {};
  struct NamePermanent {
    std::string name;
  };
  struct NotFound {};
  struct JobLimit {};
  struct StartFailed {
    std::string message;
  };
  struct CommandTimedOut {};
  struct ShuttingDown {};
  struct SupervisorExited {};
  std::variant<InvalidName, NameInUse, NamePermanent, NotFound, JobLimit, StartFailed, CommandTimedOut, ShuttingDown,
               SupervisorExited>
      v;
  std::string display() const;
};

// 1 to 64 bytes of ASCII letters, digits, '_' and '-'.
bool is_valid_service_name(std::string_view name);

struct HealthCheck {
  std::string command;
  std::chrono::seconds interval{2};
};

struct ServiceSpec {
  std::string command;   // as the caller wrote it
  std::filesystem::path cwd;
  std::optional<HealthCheck> health_check;
  std::optional<std::string> notification_match;   // absent: matching off
  std::map<std::string, std::string> env;          // the whole environment of the process
};

struct ServiceCommand {
  struct Stop {
    rt::oneshot::Sender<std::monostate> reply;
  };
  struct Restart {
    rt::oneshot::Sender<std::monostate> reply;
  };
  struct Shutdown {
    rt::Instant deadline;
    rt::oneshot::Sender<std::monostate> reply;
  };
  std::variant<Stop, Restart, Shutdown> v;
};

struct ServiceStatus {
  std::string name;
  std::string job_id;
  core::ServiceState state;
  std::optional<std::uint32_t> pid;
  std::uint32_t restarts = 0;
  base::Timestamp started_at;
};

struct StartedService {
  std::string job_id;
  std::optional<std::uint32_t> pid;
};

// The delay before automatic relaunch `attempt`: 1, 1, 2, 4 seconds for attempts 0 to 3, or
// the test build's fixed override.
rt::Duration backoff(std::uint8_t attempt);
// "Running", "Stopped", "Failed", "Restarting { attempt: 2, max: 3 }".
std::string state_text(const core::ServiceState& state);

class ShellServiceManager final : public state::ServiceManager,
                                  public std::enable_shared_from_this<ShellServiceManager> {
 public:
  ShellServiceManager(const std::filesystem::path& sessions_root, const core::SessionId& session_id,
                      std::shared_ptr<jobs::JobRegistry> registry, jobs::EventSender events,
                      shell_process::ShellBehavior shell);

  rt::Task<std::expected<StartedService, ServiceError>> start(std::string name, ServiceSpec spec,
                                                              std::optional<std::string> copy_url);
  rt::Task<std::expected<void, ServiceError>> stop(std::string name);
  rt::Task<std::expected<void, ServiceError>> restart(std::string name);
  std::vector<ServiceStatus> status(const std::optional<std::string>& name) const;
  // Every service gets SIGTERM and until now + 5 s, each waited for at most 7 s; the teardown's
  // own deadline is not used.
  rt::Task<void> shutdown(std::chrono::steady_clock::time_point deadline) override;

  const std::filesystem::path& shell_dir() const { return shell_dir_; }

 private:
  struct Handle {
    rt::mpsc::Sender<ServiceCommand> commands;
    rt::watch::Receiver<core::ServiceState> state;
    std::shared_ptr<PidCell> pid;
    std::shared_ptr<std::atomic<std::uint32_t>> restarts;
    base::Timestamp started_at;
  };
  std::expected<rt::mpsc::Sender<ServiceCommand>, ServiceError> command_sender(const std::string& name) const;
  bool is_retired(const std::string& name) const;

  std::filesystem::path shell_dir_;
  std::shared_ptr<jobs::JobRegistry> registry_;
  jobs::EventSender events_;
  shell_process::ShellBehavior shell_;
  mutable std::mutex services_mutex_;
  std::map<std::string, Handle> services_;
  mutable std::mutex retired_mutex_;
  std::set<std::string> retired_;
  std::atomic<bool> shutting_down_{false};
  std::shared_ptr<SharedRateLimit> rate_limit_;   // made at the first start, under services_mutex_
};

std::shared_ptr<ShellServiceManager> make_service_manager(const std::filesystem::path& sessions_root,
                                                          const core::SessionId& session_id,
                                                          std::shared_ptr<jobs::JobRegistry> registry,
                                                          jobs::EventSender events, shell_process::ShellBehavior shell);

}  // namespace ow::daemon::service_manager
