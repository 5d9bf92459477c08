#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/shell_process/shell_process.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::shell_process {

namespace {

std::atomic<std::uint64_t> tempfile_counter{0};

using ScriptResult = std::expected<PreparedScript, ShellCommandError>;

ShellCommandError tempfile_error(std::string text) {
  return ShellCommandError{ShellCommandError::TempfileWrite{std::move(text)}};
}

// The blocking part of write_script_tempfile: the written path, or the OS text of the failure.
std::expected<std::filesystem::path, std::string> write_script_file(const std::string& script,
                                                                    const std::filesystem::path& dir,
                                                                    ShellTempfileKind kind) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  const std::filesystem::path path = dir / unique_tempfile_name(kind);
  auto fd = base::create_exclusive_nofollow(path, 0600);
  if (!fd) return std::unexpected(fd.error().os_message());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(script.data());
  auto written = base::write_all(fd->get(), std::span<const std::uint8_t>(bytes, script.size()), path);
  if (written) {
    auto flushed = base::full_flush(fd->get(), path);
    if (!flushed) written = std::unexpected(flushed.error());
  }
  if (!written) {
    (void)::unlink(path.c_str());
    return std::unexpected(written.error().os_message());
  }
  return path;
}

}  // namespace

TempfileGuard& TempfileGuard::operator=(TempfileGuard&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

void TempfileGuard::remove() {
  auto path = take();
  if (!path) return;
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    OW_LOG_WARN(kShellProcessTarget, "failed to remove shell tempfile", {"err", os_error_text(err)},
                {"path", path->string()});
  }
}

std::string PreparedScript::into_source() && {
  if (auto* inline_script = std::get_if<Inline>(&v)) return std::move(inline_script->text);
  auto& file = std::get<Tempfile>(v);
  std::string text = std::move(file.text);
  TempfileGuard dropped = std::move(file.guard);
  return text;
}

std::string_view tempfile_kind_name(ShellTempfileKind kind) {
  switch (kind) {
    case ShellTempfileKind::Exec:
      return "exec";
    case ShellTempfileKind::Monitor:
      return "monitor";
    case ShellTempfileKind::Ext:
      return "ext";
  }
  return "exec";
}

std::string unique_tempfile_name(ShellTempfileKind kind) {
  const auto now = rt::current_clock().utc_now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  const std::uint64_t counter = tempfile_counter.fetch_add(1);
  return fmt::format("ostrawind-shell-{}-{}-{}-{:016x}.sh", tempfile_kind_name(kind), ::getpid(), micros, counter);
}

std::filesystem::path session_shell_scripts_dir(const std::filesystem::path& sessions_dir, const core::SessionId& id) {
  return history::resolve_session_dir(sessions_dir, id) / "shell" / "scripts";
}

rt::Task<ScriptResult> write_script_tempfile(std::string script, std::filesystem::path dir, ShellTempfileKind kind) {
  if (script.size() > kScriptCeiling) {
    co_return ScriptResult(std::unexpect,
                           ShellCommandError{ShellCommandError::ScriptTooLarge{script.size(), kScriptCeiling}});
  }
  auto shared = std::make_shared<const std::string>(std::move(script));
  auto job = rt::spawn_blocking([shared, dir, kind] { return write_script_file(*shared, dir, kind); },
                                "shell script write");
  auto joined = co_await job.join();
  if (!joined) co_return ScriptResult(std::unexpect, tempfile_error("background task failed"));
  if (!*joined) co_return ScriptResult(std::unexpect, tempfile_error(joined->error()));
  PreparedScript prepared{PreparedScript::Tempfile{**joined, *shared, TempfileGuard(**joined)}};
  co_return prepared;
}

rt::Task<std::expected<BashRunOutput, ShellCommandError>> run_bash_with_e2big_retry(
    std::string script, std::optional<OutputTee> tee, std::chrono::nanoseconds timeout, SessionShellEnv env,
    std::filesystem::path cwd, ShellBehavior behavior, std::filesystem::path scripts_dir, ShellTempfileKind kind) {
  using Result = std::expected<BashRunOutput, ShellCommandError>;
  const rt::Instant start = rt::current_clock().now();
  if (script.size() > kScriptCeiling) {
    co_return Result(std::unexpect, ShellCommandError{ShellCommandError::ScriptTooLarge{script.size(), kScriptCeiling}});
  }
  const bool inline_ok = estimate_envp_bytes(env.env_vars) + script.size() <= kInlineThreshold;
  if (!inline_ok) {
    OW_CO_TRY(auto prepared, co_await write_script_tempfile(std::move(script), scripts_dir, kind));
    ScriptDispatch dispatch;
    dispatch.kind = ScriptDispatch::Kind::tempfile;
    dispatch.path = std::get<PreparedScript::Tempfile>(prepared.v).path;
    // The prepared script (and so the file) lives until the run has ended.
    co_return co_await run_bash(std::move(dispatch), tee, timeout, env.env_vars, cwd, behavior.bash_path);
  }

  ScriptDispatch inline_dispatch;
  inline_dispatch.kind = ScriptDispatch::Kind::argv;
  inline_dispatch.script = script;
  auto first = co_await run_bash(std::move(inline_dispatch), tee, timeout, env.env_vars, cwd, behavior.bash_path);
  const auto* e2big = first ? nullptr : first.error().get<ShellCommandError::SpawnE2Big>();
  if (e2big == nullptr) co_return first;

  OW_LOG_WARN(kShellProcessTarget, "bash spawn E2BIG on argv path; threshold heuristic too low — retrying via tempfile",
              {"script_len", e2big->inline_script_len}, {"origin", tempfile_kind_name(kind)});
  const auto elapsed = rt::current_clock().now() - start;
  if (elapsed >= timeout) {
    co_return Result(std::unexpect, ShellCommandError{ShellCommandError::TimedOut{timeout_whole_seconds(timeout)}});
  }
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - elapsed);
  OW_CO_TRY(auto prepared, co_await write_script_tempfile(std::move(script), scripts_dir, kind));
  ScriptDispatch file_dispatch;
  file_dispatch.kind = ScriptDispatch::Kind::tempfile;
  file_dispatch.path = std::get<PreparedScript::Tempfile>(prepared.v).path;
  std::optional<OutputTee> retry_tee;
  if (tee) retry_tee = tee->append_retry();
  co_return co_await run_bash(std::move(file_dispatch), std::move(retry_tee), left, env.env_vars, cwd,
                              behavior.bash_path);
}

rt::Task<std::optional<std::string>> persist_shell_output(std::filesystem::path path, std::string bytes,
                                                         std::string label) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  auto job = rt::spawn_blocking(
      [path, shared]() -> std::expected<void, std::string> {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(os_error_text(errno));
        base::UniqueFd owned(fd);
        const auto* data = reinterpret_cast<const std::uint8_t*>(shared->data());
        auto written = base::write_all(fd, std::span<const std::uint8_t>(data, shared->size()), path);
        if (!written) return std::unexpected(written.error().os_message());
        auto closed = owned.close(path);
        if (!closed) return std::unexpected(closed.error().os_message());
        return {};
      },
      "shell output persist");
  auto joined = co_await job.join();
  std::optional<std::string> failure;
  if (!joined) {
    failure = std::string("background task failed");
  } else if (!*joined) {
    failure = joined->error();
  }
  if (failure) {
    OW_LOG_WARN(kShellProcessTarget, fmt::format("failed to persist {}", label), {"err", *failure},
                {"path", path.string()});
  }
  co_return failure;
}

}  // namespace ow::daemon::shell_process
