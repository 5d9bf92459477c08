#include "daemon/shell_exec/shell_exec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::shell_exec {

namespace {

using shell_env::kShellExecTarget;
using shell_process::os_error_text;

// What is left to do with the log files once bash has finished. Runs as a task of its own that
// the call awaits but never aborts: a cancelled call must not leave a capture in a log.
struct LogWork {
  std::filesystem::path output_dir;
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
  bool create_dir = false;
  std::optional<std::uint64_t> cut_stdout_at;   // file offset of the capture's boundary
  std::optional<std::string> visible_stdout;    // replaces the stdout log
  std::optional<std::string> whole_stderr;      // replaces the stderr log
};

void create_output_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    OW_LOG_WARN(kShellExecTarget, "failed to create shell output directory", {"err", os_error_text(ec.value())},
                {"path", dir.string()});
  }
}

void cut_log(const std::filesystem::path& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;   // no log, nothing to cut
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > offset &&
      ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    OW_LOG_WARN(kShellExecTarget, "failed to cut the environment capture out of the shell output log",
                {"err", os_error_text(errno)}, {"path", path.string()});
  }
  ::close(fd);
}

// Why a log the result names could not be written, per stream.
struct LogFailures {
  std::optional<std::string> stdout_failure;
  std::optional<std::string> stderr_failure;
};

// "  {name}: {path}", or, when it could not be written, that the output was not kept and why.
std::string log_line(std::string_view name, const std::string& path, const std::optional<std::string>& failure) {
  if (!failure) return fmt::format("  {}: {}", name, path);
  return fmt::format("  {}: not kept ({} could not be written: {})", name, path, *failure);
}

rt::Task<LogFailures> finish_logs(LogWork work) {
  if (work.create_dir || work.cut_stdout_at) {
    const std::filesystem::path dir = work.output_dir;
    const std::filesystem::path stdout_path = work.stdout_path;
    const bool create = work.create_dir;
    const std::optional<std::uint64_t> cut = work.cut_stdout_at;
    auto job = rt::spawn_blocking(
        [dir, stdout_path, create, cut] {
          if (create) create_output_dir(dir);
          if (cut) cut_log(stdout_path, *cut);
        },
        "shell log prepare");
    (void)co_await job.join();
  }
  // Named arguments: gcc 12 mishandles temporaries inside a co_await expression.
  LogFailures failures;
  if (work.visible_stdout) {
    std::string label = "shell stdout";
    failures.stdout_failure =
        co_await shell_process::persist_shell_output(work.stdout_path, std::move(*work.visible_stdout), std::move(label));
  }
  if (work.whole_stderr) {
    std::string label = "shell stderr";
    failures.stderr_failure =
        co_await shell_process::persist_shell_output(work.stderr_path, std::move(*work.whole_stderr), std::move(label));
  }
  co_return failures;
}

rt::Task<LogFailures> run_log_work(LogWork work) {
  auto job = rt::spawn(finish_logs(std::move(work)), "shell log persist");
  auto joined = co_await job.join();
  if (!joined) co_return LogFailures{};
  co_return std::move(*joined);
}

void log_error_kind(const ShellCommandError& error, const std::string& call_id) {
  if (const auto* e = error.get<ShellCommandError::SpawnE2Big>()) {
    OW_LOG_WARN(kShellExecTarget, "shell_exec SpawnE2Big from retry helper; envp likely exceeds ARG_MAX",
                {"call_id", call_id}, {"script_len", e->inline_script_len}, {"dispatch", e->dispatch});
  } else if (const auto* e = error.get<ShellCommandError::TempfileWrite>()) {
    OW_LOG_WARN(kShellExecTarget, "shell_exec tempfile write failed; surfacing as is_error=true", {"call_id", call_id},
                {"io_err", e->os_error});
  } else if (const auto* e = error.get<ShellCommandError::ScriptTooLarge>()) {
    OW_LOG_WARN(kShellExecTarget, "shell_exec composed script exceeds size ceiling; surfacing as is_error=true",
                {"call_id", call_id}, {"script_len", e->length}, {"max", e->ceiling});
  }
}

}  // namespace

ShellExecCompletion shell_error_completion(const ShellCommandError& error) {
  ShellExecCompletion completion{std::nullopt, core::ToolOutput::error(error.display())};
  if (const auto* timed_out = error.get<ShellCommandError::TimedOut>()) {
    completion.timed_out_after_secs = timed_out->seconds;
  }
  return completion;
}

std::string tail_bytes(std::string_view bytes, std::size_t n) {
  return base::utf8_lossy(bytes.size() <= n ? bytes : bytes.substr(bytes.size() - n));
}

std::string_view tail_str(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  return text.substr(base::ceil_char_boundary(text, text.size() - n));
}

std::string sanitize_output_stem(std::string_view call_id) {
  std::string out(call_id);
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

rt::Task<core::ToolOutput> run_shell_exec_owned(ShellExecRequest request, EnvCapturePolicy policy,
                                                std::shared_ptr<core::CompletionDetail> completion_detail) {
  const std::string boundary = shell_env::fresh_env_boundary_line();
  std::string script =
      shell_env::compose_shell_exec_script_with_boundary(request.preamble, request.command, policy, boundary);
  const std::size_t script_len = script.size();
  const std::filesystem::path stdout_path = request.output_dir / (request.call_id + ".stdout");
  const std::filesystem::path stderr_path = request.output_dir / (request.call_id + ".stderr");
  shell_process::OutputTee tee;
  tee.stdout_path = stdout_path;
  tee.stderr_path = stderr_path;
  tee.truncate = false;
  tee.env_boundary_line = boundary;
  tee.group_records = request.output_dir / "running";
  // Only a capturing run prints a capture that must never stay in the log.
  std::shared_ptr<shell_process::BoundaryMark> mark;
  if (policy == EnvCapturePolicy::Capture) mark = tee.stdout_boundary = std::make_shared<shell_process::BoundaryMark>();

  std::optional<shell_process::OutputTee> tee_arg(std::move(tee));
  auto result = co_await shell_process::run_bash_with_e2big_retry(
      std::move(script), std::move(tee_arg), request.timeout, request.env, request.cwd, request.shell_behavior,
      request.scripts_dir, shell_process::ShellTempfileKind::Exec);

  LogWork work;
  work.output_dir = request.output_dir;
  work.stdout_path = stdout_path;
  work.stderr_path = stderr_path;
  if (mark) work.cut_stdout_at = mark->get();

  if (!result) {
    ShellExecCompletion completion = shell_error_completion(result.error());
    if (completion_detail && completion.timed_out_after_secs) {
      completion_detail->set_timed_out_after_secs(*completion.timed_out_after_secs);
    }
    log_error_kind(result.error(), request.call_id);
    // An interrupt can land while bash prints the capture.
    if (work.cut_stdout_at) (void)co_await run_log_work(std::move(work));
    co_return std::move(completion.output);
  }

  shell_process::BashRunOutput& run = *result;
  const std::string_view all_stdout = run.stdout_bytes;
  shell_env::FlowbackEnvCapture capture;
  if (policy == EnvCapturePolicy::Skip || run.stdout_dropped == 0) {
    capture = shell_env::split_stdout_bytes_and_env_capture_with_boundary(all_stdout, policy, boundary);
  } else if (!run.stdout_last_boundary) {
    capture.stdout_bytes = all_stdout;
  } else if (*run.stdout_last_boundary >= run.stdout_gap_at + run.stdout_dropped) {
    capture = shell_env::split_env_capture_at(all_stdout,
                                              static_cast<std::size_t>(*run.stdout_last_boundary - run.stdout_dropped),
                                              boundary.size());
  } else {
    // The capture runs across output that was not kept: no capture at all.
    const auto boundary = static_cast<std::size_t>(std::min<std::uint64_t>(*run.stdout_last_boundary, run.stdout_gap_at));
    capture.stdout_bytes = all_stdout.substr(0, boundary);
    OW_LOG_WARN(kShellExecTarget, "shell environment capture crossed output beyond the in-memory bound; ignored",
                {"call_id", request.call_id});
  }
  OW_LOG_DEBUG(kShellExecTarget, "shell_exec completed", {"call_id", request.call_id}, {"exit_code", run.exit_code},
               {"signal", run.signal.value_or(0)}, {"stdout_bytes", run.stdout_total}, {"stderr_bytes", run.stderr_total},
               {"script_len", script_len}, {"script_via", run.via_tempfile ? "tempfile" : "argv"});

  const std::string stdout_tail(tail_str(base::utf8_lossy(capture.stdout_bytes), kTailLimit));
  const std::string stderr_tail = tail_bytes(run.stderr_bytes, kTailLimit);
  const std::string stdout_log = stdout_path.string();
  const std::string stderr_log = stderr_path.string();

  // With a bound hit the files are the only whole copy: keep them (cut at the boundary).
  work.create_dir = true;
  if (run.stdout_dropped == 0) work.visible_stdout = std::string(capture.stdout_bytes);
  if (run.stderr_dropped == 0) work.whole_stderr = std::move(run.stderr_bytes);

  if (run.exit_code != 0) {
    const LogFailures failures = co_await run_log_work(std::move(work));
    co_return core::ToolOutput::error(fmt::format(
        "exit_code={}\nfull_output:\n{}\n{}\nstdout:\n{}\nstderr:\n{}", run.exit_code,
        log_line("stdout_log", stdout_log, failures.stdout_failure), log_line("stderr_log", stderr_log, failures.stderr_failure),
        stdout_tail, stderr_tail));
  }
  shell_env::FlowbackEnvUpdate update = std::move(capture).into_env_update(request.call_id, kToolName);
  const LogFailures failures = co_await run_log_work(std::move(work));
  const std::string_view note =
      update.env ? "" : "\nnote: shell environment capture was unavailable; session environment left unchanged";
  std::vector<core::StateDelta> deltas;
  if (policy == EnvCapturePolicy::Capture) deltas = std::move(update).deltas();
  core::ToolOutput output = core::ToolOutput::success(fmt::format(
      "exit_code=0\nstdout:\n{}\nstderr:\n{}\nfull_output:\n{}\n{}{}", stdout_tail, stderr_tail,
      log_line("stdout_log", stdout_log, failures.stdout_failure), log_line("stderr_log", stderr_log, failures.stderr_failure),
      note));
  co_return core::with_deltas(std::move(output), std::move(deltas));
}

rt::Task<core::BackgroundJobOutput> run_shell_exec_background(ShellExecRequest request) {
  auto slot = std::make_shared<core::CompletionDetail>();
  core::ToolOutput output = co_await run_shell_exec_owned(std::move(request), EnvCapturePolicy::Skip, slot);
  co_return core::BackgroundJobOutput{std::move(output), slot->timed_out_after_secs()};
}

}  // namespace ow::daemon::shell_exec
