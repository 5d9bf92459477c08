#include "daemon/service_manager/supervisor.hpp"

#include <signal.h>

#include <charconv>

#include "build_settings/build_settings.hpp"
#include "core/event/daemon_event.hpp"
#include "daemon/service_manager/service_process.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::service_manager {

rt::Duration backoff(std::uint8_t attempt) {
  const std::string_view override_ms = build_settings::service_backoff_override_ms();
  if (!override_ms.empty()) {
    std::uint64_t ms = 0;
    const auto* end = override_ms.data() + override_ms.size();
    auto parsed = std::from_chars(override_ms.data(), end, ms);
    if (parsed.ec == std::errc() && parsed.ptr == end) return std::chrono::milliseconds(ms);
  }
  const unsigned exponent = attempt == 0 ? 0 : static_cast<unsigned>(attempt - 1);
  return std::chrono::seconds(std::int64_t{1} << std::min(exponent, 30u));
}

namespace {

// A readiness probe's task, aborted when the handle goes (a stopped service's probe must not
// outlive it, and neither may the probe's own child).
struct ProbeTask {
  std::optional<rt::JoinHandle<void>> task;
  ~ProbeTask() { abort(); }
  void abort() {
    if (task) task->abort();
    task.reset();
  }
};

// Kills a probe command's group when the probe is aborted while the command runs.
struct ProbeChildGuard {
  proc::Child* child;
  bool reaped = false;
  ~ProbeChildGuard() {
    if (!reaped) (void)child->signal_group(SIGKILL);
  }
};

core::ToolOutput stopped_output() { return core::ToolOutput::success("service stopped"); }

class Supervisor {
 public:
  explicit Supervisor(std::shared_ptr<SupervisorArgs> args) : a_(std::move(args)), rate_limit_(a_->rate_limit) {
    if (!rate_limit_) rate_limit_ = shared_rate_limiter(rt::current_clock());
  }

  std::expected<std::unique_ptr<ServiceProcess>, std::string> launch() {
    LaunchInputs in;
    in.name = a_->name;
    in.spec = &a_->spec;
    in.shell_dir = a_->shell_dir;
    in.bash_path = a_->bash_path;
    in.group = a_->group;
    in.registry = a_->registry;
    in.rate_limit = rate_limit_;
    return spawn_service_process(in);
  }

  rt::Task<void> publish(core::ServiceState state, std::optional<std::uint32_t> pid) {
    (void)a_->state.send_replace(state);
    core::DaemonEvent event(core::DaemonEvent::ServiceStateChanged{a_->name, state, pid, attempt_, std::nullopt});
    (void)co_await a_->events.send(std::move(event));   // a closed channel is ignored
  }

  rt::Task<void> notify(core::NotificationType type) {
    std::string name = a_->name;
    std::string no_text;
    co_await a_->registry->enqueue_service_notification(std::move(name), std::move(type), std::move(no_text));
  }

  void start_probe() {
    if (!a_->spec.health_check) return;
    probe_.abort();
    probe_.task.emplace(rt::spawn(run_health_probe(*a_->spec.health_check, a_->spec.env, a_->spec.cwd, a_->bash_path,
                                                   a_->name, a_->registry),
                                  "service probe"));
  }

  // The end of a relaunch that did not start: nothing runs any more, so the last state shown
  // must not stay Running or Restarting with a pid.
  rt::Task<core::ToolOutput> relaunch_failed() {
    a_->pid->set(std::nullopt);
    co_await publish(core::ServiceState{core::ServiceState::Failed{}}, std::nullopt);
    co_return core::ToolOutput::error("service restart failed");
  }

  void set_attempt(std::uint8_t attempt) {
    attempt_ = attempt;
    a_->restarts->store(attempt);
  }

  std::shared_ptr<SupervisorArgs> a_;
  std::shared_ptr<SharedRateLimit> rate_limit_;
  std::unique_ptr<ServiceProcess> process_;
  ProbeTask probe_;
  std::uint8_t attempt_ = 0;
};

void answer(rt::oneshot::Sender<std::monostate>& reply) { (void)reply.send(std::monostate{}); }

// What a command asks, with its reply taken out.
struct Asked {
  enum class Kind { stop, restart, shutdown } kind;
  rt::oneshot::Sender<std::monostate> reply;
  rt::Instant deadline{};
};
Asked asked(ServiceCommand command) {
  if (auto* s = std::get_if<ServiceCommand::Stop>(&command.v)) return Asked{Asked::Kind::stop, std::move(s->reply)};
  if (auto* r = std::get_if<ServiceCommand::Restart>(&command.v))
    return Asked{Asked::Kind::restart, std::move(r->reply)};
  auto& d = std::get<ServiceCommand::Shutdown>(command.v);
  return Asked{Asked::Kind::shutdown, std::move(d.reply), d.deadline};
}

core::ServiceState running() { return core::ServiceState{core::ServiceState::Running{}}; }
core::ServiceState stopped() { return core::ServiceState{core::ServiceState::Stopped{}}; }
core::ServiceState failed() { return core::ServiceState{core::ServiceState::Failed{}}; }

}  // namespace

rt::Task<core::ToolOutput> supervise_service(std::shared_ptr<SupervisorArgs> args) {
  Supervisor s(std::move(args));
  SupervisorArgs& a = *s.a_;
  {
    auto launched = s.launch();
    if (!launched) {
      std::string text = launched.error();
      (void)a.ready.send(ReadyReply(std::in_place_index<1>, text));
      co_return core::ToolOutput::error(std::move(text));
    }
    s.process_ = std::move(*launched);
  }
  a.pid->set(s.process_->pid());
  co_await s.publish(running(), s.process_->pid());
  (void)a.ready.send(ReadyReply(std::in_place_index<0>, s.process_->pid()));
  s.start_probe();

  enum class Phase { running, delay, failed } phase = Phase::running;
  for (;;) {
    if (phase == Phase::running) {
      auto woke = co_await rt::select_biased(s.process_->exit().on_join(), a.commands.on_recv());
      if (woke.index() == 0) {
        rt::JoinResult<std::optional<proc::ExitStatus>> joined = std::move(std::get<0>(woke));
        std::optional<proc::ExitStatus> status;
        if (joined) status = std::move(*joined);
        s.probe_.abort();
        s.process_->set_exited(status);
        a.group->kill();   // whatever the service left behind in its group
        a.group->set_pgid(std::nullopt);
        co_await drain_output_tasks(s.process_->tasks());
        a.pid->set(std::nullopt);
        s.process_.reset();
        if (status && status->code == 0) {
          co_await s.publish(stopped(), std::nullopt);
          co_return stopped_output();
        }
        const std::optional<std::int32_t> code = status ? status->code : std::nullopt;
        if (s.attempt_ >= kMaxRestarts) {
          co_await s.publish(failed(), std::nullopt);
          core::NotificationType type{core::NotificationType::ServiceFailed{a.name, code}};
          co_await s.notify(std::move(type));
          phase = Phase::failed;
          continue;
        }
        s.set_attempt(static_cast<std::uint8_t>(s.attempt_ + 1));
        const core::ServiceState restarting{core::ServiceState::Restarting{s.attempt_, kMaxRestarts}};
        co_await s.publish(restarting, std::nullopt);
        core::NotificationType type{core::NotificationType::ServiceRestart{a.name, s.attempt_, kMaxRestarts, code}};
        co_await s.notify(std::move(type));
        phase = Phase::delay;
        continue;
      }
      std::optional<ServiceCommand> command = std::move(std::get<1>(woke));
      if (!command) co_return core::ToolOutput::error("service supervisor exited");
      Asked ask = asked(std::move(*command));
      s.probe_.abort();
      if (ask.kind == Asked::Kind::restart) {
        co_await stop_service_process(*s.process_, *a.group);
        co_await drain_output_tasks(s.process_->tasks());
        s.process_.reset();
        s.set_attempt(0);
        auto launched = s.launch();
        if (!launched) co_return co_await s.relaunch_failed();
        s.process_ = std::move(*launched);
        a.pid->set(s.process_->pid());
        co_await s.publish(running(), s.process_->pid());
        answer(ask.reply);
        s.start_probe();
        continue;
      }
      if (ask.kind == Asked::Kind::stop) {
        co_await stop_service_process(*s.process_, *a.group);
        a.group->kill();
      } else {
        a.group->terminate();
        if (ask.deadline > rt::current_clock().now()) {
          const bool ended = co_await wait_until(*s.process_, ask.deadline);
          if (!ended) {
            a.group->kill();
            s.process_->kill_group();
            (void)co_await wait_until(*s.process_, rt::current_clock().now() + kStopGrace);
          }
        }
        a.group->kill();
      }
      co_await drain_output_tasks(s.process_->tasks());
      a.pid->set(std::nullopt);
      s.process_.reset();
      co_await s.publish(stopped(), std::nullopt);
      answer(ask.reply);
      co_return stopped_output();
    }

    if (phase == Phase::delay) {
      const rt::Instant until = rt::current_clock().now() + backoff(s.attempt_);
      auto woke = co_await rt::select_biased(a.commands.on_recv(), rt::on_deadline(until));
      std::optional<Asked> ask;
      if (woke.index() == 0) {
        std::optional<ServiceCommand> command = std::move(std::get<0>(woke));
        if (command) ask.emplace(asked(std::move(*command)));
      }
      if (ask && ask->kind != Asked::Kind::restart) {
        co_await s.publish(stopped(), std::nullopt);
        answer(ask->reply);
        co_return stopped_output();
      }
      if (ask) s.set_attempt(0);
      auto launched = s.launch();
      if (!launched) co_return co_await s.relaunch_failed();
      s.process_ = std::move(*launched);
      a.pid->set(s.process_->pid());
      co_await s.publish(running(), s.process_->pid());
      if (ask) answer(ask->reply);
      s.start_probe();
      phase = Phase::running;
      continue;
    }

    // Failed: no process runs; the job stays open until a command comes.
    std::optional<ServiceCommand> command = co_await a.commands.recv();
    if (!command) co_return stopped_output();
    Asked ask = asked(std::move(*command));
    if (ask.kind != Asked::Kind::restart) {
      co_await s.publish(stopped(), std::nullopt);
      answer(ask.reply);
      co_return stopped_output();
    }
    s.set_attempt(0);
    auto launched = s.launch();
    if (!launched) co_return co_await s.relaunch_failed();
    s.process_ = std::move(*launched);
    a.pid->set(s.process_->pid());
    co_await s.publish(running(), s.process_->pid());
    answer(ask.reply);
    phase = Phase::running;   // no readiness probe on this path
  }
}

rt::Task<void> run_health_probe(HealthCheck check, std::map<std::string, std::string> env, std::filesystem::path cwd,
                                std::filesystem::path bash_path, std::string name,
                                std::shared_ptr<jobs::JobRegistry> registry) {
  proc::SpawnOptions options;
  options.program = bash_path.string();
  options.args = {"-c", check.command};
  options.environment = environment_entries(env);
  options.working_directory = cwd.string();
  options.stdin_mode = proc::Stdio::null;
  options.stdout_mode = proc::Stdio::null;
  options.stderr_mode = proc::Stdio::null;
  options.own_process_group = true;
  for (;;) {
    auto spawned = proc::spawn(options);
    if (spawned) {
      proc::Child child = std::move(*spawned);
      ProbeChildGuard guard{&child};
      auto status = co_await child.wait();
      guard.reaped = true;
      if (status && status->success()) {
        core::NotificationType type{core::NotificationType::ServiceHealthCheckPassed{name}};
        std::string no_text;
        co_await registry->enqueue_service_notification(name, std::move(type), std::move(no_text));
        co_return;
      }
    }
    co_await rt::sleep(check.interval);
  }
}

}  // namespace ow::daemon::service_manager
