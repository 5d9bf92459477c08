#include "daemon/shell_monitor/shell_monitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/shell_env/shell_env.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"

namespace ow::daemon::shell_monitor {

namespace {

using shell_env::EnvCapturePolicy;
using shell_exec::kTailLimit;
using shell_exec::tail_bytes;
using shell_exec::tail_str;
using shell_process::os_error_text;

constexpr std::string_view kEnvNote =
    "\nnote: shell environment capture was unavailable; session environment left unchanged";

std::string_view channel_name(bool stdout_channel) { return stdout_channel ? "stdout" : "stderr"; }

std::filesystem::path final_path(const std::filesystem::path& dir, std::string_view stem, bool stdout_channel) {
  return dir / fmt::format("{}.{}", stem, channel_name(stdout_channel));
}

void ensure_output_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    OW_LOG_WARN(kTarget, "failed to create shell monitor output directory", {"err", os_error_text(ec.value())},
                {"path", dir.string()});
  }
}

// Drops a capture the run printed before it was interrupted or cut short: the log keeps only
// what the command itself wrote.
void cut_log_at(const std::filesystem::path& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > offset &&
      ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    OW_LOG_WARN(kTarget, "failed to cut the environment capture out of the shell monitor log",
                {"err", os_error_text(errno)}, {"path", path.string()});
  }
  ::close(fd);
}

// Steps 3 and 4 of an attempt: the directory, then per channel a fresh empty attempt file
// renamed over the final name, so a reader of the final name never sees an older attempt.
void prepare_attempt_paths_blocking(const std::filesystem::path& dir, const std::string& stem, std::uint64_t attempt) {
  ensure_output_dir(dir);
  for (const bool stdout_channel : {true, false}) {
    const std::filesystem::path attempt_path =
        dir / fmt::format("{}.attempt-{}.{}", stem, attempt, channel_name(stdout_channel));
    const int fd = ::open(attempt_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      OW_LOG_WARN(kTarget, "failed to create shell monitor attempt output", {"path", attempt_path.string()},
                  {"err", os_error_text(errno)});
      continue;
    }
    ::close(fd);
    const std::filesystem::path published = final_path(dir, stem, stdout_channel);
    if (::rename(attempt_path.c_str(), published.c_str()) != 0) {
      OW_LOG_WARN(kTarget, "failed to publish shell monitor output", {"path", published.string()},
                  {"err", os_error_text(errno)});
      (void)::unlink(attempt_path.c_str());   // attempt files never remain
    }
  }
}

rt::Task<void> prepare_monitor_attempt_paths(std::filesystem::path dir, std::string stem, std::uint64_t attempt) {
  auto job = rt::spawn_blocking([dir, stem, attempt] { prepare_attempt_paths_blocking(dir, stem, attempt); },
                                "shell monitor attempt files");
  (void)co_await job.join();
}

rt::Task<void> cut_capture(std::filesystem::path path, std::uint64_t offset) {
  auto job = rt::spawn_blocking([path, offset] { cut_log_at(path, offset); }, "shell monitor log cut");
  (void)co_await job.join();
}

// What the final write puts under the final names. A stream whose memory copy lost its middle
// is left as the tee wrote it (the only whole copy), cut at the capture's boundary.
struct FinalOutput {
  std::optional<std::string> stdout_bytes;
  std::optional<std::string> stderr_bytes;
  std::optional<std::uint64_t> cut_stdout_at;
};

rt::Task<void> persist_final_attempt(std::filesystem::path stdout_path, std::filesystem::path stderr_path,
                                     FinalOutput output, std::filesystem::path dir) {
  const std::optional<std::uint64_t> cut = output.stdout_bytes ? std::nullopt : output.cut_stdout_at;
  auto prepared = rt::spawn_blocking(
      [dir, stdout_path, cut] {
        ensure_output_dir(dir);
        if (cut) cut_log_at(stdout_path, *cut);
      },
      "shell monitor final output");
  (void)co_await prepared.join();
  // Named arguments: gcc 12 mishandles temporaries inside a co_await expression.
  if (output.stdout_bytes) {
    std::string label = "shell monitor stdout";
    (void)co_await shell_process::persist_shell_output(stdout_path, std::move(*output.stdout_bytes), std::move(label));
  }
  if (output.stderr_bytes) {
    std::string label = "shell monitor stderr";
    (void)co_await shell_process::persist_shell_output(stderr_path, std::move(*output.stderr_bytes), std::move(label));
  }
}

// The user's part of an attempt's standard output, and the capture when one is whole in memory.
// A failed attempt printed no boundary of the wrapper's: nothing is cut (an empty `boundary`).
shell_env::FlowbackEnvCapture split_attempt_stdout(const BashRunOutput& run, EnvCapturePolicy policy,
                                                   std::string_view boundary = {}) {
  const std::string_view all = run.stdout_bytes;
  if (policy == EnvCapturePolicy::Skip || run.stdout_dropped == 0) {
    return shell_env::split_stdout_bytes_and_env_capture_with_boundary(all, policy, boundary);
  }
  shell_env::FlowbackEnvCapture capture;
  if (!run.stdout_last_boundary) {
    capture.stdout_bytes = all;
  } else if (*run.stdout_last_boundary >= run.stdout_gap_at + run.stdout_dropped) {
    capture = shell_env::split_env_capture_at(all, static_cast<std::size_t>(*run.stdout_last_boundary - run.stdout_dropped),
                                              boundary.size());
  } else {
    const auto cut = static_cast<std::size_t>(std::min<std::uint64_t>(*run.stdout_last_boundary, run.stdout_gap_at));
    capture.stdout_bytes = all.substr(0, cut);
    OW_LOG_WARN(kTarget, "shell environment capture crossed output beyond the in-memory bound; ignored");
  }
  return capture;
}

FinalOutput final_output_of(BashRunOutput& run, std::string_view visible_stdout,
                            const std::shared_ptr<shell_process::BoundaryMark>& mark) {
  FinalOutput out;
  if (run.stdout_dropped == 0) out.stdout_bytes = std::string(visible_stdout);
  if (run.stderr_dropped == 0) out.stderr_bytes = run.stderr_bytes;
  if (mark) out.cut_stdout_at = mark->get();
  return out;
}

std::uint64_t whole_seconds(rt::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Seconds as a clock duration, saturating instead of overflowing.
rt::Duration saturating_seconds(std::uint64_t seconds) {
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(rt::Duration::max()).count());
  if (seconds >= kMaxSeconds) return rt::Duration::max();
  return std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// start + seconds, or nothing when that passes the clock's end.
std::optional<rt::Instant> budget_deadline(rt::Instant start, std::uint64_t seconds) {
  const rt::Duration room = rt::Instant::max() - start;
  if (seconds > whole_seconds(room)) return std::nullopt;
  return start + saturating_seconds(seconds);
}

rt::Task<AttemptResult> run_attempt_with_bash(AttemptRun run) {
  std::optional<shell_process::OutputTee> tee(std::move(run.tee));
  co_return co_await shell_process::run_bash_with_e2big_retry(std::move(run.script), std::move(tee), run.timeout,
                                                              std::move(run.env), std::move(run.cwd),
                                                              std::move(run.shell_behavior), std::move(run.scripts_dir),
                                                              shell_process::ShellTempfileKind::Monitor);
}

}  // namespace

AttemptRunner bash_attempt_runner() { return &run_attempt_with_bash; }

std::optional<rt::Duration> attempt_timeout(std::optional<std::uint64_t> attempt_timeout_seconds, rt::Instant deadline,
                                            rt::Instant now) {
  if (now >= deadline) return std::nullopt;
  const rt::Duration remaining = deadline - now;
  const std::uint64_t remaining_whole = whole_seconds(remaining);
  if (attempt_timeout_seconds) {
    return remaining_whole < *attempt_timeout_seconds ? remaining : saturating_seconds(*attempt_timeout_seconds);
  }
  if (remaining_whole == 0) return remaining;
  return saturating_seconds(remaining_whole);
}

bool should_retry(rt::Instant now, rt::Instant deadline, rt::Duration retry_delay) {
  if (now >= deadline) return false;
  return retry_delay < deadline - now;
}

using LastOutcome = std::optional<AttemptResult>;

core::ToolOutput monitor_failure_output(const std::optional<AttemptResult>& last, std::uint64_t attempts,
                                        std::uint64_t elapsed_seconds, std::uint64_t max_wait_seconds,
                                        bool background) {
  std::string detail;
  if (!last) {
    detail = "last_error=max_wait_seconds elapsed before another attempt could start";
  } else if (!*last) {
    detail = "last_error=" + last->error().display();
  } else {
    const BashRunOutput& run = **last;
    const EnvCapturePolicy policy = background ? EnvCapturePolicy::Skip : EnvCapturePolicy::Capture;
    const shell_env::FlowbackEnvCapture capture = split_attempt_stdout(run, policy);
    detail = fmt::format("last_exit_code={}\nstdout:\n{}\nstderr:\n{}", run.exit_code,
                         tail_str(base::utf8_lossy(capture.stdout_bytes), kTailLimit),
                         tail_bytes(run.stderr_bytes, kTailLimit));
  }
  return core::ToolOutput::error(fmt::format("shell_monitor failed\nattempts={}\nelapsed_seconds={}\nmax_wait_seconds={}\n{}",
                                             attempts, elapsed_seconds, max_wait_seconds, detail));
}

core::ToolOutput invalid_input(std::string_view tool_name_prefix, std::string_view message) {
  return core::invalid_tool_input_output(tool_name_prefix, kToolName, message);
}

rt::Task<core::ToolOutput> run_shell_monitor(ShellMonitorRequest request) {
  co_return co_await run_shell_monitor_with(std::move(request), bash_attempt_runner());
}

rt::Task<core::ToolOutput> run_shell_monitor_with(ShellMonitorRequest request, AttemptRunner runner) {
  rt::Clock& clock = rt::current_clock();
  const rt::Instant start = clock.now();
  const std::optional<rt::Instant> deadline = budget_deadline(start, request.max_wait_seconds);
  if (!deadline) co_return invalid_input(request.tool_name_prefix, "max_wait_seconds is too large");

  const EnvCapturePolicy policy = request.background ? EnvCapturePolicy::Skip : EnvCapturePolicy::Capture;
  const rt::Duration retry_delay = saturating_seconds(request.retry_seconds);
  const std::filesystem::path stdout_path = final_path(request.output_dir, request.stem, true);
  const std::filesystem::path stderr_path = final_path(request.output_dir, request.stem, false);

  std::uint64_t attempts = 0;
  LastOutcome last;
  for (;;) {
    const std::optional<rt::Duration> limit = attempt_timeout(request.attempt_timeout_seconds, *deadline, clock.now());
    if (!limit) break;
    ++attempts;
    co_await prepare_monitor_attempt_paths(request.output_dir, request.stem, attempts);

    // A boundary of its own per attempt: an earlier attempt's output cannot name this one's.
    const std::string boundary = shell_env::fresh_env_boundary_line();
    AttemptRun run;
    run.script = shell_env::compose_shell_exec_script_with_boundary(request.preamble, request.command, policy, boundary);
    run.tee.env_boundary_line = boundary;
    run.tee.stdout_path = stdout_path;
    run.tee.stderr_path = stderr_path;
    run.tee.truncate = true;   // the final names hold this attempt only, published or not
    std::shared_ptr<shell_process::BoundaryMark> mark;
    if (policy == EnvCapturePolicy::Capture) {
      mark = run.tee.stdout_boundary = std::make_shared<shell_process::BoundaryMark>();
    }
    run.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(*limit);
    run.env = request.env;
    run.cwd = request.cwd;
    run.shell_behavior = request.shell_behavior;
    run.scripts_dir = request.scripts_dir;
    rt::Task<AttemptResult> attempt = runner(std::move(run));
    AttemptResult result = co_await std::move(attempt);

    if (result && result->exit_code == 0) {
      BashRunOutput& done = *result;
      shell_env::FlowbackEnvCapture capture = split_attempt_stdout(done, policy, boundary);
      const std::string stdout_tail(tail_str(base::utf8_lossy(capture.stdout_bytes), kTailLimit));
      const std::string stderr_tail = tail_bytes(done.stderr_bytes, kTailLimit);
      FinalOutput final_output = final_output_of(done, capture.stdout_bytes, mark);
      shell_env::FlowbackEnvUpdate update = std::move(capture).into_env_update(request.stem, kToolName);
      co_await persist_final_attempt(stdout_path, stderr_path, std::move(final_output), request.output_dir);
      const std::string_view note = update.env ? "" : kEnvNote;
      core::ToolOutput output = core::ToolOutput::success(fmt::format(
          "exit_code=0\nattempts={}\nelapsed_seconds={}\nmax_wait_seconds={}\nstdout:\n{}\nstderr:\n{}{}", attempts,
          whole_seconds(clock.now() - start), request.max_wait_seconds, stdout_tail, stderr_tail, note));
      std::vector<core::StateDelta> deltas;
      if (policy == EnvCapturePolicy::Capture) deltas = std::move(update).deltas();
      co_return core::with_deltas(std::move(output), std::move(deltas));
    }

    const bool retryable = result.has_value() || result.error().get<ShellCommandError::TimedOut>() != nullptr;
    if (!result && mark && mark->get()) co_await cut_capture(stdout_path, *mark->get());
    if (result) {
      OW_LOG_DEBUG(kTarget, "shell monitor attempt failed", {"attempt", attempts}, {"exit_code", result->exit_code});
    } else {
      OW_LOG_DEBUG(kTarget, "shell monitor attempt failed", {"attempt", attempts}, {"err", result.error().display()});
    }
    last = std::move(result);
    if (!retryable || !should_retry(clock.now(), *deadline, retry_delay)) break;
    co_await rt::sleep(clock, retry_delay);
  }

  if (last && *last) {
    BashRunOutput& run = **last;
    const shell_env::FlowbackEnvCapture capture = split_attempt_stdout(run, policy);
    FinalOutput final_output = final_output_of(run, capture.stdout_bytes, nullptr);
    co_await persist_final_attempt(stdout_path, stderr_path, std::move(final_output), request.output_dir);
  }
  co_return monitor_failure_output(last, attempts, whole_seconds(clock.now() - start), request.max_wait_seconds,
                                   request.background);
}

}  // namespace ow::daemon::shell_monitor
