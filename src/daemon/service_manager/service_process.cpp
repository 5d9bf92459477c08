#include "daemon/service_manager/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::service_manager {

namespace {

rt::Task<std::optional<proc::ExitStatus>> wait_for_exit(std::shared_ptr<proc::Child> child) {
  auto status = co_await child->wait();
  if (!status) co_return std::nullopt;
  co_return *status;
}

// Appends all of `bytes`; false on a write error. The log is a local file written in reads of
// at most 8 KiB, so the write is done in place rather than on the blocking pool.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

ServiceProcess::ServiceProcess(std::shared_ptr<proc::Child> child, std::vector<rt::JoinHandle<void>> tasks)
    : child_(child), exit_(rt::spawn(wait_for_exit(child), "service exit")), tasks_(std::move(tasks)) {}

ServiceProcess::~ServiceProcess() {
  if (!exited_ && !exit_.is_finished()) kill_group();
  // The waiter holds the child; a child already killed is reaped at a later spawn.
  if (!exit_.is_finished()) exit_.abort();
}

std::optional<std::uint32_t> ServiceProcess::pid() const {
  const pid_t id = child_->id();
  if (id <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

void ServiceProcess::kill_group() { (void)child_->signal_group(SIGKILL); }

std::vector<std::string> environment_entries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::expected<std::unique_ptr<ServiceProcess>, std::string> spawn_service_process(const LaunchInputs& in) {
  proc::SpawnOptions options;
  options.program = in.bash_path.string();
  options.args = {"-c", in.spec->command};
  options.environment = environment_entries(in.spec->env);
  options.working_directory = in.spec->cwd.string();
  options.stdin_mode = proc::Stdio::inherit;
  options.stdout_mode = proc::Stdio::pipe;
  options.stderr_mode = proc::Stdio::pipe;
  options.own_process_group = true;
  auto spawned = proc::spawn(options);
  if (!spawned) return std::unexpected(spawned.error().display());
  auto child = std::make_shared<proc::Child>(std::move(*spawned));
  const pid_t pid = child->id();
  in.group->set_pgid(pid > 0 ? std::optional<std::int32_t>(static_cast<std::int32_t>(pid)) : std::nullopt);

  std::error_code ec;
  std::filesystem::create_directories(in.shell_dir, ec);
  if (ec) {
    (void)child->signal_group(SIGKILL);
    return std::unexpected(ec.message());
  }
  const std::filesystem::path logs[2] = {in.shell_dir / (in.name + ".stdout"), in.shell_dir / (in.name + ".stderr")};
  std::optional<MatchSender> sender;
  std::optional<MatchReceiver> receiver;
  if (in.spec->notification_match) {
    auto pair = notifier_channel();
    sender.emplace(std::move(pair.first));
    receiver.emplace(std::move(pair.second));
  }
  std::vector<rt::JoinHandle<void>> tasks;
  std::optional<proc::PipeReader> pipes[2] = {child->take_stdout(), child->take_stderr()};
  for (int stream = 0; stream < 2; ++stream) {
    std::shared_ptr<OutputMatchForwarder> forwarder;
    if (sender) forwarder = std::make_shared<OutputMatchForwarder>(stream, *in.spec->notification_match, *sender, in.rate_limit);
    if (!pipes[stream]) continue;
    tasks.push_back(rt::spawn(pump_service_output(std::move(*pipes[stream]), logs[stream], std::move(forwarder)),
                              "service output"));
  }
  if (receiver) {
    sender.reset();   // the forwarders hold the only senders: the notifier ends with them
    std::shared_ptr<jobs::JobRegistry> registry = in.registry;
    NotificationSink sink = [registry, name = in.name](core::NotificationType type, std::string text) -> rt::Task<void> {
      return registry->enqueue_service_notification(name, std::move(type), std::move(text));
    };
    tasks.push_back(rt::spawn(run_output_notifier(in.name, std::move(*receiver), in.rate_limit, std::move(sink),
                                                  rt::current_clock()),
                              "service notifier"));
  }
  return std::make_unique<ServiceProcess>(std::move(child), std::move(tasks));
}

rt::Task<void> pump_service_output(proc::PipeReader pipe, std::filesystem::path log_path,
                                   std::shared_ptr<OutputMatchForwarder> forwarder) {
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) co_return;   // the stream goes unrecorded; the process sees a closed pipe
  std::array<char, kPumpReadBytes> buffer{};
  for (;;) {
    auto read = co_await pipe.read_some(std::span<char>(buffer));
    if (!read || *read == 0) break;
    const std::string_view bytes(buffer.data(), *read);
    if (!write_all(fd, bytes)) break;
    if (forwarder) forwarder->feed(bytes);
  }
  if (forwarder) forwarder->finish();
  ::close(fd);
}

rt::Task<bool> wait_until(ServiceProcess& process, rt::Instant deadline) {
  if (process.exited()) co_return true;
  auto woke = co_await rt::select_biased(process.exit().on_join(), rt::on_deadline(deadline));
  if (woke.index() == 1) co_return false;
  rt::JoinResult<std::optional<proc::ExitStatus>> joined = std::move(std::get<0>(woke));
  process.set_exited(joined ? std::move(*joined) : std::nullopt);
  co_return true;
}

rt::Task<void> stop_service_process(ServiceProcess& process, const jobs::ProcessGroupControl& group) {
  group.terminate();
  const rt::Instant deadline = rt::current_clock().now() + kStopGrace;
  if (co_await wait_until(process, deadline)) co_return;
  group.kill();
  process.kill_group();
  const rt::Instant far = rt::current_clock().now() + std::chrono::seconds(5);
  (void)co_await wait_until(process, far);
}

rt::Task<void> drain_output_tasks(std::vector<rt::JoinHandle<void>>& tasks) {
  std::vector<rt::JoinHandle<void>> taken = std::move(tasks);
  tasks.clear();
  for (rt::JoinHandle<void>& task : taken) {
    const rt::Instant deadline = rt::current_clock().now() + kDrainWait;
    (void)co_await rt::select_biased(task.on_join(), rt::on_deadline(deadline));
  }
}

}  // namespace ow::daemon::service_manager
