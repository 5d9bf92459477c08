#include "daemon/service_manager/service_manager.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/jobs/job_output.hpp"
#include "daemon/jobs/job_reservations.hpp"
#include "daemon/service_manager/output_matcher.hpp"
#include "daemon/service_manager/supervisor.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::service_manager {

namespace {

constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kCommandLabelBytes = 4096;
constexpr std::size_t kCommandChannelCapacity = 16;
constexpr std::chrono::seconds kReplyWait{10};
constexpr std::chrono::seconds kShutdownGrace{5};
constexpr std::chrono::seconds kShutdownReplyWait{7};

template <class T>
std::unexpected<ServiceError> service_error(T variant) {
  return std::unexpected(ServiceError{std::move(variant)});
}

// Waits for a command's reply: carried out, dropped (the supervisor is gone) or too late.
rt::Task<std::expected<void, ServiceError>> await_reply(rt::oneshot::Receiver<std::monostate>& reply,
                                                        rt::Duration wait) {
  const rt::Instant deadline = rt::current_clock().now() + wait;
  auto woke = co_await rt::select_biased(reply.on_recv(), rt::on_deadline(deadline));
  if (woke.index() == 1) co_return service_error(ServiceError::CommandTimedOut{});
  if (!std::get<0>(woke)) co_return service_error(ServiceError::SupervisorExited{});
  co_return std::expected<void, ServiceError>();
}

}  // namespace

std::string ServiceError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InvalidName>) return "invalid service name";
        if constexpr (std::is_same_v<E, NameInUse>) return "service name is already in use";
        if constexpr (std::is_same_v<E, NamePermanent>)
          return fmt::format(
              "service name '{}' is permanent for this session because it was stopped; start the service under a new "
              "name",
              e.name);
        if constexpr (std::is_same_v<E, NotFound>) return "service not found";
        if constexpr (std::is_same_v<E, JobLimit>) return "service job limit reached";
        if constexpr (std::is_same_v<E, StartFailed>) return fmt::format("service failed to start: {}", e.message);
        if constexpr (std::is_same_v<E, CommandTimedOut>) return "service command timed out";
        if constexpr (std::is_same_v<E, ShuttingDown>) return "service is shutting down";
        if constexpr (std::is_same_v<E, SupervisorExited>) return "service supervisor exited";
      },
      v);
}

bool is_valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string state_text(const core::ServiceState& state) {
  if (std::holds_alternative<core::ServiceState::Running>(state.v)) return "Running";
  if (std::holds_alternative<core::ServiceState::Stopped>(state.v)) return "Stopped";
  if (std::holds_alternative<core::ServiceState::Failed>(state.v)) return "Failed";
  const auto& r = std::get<core::ServiceState::Restarting>(state.v);
  return fmt::format("Restarting {{ attempt: {}, max: {} }}", r.attempt, r.max);
}

ShellServiceManager::ShellServiceManager(const std::filesystem::path& sessions_root, const core::SessionId& session_id,
                                         std::shared_ptr<jobs::JobRegistry> registry, jobs::EventSender events,
                                         shell_process::ShellBehavior shell)
    : shell_dir_(history::resolve_session_dir(sessions_root, session_id) / "shell"),
      registry_(std::move(registry)),
      events_(std::move(events)),
      shell_(std::move(shell)) {}

bool ShellServiceManager::is_retired(const std::string& name) const {
  std::lock_guard lock(retired_mutex_);
  return retired_.contains(name);
}

std::expected<rt::mpsc::Sender<ServiceCommand>, ServiceError> ShellServiceManager::command_sender(
    const std::string& name) const {
  std::lock_guard lock(services_mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return service_error(ServiceError::NotFound{});
  return it->second.commands;
}

namespace {

// The supervisor's task, made outside any coroutine frame.
rt::JoinHandle<core::ToolOutput> start_supervisor(std::shared_ptr<SupervisorArgs> args) {
  return rt::spawn(supervise_service(std::move(args)), "service supervisor");
}

}  // namespace

rt::Task<std::expected<StartedService, ServiceError>> ShellServiceManager::start(std::string name, ServiceSpec spec,
                                                                                 std::optional<std::string> copy_url) {
  if (shutting_down_.load()) co_return service_error(ServiceError::ShuttingDown{});
  if (!is_valid_service_name(name)) co_return service_error(ServiceError::InvalidName{});
  if (is_retired(name)) co_return service_error(ServiceError::NamePermanent{name});
  std::shared_ptr<SharedRateLimit> rate_limit;
  {
    std::lock_guard lock(services_mutex_);
    if (services_.contains(name)) co_return service_error(ServiceError::NameInUse{});
    if (!rate_limit_) rate_limit_ = shared_rate_limiter(rt::current_clock());
    rate_limit = rate_limit_;
  }
  auto reservation =
      registry_->reserve_service_job(name, jobs::truncate_to_char_boundary(spec.command, kCommandLabelBytes), copy_url);
  if (!reservation) {
    if (reservation.error() == jobs::ServiceReservationError::JobLimit) co_return service_error(ServiceError::JobLimit{});
    co_return service_error(ServiceError::NameInUse{});
  }

  auto command_pair = rt::mpsc::channel<ServiceCommand>(kCommandChannelCapacity);
  rt::mpsc::Sender<ServiceCommand> commands = std::move(command_pair.first);
  auto state_pair = rt::watch::channel(core::ServiceState{core::ServiceState::Stopped{}});
  rt::watch::Receiver<core::ServiceState> state_rx = std::move(state_pair.second);
  auto ready_pair = rt::oneshot::channel<ReadyReply>();
  rt::oneshot::Receiver<ReadyReply> ready_rx = std::move(ready_pair.second);
  auto group = std::make_shared<jobs::ProcessGroupControl>();
  auto pid = std::make_shared<PidCell>();
  auto restarts = std::make_shared<std::atomic<std::uint32_t>>(0);

  auto args = std::make_shared<SupervisorArgs>(SupervisorArgs{name, std::move(spec), shell_dir_, shell_.bash_path,
                                                              registry_, std::move(command_pair.second),
                                                              std::move(state_pair.first), events_, group, pid,
                                                              restarts, std::move(ready_pair.first), rate_limit});
  rt::JoinHandle<core::ToolOutput> task = start_supervisor(std::move(args));

  const rt::Instant deadline = rt::current_clock().now() + kReplyWait;
  auto woke = co_await rt::select_biased(ready_rx.on_recv(), rt::on_deadline(deadline));
  std::optional<std::optional<std::uint32_t>> started_pid;
  std::optional<ServiceError> failure;
  if (woke.index() == 1) {
    failure = ServiceError{ServiceError::CommandTimedOut{}};
  } else {
    auto reply = std::move(std::get<0>(woke));
    if (!reply) {
      failure = ServiceError{ServiceError::CommandTimedOut{}};
    } else if (reply->index() == 1) {
      failure = ServiceError{ServiceError::StartFailed{std::get<1>(*reply)}};
    } else {
      started_pid = std::get<0>(*reply);
    }
  }
  if (failure) {
    group->kill();
    task.abort();
    co_return std::unexpected(std::move(*failure));   // the reservation goes with this frame
  }

  jobs::ServiceControl control;
  control.stem = name;
  control.state = state_rx;
  control.process_group = group;
  auto attached = reservation->attach(std::move(task), std::move(control));
  if (!attached) {
    group->kill();
    co_return service_error(ServiceError::SupervisorExited{});
  }
  {
    std::lock_guard lock(services_mutex_);
    services_.emplace(name, Handle{commands, state_rx, pid, restarts, base::now_utc()});
  }
  co_return StartedService{reservation->job_id(), *started_pid};
}

rt::Task<std::expected<void, ServiceError>> ShellServiceManager::stop(std::string name) {
  if (!is_valid_service_name(name)) co_return service_error(ServiceError::InvalidName{});
  OW_CO_TRY(auto sender, command_sender(name));
  auto reply_pair = rt::oneshot::channel<std::monostate>();
  rt::oneshot::Receiver<std::monostate> reply = std::move(reply_pair.second);
  ServiceCommand command{ServiceCommand::Stop{std::move(reply_pair.first)}};
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return service_error(ServiceError::SupervisorExited{});
  auto answered = co_await await_reply(reply, kReplyWait);
  if (!answered) co_return answered;
  {
    std::lock_guard lock(retired_mutex_);
    retired_.insert(name);
  }
  co_return answered;
}

rt::Task<std::expected<void, ServiceError>> ShellServiceManager::restart(std::string name) {
  if (!is_valid_service_name(name)) co_return service_error(ServiceError::InvalidName{});
  if (is_retired(name)) co_return service_error(ServiceError::NamePermanent{name});
  OW_CO_TRY(auto sender, command_sender(name));
  auto reply_pair = rt::oneshot::channel<std::monostate>();
  rt::oneshot::Receiver<std::monostate> reply = std::move(reply_pair.second);
  ServiceCommand command{ServiceCommand::Restart{std::move(reply_pair.first)}};
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return service_error(ServiceError::SupervisorExited{});
  co_return co_await await_reply(reply, kReplyWait);
}

std::vector<ServiceStatus> ShellServiceManager::status(const std::optional<std::string>& name) const {
  std::vector<ServiceStatus> out;
  std::lock_guard lock(services_mutex_);
  for (const auto& [service, h] : services_) {
    if (name && *name != service) continue;
    out.push_back(ServiceStatus{service, std::string(kServiceJobPrefix) + service, h.state.borrow(), h.pid->get(),
                                h.restarts->load(), h.started_at});
  }
  return out;
}

namespace {

rt::Task<void> shut_one(rt::mpsc::Sender<ServiceCommand> sender, rt::Instant deadline) {
  auto reply_pair = rt::oneshot::channel<std::monostate>();
  rt::oneshot::Receiver<std::monostate> reply = std::move(reply_pair.second);
  ServiceCommand command{ServiceCommand::Shutdown{deadline, std::move(reply_pair.first)}};
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return;
  (void)co_await await_reply(reply, kShutdownReplyWait);
}

rt::JoinHandle<void> start_shut_one(rt::mpsc::Sender<ServiceCommand> sender, rt::Instant deadline) {
  return rt::spawn(shut_one(std::move(sender), deadline), "service shutdown");
}

}  // namespace

rt::Task<void> ShellServiceManager::shutdown(std::chrono::steady_clock::time_point) {
  shutting_down_.store(true);
  std::vector<rt::mpsc::Sender<ServiceCommand>> senders;
  {
    std::lock_guard lock(services_mutex_);
    for (const auto& [name, h] : services_) senders.push_back(h.commands);
  }
  const rt::Instant deadline = rt::current_clock().now() + kShutdownGrace;
  std::vector<rt::JoinHandle<void>> all;
  for (auto& sender : senders) all.push_back(start_shut_one(std::move(sender), deadline));
  for (auto& one : all) (void)co_await one.join();
}

std::shared_ptr<ShellServiceManager> make_service_manager(const std::filesystem::path& sessions_root,
                                                          const core::SessionId& session_id,
                                                          std::shared_ptr<jobs::JobRegistry> registry,
                                                          jobs::EventSender events, shell_process::ShellBehavior shell) {
  return std::make_shared<ShellServiceManager>(sessions_root, session_id, std::move(registry), std::move(events),
                                               std::move(shell));
}

}  // namespace ow::daemon::service_manager
