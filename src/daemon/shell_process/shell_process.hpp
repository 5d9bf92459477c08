// One bash process per shell command. The runner starts bash on a composed script in a process
// group of its own, with exactly the session's variables, standard input from /dev/null and
// two pumps that keep the output in memory (bounded: a head and a tail per stream) and copy it
// to files while it arrives. An interrupted run kills the whole group and cleans up under fixed
// deadlines. Scripts too long for the command line go through private script files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ids/session_id.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/shell_process/screening.hpp"
#include "proc/child.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace ow::daemon::shell_process {

using core::SessionShellEnv;

inline constexpr std::uint64_t kScriptCeiling = 4194304;
inline constexpr std::uint64_t kInlineThreshold = 65535;
inline constexpr std::size_t kReadBufferSize = 8192;
inline constexpr std::chrono::seconds kChildReapWatchdog{1};
inline constexpr std::chrono::seconds kPumpCleanupDeadline{2};
// Memory kept per stream: the first kHeadCap bytes and the last kTailCap bytes. The tail holds
// an environment capture of any size bash could start with again.
inline constexpr std::size_t kHeadCap = 1 << 20;
inline constexpr std::size_t kTailCap = 8 << 20;
// A tee file stops growing here.
inline constexpr std::uint64_t kTeeFileCap = std::uint64_t{1} << 30;
inline constexpr std::string_view kEnvBoundaryLine = "__ENV_BOUNDARY__\n";

struct ShellCommandError {
  struct Spawn {
    std::string os_error;
  };
  struct TimedOut {
    std::uint64_t seconds = 0;
  };
  struct Cancelled {};
  struct CleanupJoin {
    std::string name;   // "stdout", "stderr" or "child"
  };
  struct ReadOutput {
    std::string os_error;
  };
  struct Behavior {
    std::string message;
  };
  struct SpawnE2Big {
    std::string dispatch;
    std::uint64_t inline_script_len = 0;
  };
  struct TempfileWrite {
    std::string os_error;
  };
  struct ScriptTooLarge {
    std::uint64_t length = 0;
    std::uint64_t ceiling = 0;
  };
  std::variant<Spawn, TimedOut, Cancelled, CleanupJoin, ReadOutput, Behavior, SpawnE2Big, TempfileWrite,
               ScriptTooLarge>
      v;

  std::string display() const;
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
};

// The operating system's text for an errno, in the form file errors use elsewhere:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// ---- Output tee and pumps ----

class TeeSink {
 public:
  virtual ~TeeSink() = default;
  // Writes the whole chunk; an errno on failure.
  virtual std::expected<void, int> write_chunk(std::string_view chunk) = 0;
};

// Owns an open file; every chunk is in the file when write_chunk returns.
class FileTeeSink final : public TeeSink {
 public:
  explicit FileTeeSink(int fd) : fd_(fd) {}
  ~FileTeeSink() override;
  FileTeeSink(const FileTeeSink&) = delete;
  FileTeeSink& operator=(const FileTeeSink&) = delete;
  std::expected<void, int> write_chunk(std::string_view chunk) override;

 private:
  int fd_;
};

// One sink behind a lock, shared by whoever writes to it.
struct SharedTeeSink {
  std::mutex mutex;
  std::unique_ptr<TeeSink> sink;
  // File size when opened: stream offsets plus this are file offsets.
  std::uint64_t base_offset = 0;
};
using TeeSinkHandle = std::shared_ptr<SharedTeeSink>;

// Where in the standard-output file the last environment boundary landed (a file offset), noted
// by the pump while it streams, so the capture can be cut out of the file whatever happens.
struct BoundaryMark {
  std::atomic<std::int64_t> file_offset{-1};
  std::optional<std::uint64_t> get() const {
    const std::int64_t v = file_offset.load();
    return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
  }
};

struct OutputTee {
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
  TeeSinkHandle stdout_sink;
  TeeSinkHandle stderr_sink;
  bool truncate = false;
  std::shared_ptr<BoundaryMark> stdout_boundary;   // absent: nothing looks for a boundary
  std::string env_boundary_line = std::string(kEnvBoundaryLine);   // this run's own
  // While the run's process group lives, a record of it stays in this directory (the
  // session's), so that a daemon killed before the run ended lets the next one end the group.
  std::optional<std::filesystem::path> group_records;

  OutputTee append_retry() const {
    OutputTee copy = *this;
    copy.truncate = false;
    return copy;
  }
  // OutputTee { stdout_path: "...", stderr_path: "...", truncate: false, .. }
  std::string debug() const;
};

// Opens (creates 0600, truncates or appends; no links followed, close-on-exec) on the calling
// thread; logs and returns null on failure.
TeeSinkHandle open_tee_sink(const std::filesystem::path& path, bool truncate);

// What one pump kept of its stream.
struct PumpOutput {
  std::string bytes;              // the head, then the tail
  std::uint64_t total = 0;        // bytes read from the pipe
  std::uint64_t dropped = 0;      // bytes between head and tail that were not kept
  std::size_t gap_at = 0;         // index in `bytes` where they were dropped
  std::optional<std::uint64_t> last_boundary;   // stream offset of the last boundary line
};

struct PumpOptions {
  std::optional<std::filesystem::path> tee_path;
  TeeSinkHandle sink;
  bool truncate = false;
  bool track_boundary = false;
  std::string boundary_line = std::string(kEnvBoundaryLine);
  std::shared_ptr<BoundaryMark> boundary_mark;
  std::size_t head_cap = kHeadCap;
  std::size_t tail_cap = kTailCap;
  std::uint64_t tee_cap = kTeeFileCap;
  std::string channel;   // "stdout" or "stderr", for the logs
};

// Reads the pipe to its end; the kept output, or the errno of a failed read.
rt::Task<std::expected<PumpOutput, int>> pump_pipe(std::optional<proc::PipeReader> pipe, PumpOptions options);

// ---- The runner ----

struct ScriptDispatch {
  enum class Kind { argv, tempfile };
  Kind kind = Kind::argv;
  std::string script;              // argv: the script text
  std::filesystem::path path;      // tempfile: the script file
  std::string_view log_name() const { return kind == Kind::argv ? "argv" : "tempfile"; }
};

struct BashRunOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<int> signal;
  int exit_code = -1;
  bool via_tempfile = false;
  // What the bounded buffers left out (see PumpOutput).
  std::uint64_t stdout_total = 0;
  std::uint64_t stdout_dropped = 0;
  std::size_t stdout_gap_at = 0;
  std::optional<std::uint64_t> stdout_last_boundary;
  std::uint64_t stderr_total = 0;
  std::uint64_t stderr_dropped = 0;
};

// A cancellation shared with whoever may cancel a run.
class ShellCancellation {
 public:
  void cancel() {
    cancelled_.store(true);
    notify_.notify_waiters();
  }
  bool is_cancelled() const { return cancelled_.load(); }
  rt::Notify& notify() { return notify_; }

 private:
  std::atomic<bool> cancelled_{false};
  rt::Notify notify_;
};

// SIGKILL to a whole process group while armed.
struct ProcessGroupGuard {
  std::optional<std::int32_t> pgid;
  bool armed = false;
  void kill() const;
  void disarm() { armed = false; }
};

// How the runner starts processes; tests put their own in to inject failures.
using Spawner = std::function<std::expected<proc::Child, proc::SpawnError>(const proc::SpawnOptions&)>;
class ScopedSpawner {
 public:
  explicit ScopedSpawner(Spawner spawner);
  ~ScopedSpawner();
  ScopedSpawner(const ScopedSpawner&) = delete;
  ScopedSpawner& operator=(const ScopedSpawner&) = delete;

 private:
  Spawner previous_;
};

rt::Task<std::expected<BashRunOutput, ShellCommandError>> run_bash(ScriptDispatch dispatch, std::optional<OutputTee> tee,
                                                                   std::chrono::nanoseconds timeout, EnvMap env,
                                                                   std::filesystem::path cwd,
                                                                   std::filesystem::path bash);
rt::Task<std::expected<BashRunOutput, ShellCommandError>> run_bash_inner(
    ScriptDispatch dispatch, std::optional<OutputTee> tee, std::chrono::nanoseconds timeout, EnvMap env,
    std::filesystem::path cwd, std::filesystem::path bash, std::shared_ptr<ShellCancellation> cancel);

// Whole seconds of a time-out; a positive time-out below one second counts as 1.
std::uint64_t timeout_whole_seconds(std::chrono::nanoseconds timeout);

// ---- Script files ----

enum class ShellTempfileKind { Exec, Monitor, Ext };
std::string_view tempfile_kind_name(ShellTempfileKind kind);

// Removes its file when dropped (a file already gone is silent).
class TempfileGuard {
 public:
  TempfileGuard() = default;
  explicit TempfileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempfileGuard(TempfileGuard&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  TempfileGuard& operator=(TempfileGuard&& other) noexcept;
  TempfileGuard(const TempfileGuard&) = delete;
  TempfileGuard& operator=(const TempfileGuard&) = delete;
  ~TempfileGuard() { remove(); }
  std::optional<std::filesystem::path> take() { return std::exchange(path_, std::nullopt); }

 private:
  void remove();
  std::optional<std::filesystem::path> path_;
};

struct PreparedScript {
  struct Inline {
    std::string text;
  };
  struct Tempfile {
    std::filesystem::path path;
    std::string text;
    TempfileGuard guard;
  };
  std::variant<Inline, Tempfile> v;
  // The script text; a file is removed.
  std::string into_source() &&;
};

// <session dir>/shell/running: the records of the process groups the session's runs hold.
std::filesystem::path session_running_groups_dir(const std::filesystem::path& session_dir);
// Ends (SIGKILL) every process group a record in `dir` names whose leader still runs as the
// recorded process, and removes the records; answers how many groups were ended. Blocking.
std::size_t end_recorded_process_groups(const std::filesystem::path& dir);

// "ostrawind-shell-{kind}-{pid}-{utc micros}-{counter:016x}.sh"
std::string unique_tempfile_name(ShellTempfileKind kind);
// <session dir>/shell/scripts
std::filesystem::path session_shell_scripts_dir(const std::filesystem::path& sessions_dir, const core::SessionId& id);

rt::Task<std::expected<PreparedScript, ShellCommandError>> write_script_tempfile(std::string script,
                                                                                 std::filesystem::path dir,
                                                                                 ShellTempfileKind kind);

// Inline when the script plus the environment estimate fits kInlineThreshold, else a file; one
// retry through a file, with the time left, when an inline spawn meets E2BIG.
rt::Task<std::expected<BashRunOutput, ShellCommandError>> run_bash_with_e2big_retry(
    std::string script, std::optional<OutputTee> tee, std::chrono::nanoseconds timeout, SessionShellEnv env,
    std::filesystem::path cwd, ShellBehavior behavior, std::filesystem::path scripts_dir, ShellTempfileKind kind);

// Writes the bytes (created 0600 when missing, truncated; no link followed) on the blocking
// pool; a failure logs "failed to persist {label}" and is answered with its text.
rt::Task<std::optional<std::string>> persist_shell_output(std::filesystem::path path, std::string bytes,
                                                         std::string label);

}  // namespace ow::daemon::shell_process
