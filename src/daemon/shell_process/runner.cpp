#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "daemon/shell_process/shell_process.hpp"
#include "proc/start_token.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::shell_process {

namespace {

std::mutex& spawner_mutex() {
  static std::mutex m;
  return m;
}
Spawner& current_spawner() {
  static Spawner s;
  return s;
}

// The record of a running group: a file named by the group's id holding its leader's start
// token, so that a later daemon never signals a group whose id was reused.
void write_group_record(const std::filesystem::path& dir, pid_t pgid) {
  auto token = proc::process_start_token(pgid);
  if (!token) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path path = dir / std::to_string(pgid);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(*token) + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Removed however the run ends, an abort included. An unlink, not worth a trip to the blocking
// pool.
struct GroupRecord {
  std::optional<std::filesystem::path> path;
  ~GroupRecord() {
    if (path) (void)::unlink(path->c_str());
  }
};

std::expected<proc::Child, proc::SpawnError> spawn_child(const proc::SpawnOptions& options) {
  Spawner spawner;
  {
    std::lock_guard lock(spawner_mutex());
    spawner = current_spawner();
  }
  return spawner ? spawner(options) : proc::spawn(options);
}

rt::Task<void> reap_dropped(proc::Child child) { (void)co_await child.wait(); }

using PumpHandle = rt::JoinHandle<std::expected<PumpOutput, int>>;

// What the runner and its completion step share. A child still running when the last holder
// lets go is killed and reaped by a task of its own: the daemon may spawn nothing for hours.
struct RunCtx {
  std::optional<proc::Child> child;
  PumpHandle stdout_pump;
  PumpHandle stderr_pump;
  bool stdout_taken = false;
  bool stderr_taken = false;

  RunCtx() = default;
  RunCtx(const RunCtx&) = delete;
  RunCtx& operator=(const RunCtx&) = delete;
  ~RunCtx() {
    if (!child) return;
    auto polled = child->try_wait();
    if (polled && polled->has_value()) return;
    (void)child->signal(SIGKILL);
    if (rt::Runtime::current() != nullptr) rt::spawn(reap_dropped(std::move(*child)), "shell child reaper");
  }
};

struct Completion {
  proc::ExitStatus status;
  PumpOutput out;
  PumpOutput err;
};

std::string join_failure_text(const rt::JoinError& error) {
  return error.is_panic() ? error.message : std::string("task was cancelled");
}

// Waits for bash, then takes and joins the standard-output pump, then the standard-error one. A
// handle it took is detached when this task is dropped, so the clean-up leaves it alone.
rt::Task<std::expected<Completion, std::string>> completion_step(std::shared_ptr<RunCtx> ctx) {
  auto status = co_await ctx->child->wait();
  if (!status) co_return std::unexpected(os_error_text(status.error().code));
  Completion done;
  done.status = *status;
  if (ctx->stdout_taken) co_return std::unexpected(std::string("stdout pump missing"));
  ctx->stdout_taken = true;
  PumpHandle out_pump = std::move(ctx->stdout_pump);
  auto out = co_await out_pump.join();
  if (!out) co_return std::unexpected(join_failure_text(out.error()));
  if (!*out) co_return std::unexpected(os_error_text(out->error()));
  done.out = std::move(**out);
  if (ctx->stderr_taken) co_return std::unexpected(std::string("stderr pump missing"));
  ctx->stderr_taken = true;
  PumpHandle err_pump = std::move(ctx->stderr_pump);
  auto err = co_await err_pump.join();
  if (!err) co_return std::unexpected(join_failure_text(err.error()));
  if (!*err) co_return std::unexpected(os_error_text(err->error()));
  done.err = std::move(**err);
  co_return done;
}

rt::Task<std::expected<proc::ExitStatus, proc::SysError>> wait_child(std::shared_ptr<RunCtx> ctx) {
  co_return co_await ctx->child->wait();
}

// Makes both tee files exist (created, truncated or kept) before any output arrives.
void prepare_tee_files(const std::filesystem::path& stdout_path, const std::filesystem::path& stderr_path,
                       bool truncate) {
  if (stdout_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(stdout_path.parent_path(), ec);
    if (ec) {
      OW_LOG_WARN(kShellProcessTarget, "failed to create shell output directory", {"err", os_error_text(ec.value())},
                  {"path", stdout_path.parent_path().string()});
    }
  }
  for (const auto* path : {&stdout_path, &stderr_path}) {
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND),
                          0600);
    if (fd < 0) {
      const int err = errno;
      OW_LOG_WARN(kShellProcessTarget, "failed to create shell output tee", {"err", os_error_text(err)},
                  {"path", path->string()});
      continue;
    }
    ::close(fd);
  }
}

std::int64_t elapsed_ms(rt::Instant start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::current_clock().now() - start).count();
}

enum class Interrupt { timed_out, cancelled };

}  // namespace

ScopedSpawner::ScopedSpawner(Spawner spawner) {
  std::lock_guard lock(spawner_mutex());
  previous_ = std::exchange(current_spawner(), std::move(spawner));
}

ScopedSpawner::~ScopedSpawner() {
  std::lock_guard lock(spawner_mutex());
  current_spawner() = std::move(previous_);
}

std::filesystem::path session_running_groups_dir(const std::filesystem::path& session_dir) {
  return session_dir / "shell" / "running";
}

std::size_t end_recorded_process_groups(const std::filesystem::path& dir) {
  std::size_t ended = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::uint64_t token = 0;
    std::ifstream(entry.path()) >> token;
    pid_t pgid = 0;
    try {
      pgid = static_cast<pid_t>(std::stol(name));
    } catch (...) {
      pgid = 0;
    }
    auto alive = pgid > 1 && token > 0 ? proc::is_alive_and_matches(pgid, token) : std::expected<bool, proc::LivenessError>(false);
    if (alive && *alive) {
      OW_LOG_WARN(kShellProcessTarget, "ending a process group an earlier daemon of the session left running",
                  {"pgid", static_cast<std::int64_t>(pgid)});
      (void)::kill(-pgid, SIGKILL);
      ++ended;
    }
    std::filesystem::remove(entry.path(), ec);
  }
  return ended;
}

void ProcessGroupGuard::kill() const {
  if (armed && pgid) (void)::kill(-*pgid, SIGKILL);
}

std::uint64_t timeout_whole_seconds(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return secs == 0 ? 1 : static_cast<std::uint64_t>(secs);
}

rt::Task<std::expected<BashRunOutput, ShellCommandError>> run_bash(ScriptDispatch dispatch, std::optional<OutputTee> tee,
                                                                   std::chrono::nanoseconds timeout, EnvMap env,
                                                                   std::filesystem::path cwd,
                                                                   std::filesystem::path bash) {
  OW_LOG_DEBUG(kShellProcessTarget, "shell_process.run_bash", {"timeout_s", timeout_whole_seconds(timeout)},
               {"tee", tee ? tee->debug() : std::string("None")}, {"cwd", cwd.string()},
               {"env_key_count", env.size()});
  std::shared_ptr<ShellCancellation> no_cancel;
  co_return co_await run_bash_inner(std::move(dispatch), std::move(tee), timeout, std::move(env), std::move(cwd),
                                    std::move(bash), std::move(no_cancel));
}

rt::Task<std::expected<BashRunOutput, ShellCommandError>> run_bash_inner(
    ScriptDispatch dispatch, std::optional<OutputTee> tee, std::chrono::nanoseconds timeout, EnvMap env,
    std::filesystem::path cwd, std::filesystem::path bash, std::shared_ptr<ShellCancellation> cancel) {
  using Result = std::expected<BashRunOutput, ShellCommandError>;
  const std::string_view script_via = dispatch.log_name();
  const std::uint64_t envp_bytes = estimate_envp_bytes(env);
  const std::uint64_t timeout_s = timeout_whole_seconds(timeout);

  proc::SpawnOptions options;
  options.program = bash.string();
  std::uint64_t script_len = 0;
  if (dispatch.kind == ScriptDispatch::Kind::tempfile) {
    options.args = {dispatch.path.string()};
  } else {
    script_len = dispatch.script.size();
    options.args = {"-c", std::move(dispatch.script)};
  }
  options.environment.emplace();
  add_safe_bare_repository_config(env);
  remove_withheld_env(env);
  for (const auto& [name, value] : env) {
    if (is_shell_startup_env_name(name)) continue;
    options.environment->push_back(name + "=" + value);
  }
  options.working_directory = cwd.string();
  options.stdin_mode = proc::Stdio::null;   // bash in its own group would stop on a terminal read
  options.stdout_mode = proc::Stdio::pipe;
  options.stderr_mode = proc::Stdio::pipe;
  options.own_process_group = true;

  if (tee) {
    const std::filesystem::path out_path = tee->stdout_path;
    const std::filesystem::path err_path = tee->stderr_path;
    const bool truncate = tee->truncate;
    auto prepared = rt::spawn_blocking([out_path, err_path, truncate] { prepare_tee_files(out_path, err_path, truncate); },
                                       "shell tee prepare");
    (void)co_await prepared.join();
  }

  const rt::Instant start = rt::current_clock().now();
  auto spawned = spawn_child(options);
  if (!spawned) {
    const int code = spawned.error().error.code;
    if (code == E2BIG) {
      OW_LOG_WARN(kShellProcessTarget, "bash spawn E2BIG; surfacing SpawnE2Big", {"script_len", script_len},
                  {"script_via", script_via}, {"env_key_count", env.size()}, {"envp_bytes", envp_bytes});
      co_return Result(std::unexpect,
                       ShellCommandError{ShellCommandError::SpawnE2Big{std::string(script_via), script_len}});
    }
    OW_LOG_WARN(kShellProcessTarget, "bash spawn failed", {"err", os_error_text(code)});
    co_return Result(std::unexpect, ShellCommandError{ShellCommandError::Spawn{os_error_text(code)}});
  }

  auto ctx = std::make_shared<RunCtx>();
  ctx->child.emplace(std::move(*spawned));
  const pid_t pid = ctx->child->id();
  ProcessGroupGuard guard;
  if (pid > 0) guard.pgid = pid;
  guard.armed = true;
  struct KillOnExit {
    const ProcessGroupGuard& guard;
    ~KillOnExit() { guard.kill(); }
  } kill_on_exit{guard};
  GroupRecord record;   // destroyed before the group is killed: the kill happens either way
  if (tee && tee->group_records && pid > 0) {
    const std::filesystem::path dir = *tee->group_records;
    auto written = rt::spawn_blocking([dir, pid] { write_group_record(dir, pid); }, "shell group record");
    (void)co_await written.join();
    record.path = dir / std::to_string(pid);
  }
  OW_LOG_DEBUG(kShellProcessTarget, "bash spawned", {"pid", pid}, {"script_via", script_via},
               {"script_len", script_len}, {"envp_bytes", envp_bytes});

  PumpOptions out_options;
  PumpOptions err_options;
  out_options.channel = "stdout";
  err_options.channel = "stderr";
  out_options.track_boundary = true;
  if (tee) {
    out_options.tee_path = tee->stdout_path;
    out_options.sink = tee->stdout_sink;
    out_options.truncate = tee->truncate;
    out_options.boundary_mark = tee->stdout_boundary;
    out_options.boundary_line = tee->env_boundary_line;
    err_options.tee_path = tee->stderr_path;
    err_options.sink = tee->stderr_sink;
    err_options.truncate = tee->truncate;
  }
  ctx->stdout_pump = rt::spawn(pump_pipe(ctx->child->take_stdout(), std::move(out_options)), "shell stdout pump");
  ctx->stderr_pump = rt::spawn(pump_pipe(ctx->child->take_stderr(), std::move(err_options)), "shell stderr pump");

  auto completion = rt::spawn(completion_step(ctx), "shell completion");
  rt::AbortOnDrop completion_guard(completion.abort_handle());
  const rt::Instant deadline = rt::saturating_deadline(start, std::chrono::duration_cast<rt::Duration>(timeout));

  std::optional<rt::JoinResult<std::expected<Completion, std::string>>> completed;
  Interrupt interrupt = Interrupt::timed_out;
  if (cancel) {
    auto notified = cancel->notify().notified();
    if (cancel->is_cancelled()) {
      interrupt = Interrupt::cancelled;
    } else {
      auto joined = completion.on_join();
      auto timer = rt::on_deadline(deadline);
      auto outcome = co_await rt::select_biased(notified, joined, timer);
      if (outcome.index() == 0) {
        interrupt = Interrupt::cancelled;
      } else if (outcome.index() == 1) {
        completed.emplace(std::move(std::get<1>(outcome)));
      }
    }
  } else {
    auto joined = completion.on_join();
    auto timer = rt::on_deadline(deadline);
    auto outcome = co_await rt::select_biased(joined, timer);
    if (outcome.index() == 0) completed.emplace(std::move(std::get<0>(outcome)));
  }

  if (completed) {
    std::optional<std::string> failure;
    if (!*completed) {
      failure = join_failure_text(completed->error());
    } else if (!**completed) {
      failure = (*completed)->error();
    }
    if (failure) {
      OW_LOG_WARN(kShellProcessTarget, "bash run failed before completion", {"err", *failure},
                  {"elapsed_ms", elapsed_ms(start)});
      co_return Result(std::unexpect, ShellCommandError{ShellCommandError::ReadOutput{*failure}});
    }
    Completion done = std::move(***completed);
    guard.disarm();
    BashRunOutput output;
    output.exit_code = done.status.code.value_or(-1);
    if (done.status.signal && *done.status.signal >= 1 && *done.status.signal <= 126) output.signal = done.status.signal;
    output.via_tempfile = dispatch.kind == ScriptDispatch::Kind::tempfile;
    output.stdout_total = done.out.total;
    output.stdout_dropped = done.out.dropped;
    output.stdout_gap_at = done.out.gap_at;
    output.stdout_last_boundary = done.out.last_boundary;
    output.stderr_total = done.err.total;
    output.stderr_dropped = done.err.dropped;
    output.stdout_bytes = std::move(done.out.bytes);
    output.stderr_bytes = std::move(done.err.bytes);
    OW_LOG_DEBUG(kShellProcessTarget, "bash completed", {"exit_code", output.exit_code},
                 {"signal", output.signal.value_or(0)}, {"stdout_bytes", output.stdout_bytes.size()},
                 {"stderr_bytes", output.stderr_bytes.size()}, {"elapsed_ms", elapsed_ms(start)});
    co_return output;
  }

  // Interrupted: stop the completion step first so nothing else touches the shared state.
  completion.abort();
  (void)co_await completion.join();
  OW_LOG_WARN(kShellProcessTarget, "bash interrupted; killing process group", {"timeout_s", timeout_s},
              {"cancelled", interrupt == Interrupt::cancelled}, {"pid", pid});
  guard.kill();
  (void)ctx->child->signal(SIGKILL);

  bool reaped = false;
  {
    auto waiter = rt::spawn(wait_child(ctx), "shell child reap");
    auto joined = waiter.on_join();
    auto timer = rt::on_sleep(kChildReapWatchdog);
    auto outcome = co_await rt::select_biased(joined, timer);
    if (outcome.index() == 0) {
      auto& result = std::get<0>(outcome);
      if (result && *result) {
        reaped = true;
      } else {
        const std::string err = result ? os_error_text(result->error().code) : join_failure_text(result.error());
        OW_LOG_ERROR(kShellProcessTarget, "shell child wait failed after interrupt kill", {"err", err}, {"pid", pid});
      }
    } else {
      waiter.abort();
      (void)co_await waiter.join();
      OW_LOG_ERROR(kShellProcessTarget, "shell child did not reap before interrupt cleanup watchdog", {"pid", pid});
    }
  }

  const rt::Instant pump_deadline = rt::current_clock().now() + kPumpCleanupDeadline;
  std::optional<std::string> stuck_channel;
  struct PumpSlot {
    std::string_view channel;
    PumpHandle* handle;
    bool taken;
  };
  std::array<PumpSlot, 2> slots{PumpSlot{"stdout", &ctx->stdout_pump, ctx->stdout_taken},
                                PumpSlot{"stderr", &ctx->stderr_pump, ctx->stderr_taken}};
  for (PumpSlot& slot : slots) {
    if (slot.taken || !slot.handle->valid()) continue;
    auto joined = slot.handle->on_join();
    auto timer = rt::on_deadline(pump_deadline);
    auto outcome = co_await rt::select_biased(joined, timer);
    if (outcome.index() == 0) {
      auto& result = std::get<0>(outcome);
      if (!result) {
        OW_LOG_ERROR(kShellProcessTarget, "shell output pump panicked during interrupt cleanup",
                     {"err", join_failure_text(result.error())}, {"channel", slot.channel});
      } else if (!*result) {
        OW_LOG_ERROR(kShellProcessTarget, "shell output pump failed during interrupt cleanup",
                     {"err", os_error_text(result->error())}, {"channel", slot.channel});
      }
      continue;
    }
    slot.handle->abort();
    auto ended = co_await slot.handle->join();
    if (!ended) {   // the cancellation the abort causes counts too
      OW_LOG_ERROR(kShellProcessTarget, "shell pump abort join failed", {"err", join_failure_text(ended.error())},
                   {"channel", slot.channel});
    } else if (ended && !*ended) {
      OW_LOG_ERROR(kShellProcessTarget, "aborted shell pump returned an error", {"err", os_error_text(ended->error())},
                   {"channel", slot.channel});
    }
    OW_LOG_ERROR(kShellProcessTarget,
                 "shell output pump exceeded interrupt cleanup deadline; abort/join escalation used",
                 {"channel", slot.channel});
    if (!stuck_channel) stuck_channel = std::string(slot.channel);
  }

  if (stuck_channel) co_return Result(std::unexpect, ShellCommandError{ShellCommandError::CleanupJoin{*stuck_channel}});
  if (!reaped) co_return Result(std::unexpect, ShellCommandError{ShellCommandError::CleanupJoin{"child"}});
  if (interrupt == Interrupt::cancelled) co_return Result(std::unexpect, ShellCommandError{ShellCommandError::Cancelled{}});
  co_return Result(std::unexpect, ShellCommandError{ShellCommandError::TimedOut{timeout_s}});
}

}  // namespace ow::daemon::shell_process
