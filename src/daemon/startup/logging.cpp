#include "daemon/startup/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log/rotating_file.hpp"
#include "base/try.hpp"
#include "rt/clock.hpp"

namespace ow::daemon {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlreadyInitialized = "tracing subscriber already initialized";

template <class Case>
std::unexpected<LogError> fail(Case c) {
  return std::unexpected(LogError{std::move(c)});
}

// Targets that show warnings and errors only, whatever the daemon's level.
constexpr std::string_view kQuietTargets[] = {
    "rt",                              // the async runtime
    "ostrawind_daemon::project_walk",  // the ignore-aware directory walker
    "ostrawind_daemon::web::html",     // the HTML parser
};

// Creates the directory when missing, then sets exactly 0700 on a descriptor that refuses a
// symbolic link, so the mode lands on the directory that was checked.
std::expected<void, base::FileError> secure_directory(const fs::path& dir) {
  OW_TRY(base::create_directories_durably(dir, 0700));
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::FileError{"open", dir, errno});
  if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(base::FileError{"fchmod", dir, errno});
  return {};
}

}  // namespace

std::string LogError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, CreateDir>) {
          return "failed to create log directory " + e.path.string() + ": " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, Open>) {
          return "failed to open log file " + e.path.string() + ": " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, Permissions>) {
          return "failed to correct log file permissions on " + e.path.string() + ": " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, HandoffStat>) {
          return "failed to stat startup log " + e.path.string() + ", for the daemonizer handoff identity check: " +
                 e.error.os_message();
        } else if constexpr (std::is_same_v<T, HandoffMismatch>) {
          return "handed-off log path " + e.path.string() +
                 " is not the file stdio was dup2'ed onto; refusing to install the log subscriber (daemonizer "
                 "handoff identity mismatch)";
        } else if constexpr (std::is_same_v<T, AlreadyInitialized>) {
          return std::string(kAlreadyInitialized);
        } else {
          return "invalid log level " + e.directive + ": " + e.error;
        }
      },
      value);
}

fs::path log_path(const fs::path& dir, base::Timestamp started_at, std::uint32_t pid) {
  std::string name = base::format_rfc3339(base::Timestamp{started_at.seconds, 0});
  for (char& c : name) {
    if (c == ':') c = '-';
  }
  return dir / (name + "-" + std::to_string(pid) + ".log");
}

StartupLogSource select_startup_log_source(const std::optional<fs::path>& log_file, const fs::path& log_dir,
                                           base::Timestamp started_at, std::uint32_t pid) {
  if (log_file) return {StartupLogSource::Kind::HandedOff, *log_file};
  return {StartupLogSource::Kind::Generated, log_path(log_dir, started_at, pid)};
}

std::string filter_directive_for_level(base::log::Level level) {
  std::string directive(base::log::level_name(level));
  directive += ",ostrawind_daemon::dispatch_metrics=info";
  for (std::string_view target : kQuietTargets) {
    directive += ',';
    directive += target;
    directive += "=warn";
  }
  return directive;
}

std::expected<base::log::Filter, LogError> filter_for_level(base::log::Level level) {
  std::string directive = filter_directive_for_level(level);
  auto filter = base::log::Filter::parse(directive);
  if (!filter) return fail(LogError::InvalidLevel{std::move(directive), filter.error()});
  return std::move(*filter);
}

std::expected<void, LogError> update_log_level(base::log::Level level) {
  auto filter = OW_TRY(filter_for_level(level));
  if (auto set = base::log::set_filter(std::move(filter)); !set) return fail(LogError::AlreadyInitialized{});
  return {};
}

std::expected<DaemonLogging, LogError> init_daemon_logging(const StartupLogSource& source, base::log::Level level,
                                                           std::uint64_t max_bytes, std::uint32_t keep) {
  const fs::path& path = source.path;
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto secured = secure_directory(parent); !secured) return fail(LogError::CreateDir{parent, secured.error()});
  auto opened = base::log::open_private_file(path);
  if (!opened) {
    if (opened.error().kind == base::log::OpenPrivateError::Kind::open)
      return fail(LogError::Open{path, opened.error().error});
    return fail(LogError::Permissions{path, opened.error().error});
  }
  base::UniqueFd file = std::move(*opened);
  struct stat file_st {};
  if (source.kind == StartupLogSource::Kind::HandedOff) {
    struct stat out_st {};
    if (::fstat(1, &out_st) != 0) return fail(LogError::HandoffStat{path, base::FileError{"fstat", path, errno}});
    if (::fstat(file.get(), &file_st) != 0)
      return fail(LogError::HandoffStat{path, base::FileError{"fstat", path, errno}});
    if (out_st.st_dev != file_st.st_dev || out_st.st_ino != file_st.st_ino)
      return fail(LogError::HandoffMismatch{path});
  }
  if (::fstat(file.get(), &file_st) != 0) return fail(LogError::Open{path, base::FileError{"fstat", path, errno}});
  auto filter = OW_TRY(filter_for_level(level));
  auto sink = std::make_unique<base::log::RotatingLogFile>(path, std::move(file),
                                                           static_cast<std::uint64_t>(file_st.st_size), max_bytes, keep);
  auto bytes_written = sink->bytes_written();
  auto guard = base::log::install(std::move(sink), std::move(filter));
  if (!guard) return fail(LogError::AlreadyInitialized{});
  auto dropped = guard->dropped_lines();
  return DaemonLogging{source, path, std::move(*guard), std::move(dropped), std::move(bytes_written)};
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void log_phase_elapsed(std::string_view phase, std::chrono::steady_clock::time_point started) {
  OW_LOG_DEBUG("ostrawind_daemon::logging", "startup phase finished", {"phase", phase},
               {"elapsed_ms", elapsed_ms(rt::current_clock().now() - started)}, {"outcome", "ok"});
}

}  // namespace ow::daemon
