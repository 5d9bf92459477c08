// The daemon's log: JSON lines through the process-wide logger into a size-rotated private
// file, chosen once at start-up, with a level filter that can be replaced while it runs. A
// handed-off file must be the very file the daemonizer pointed standard output at.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "daemon/startup/run_options.hpp"

namespace ow::daemon {

inline constexpr std::uint64_t kDefaultRotationMaxBytes = 536'870'912;  // 512 MiB
inline constexpr std::uint32_t kDefaultRotationKeep = 2;

struct StartupLogSource {
  enum class Kind { HandedOff, Generated };
  Kind kind = Kind::Generated;
  std::filesystem::path path;
  friend bool operator==(const StartupLogSource&, const StartupLogSource&) = default;
};

struct LogError {
  struct CreateDir {
    std::filesystem::path path;
    base::FileError error;
  };
  struct Open {
    std::filesystem::path path;
    base::FileError error;
  };
  struct Permissions {
    std::filesystem::path path;
    base::FileError error;
  };
  struct HandoffStat {
    std::filesystem::path path;
    base::FileError error;
  };
  struct HandoffMismatch {
    std::filesystem::path path;
  };
  struct AlreadyInitialized {};
  struct InvalidLevel {
    std::string directive;
    std::string error;
  };
  std::variant<CreateDir, Open, Permissions, HandoffStat, HandoffMismatch, AlreadyInitialized, InvalidLevel> value;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  std::string display() const;
};

// <dir>/<start time, RFC 3339 in whole seconds with "Z", colons as hyphens>-<pid>.log
std::filesystem::path log_path(const std::filesystem::path& dir, base::Timestamp started_at, std::uint32_t pid);
StartupLogSource select_startup_log_source(const std::optional<std::filesystem::path>& log_file,
                                           const std::filesystem::path& log_dir, base::Timestamp started_at,
                                           std::uint32_t pid);

// The level for every target, with the dispatch metrics always at info and the runtime's,
// the directory walker's and the HTML parser's targets at warn.
std::string filter_directive_for_level(base::log::Level level);
std::expected<base::log::Filter, LogError> filter_for_level(base::log::Level level);
// Swaps the filter in for later events; the installed one stays on error.
std::expected<void, LogError> update_log_level(base::log::Level level);

// What the daemon holds for its lifetime; releasing it drains the queue and stops the writer.
struct DaemonLogging {
  StartupLogSource source;
  std::filesystem::path log_path;
  base::log::LogGuard guard;
  std::shared_ptr<const std::atomic<std::uint64_t>> dropped_lines;
  std::shared_ptr<const std::atomic<std::uint64_t>> bytes_written;
};

// Secures the directory (created when missing, mode 0700 set through a no-follow descriptor),
// opens the file privately, checks a handed-off file against standard output, and installs the
// process-wide pipeline behind the level's filter.
std::expected<DaemonLogging, LogError> init_daemon_logging(const StartupLogSource& source, base::log::Level level,
                                                           std::uint64_t max_bytes, std::uint32_t keep);

// Whole milliseconds, truncated.
std::uint64_t elapsed_ms(std::chrono::steady_clock::duration elapsed);
// "startup phase finished" at debug level with `phase`, `elapsed_ms` and `outcome` "ok".
void log_phase_elapsed(std::string_view phase, std::chrono::steady_clock::time_point started);

}  // namespace ow::daemon
