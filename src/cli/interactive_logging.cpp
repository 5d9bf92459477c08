#include "cli/interactive_logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/file_ops.hpp"
#include "base/log/rotating_file.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "core/ids/directories.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLifecycleTarget = "ostrawind_tui_lifecycle";

std::unexpected<InteractiveLoggingError> fail(InteractiveLoggingError::Kind kind, fs::path path, std::string error) {
  return std::unexpected(InteractiveLoggingError{kind, std::move(path), std::move(error), {}});
}

std::string os_text(int error_number) { return base::FileError{"", {}, error_number}.os_message(); }

// Created with its parents when missing; 0700 every time, set through a descriptor that refuses
// a symbolic link so the mode lands on the directory that was checked.
std::expected<void, InteractiveLoggingError> ensure_logs_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(InteractiveLoggingError::Kind::create_dir, dir, os_text(ec.value()));
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(InteractiveLoggingError::Kind::create_dir, dir, os_text(errno));
  if (::fchmod(fd.get(), 0700) != 0) return fail(InteractiveLoggingError::Kind::permissions, dir, os_text(errno));
  return {};
}

struct OpenedLog {
  base::UniqueFd file;
  fs::path path;
};

std::expected<OpenedLog, InteractiveLoggingError> open_log(const fs::path& logs_dir, std::string_view surface) {
  const fs::path path = log_file_path(logs_dir, base::now_utc().seconds, static_cast<std::uint32_t>(::getpid()), surface);
  OW_TRY(ensure_logs_dir(logs_dir));
  auto opened = base::log::open_private_file(path);
  if (!opened) {
    const auto kind = opened.error().kind == base::log::OpenPrivateError::Kind::open
                          ? InteractiveLoggingError::Kind::open_file
                          : InteractiveLoggingError::Kind::permissions;
    return fail(kind, path, opened.error().error.os_message());
  }
  return OpenedLog{std::move(*opened), path};
}

std::mutex recorded_mutex;
std::optional<fs::path> recorded_path;  // guarded by recorded_mutex; set once

}  // namespace

std::string InteractiveLoggingError::display() const {
  switch (kind) {
    case Kind::logs_dir:
      return "failed to resolve logs directory: " + error;
    case Kind::create_dir:
      return "failed to create log directory " + path.string() + ": " + error;
    case Kind::open_file:
      return "failed to open log file " + path.string() + ": " + error;
    case Kind::permissions:
      return "failed to correct permissions on " + path.string() + ": " + error;
    case Kind::already_installed:
      return "the process-wide log sink was already initialized";
    case Kind::invalid_filter:
      return "invalid " + std::string(kLogFilterVariable) + " filter \"" + filter + "\": " + error;
  }
  return error;
}

std::expected<base::log::Filter, InteractiveLoggingError> log_filter_from_environment() {
  const std::optional<std::string> value = core::env_text(std::string(kLogFilterVariable).c_str());
  if (!value) return base::log::Filter(base::log::Level::info);
  auto filter = base::log::Filter::parse(*value);
  if (!filter) {
    return std::unexpected(
        InteractiveLoggingError{InteractiveLoggingError::Kind::invalid_filter, {}, filter.error(), *value});
  }
  return std::move(*filter);
}

fs::path log_file_path(const fs::path& logs_dir, std::int64_t unix_seconds, std::uint32_t pid,
                       std::string_view surface) {
  std::string name = base::format_rfc3339(base::Timestamp{unix_seconds, 0});
  for (char& c : name) {
    if (c == ':') c = '-';
  }
  name += "-" + std::to_string(pid) + "-" + std::string(surface) + ".log";
  return logs_dir / name;
}

std::expected<base::log::LogGuard, InteractiveLoggingError> init_tui_logging(const fs::path& logs_dir) {
  auto opened = OW_TRY(open_log(logs_dir, "tui"));
  auto filter = OW_TRY(log_filter_from_environment());
// the file closes with `opened`
  const fs::path path = opened.path;
  auto guard = base::log::install(std::make_unique<base::log::FdSink>(opened.file.release()), std::move(filter));
  if (!guard) return fail(InteractiveLoggingError::Kind::already_installed, path, guard.error());
  {
    std::lock_guard lock(recorded_mutex);
    if (!recorded_path) recorded_path = path;
  }
  OW_LOG_INFO(kLifecycleTarget, "interactive session started", {"surface", "tui"},
              {"pid", static_cast<std::int64_t>(::getpid())}, {"log_path", path.string()});
  return std::move(*guard);
}

std::expected<ConfiguratorLog, InteractiveLoggingError> init_configurator_logging(const fs::path& logs_dir) {
  auto opened = OW_TRY(open_log(logs_dir, "configui"));
  auto filter = OW_TRY(log_filter_from_environment());
  return ConfiguratorLog{std::make_unique<base::log::FdSink>(opened.file.release()), std::move(filter),
                         opened.path};
}

std::optional<fs::path> tui_log_path() {
  std::lock_guard lock(recorded_mutex);
  return recorded_path;
}

void emit_tui_attached(std::string_view session_id, std::string_view lease_id, std::string_view endpoint,
                       std::string_view project_path) {
  OW_LOG_INFO(kLifecycleTarget, "tui attached to daemon session", {"session_id", session_id}, {"lease_id", lease_id},
              {"endpoint", endpoint}, {"project_path", project_path});
}

void emit_mcp_server_reconnecting(std::string_view server, std::string_view transport, std::uint64_t attempt) {
  OW_LOG_INFO(kLifecycleTarget, "mcp server reconnecting", {"server", server}, {"transport", transport},
              {"attempt", attempt});
}

void emit_provider_retry_wait_started(std::uint64_t attempt, std::uint64_t max_retries, std::uint64_t delay_ms,
                                      std::string_view error_type) {
  OW_LOG_INFO(kLifecycleTarget, "provider failure: retry backoff wait started", {"attempt", attempt},
              {"max_retries", max_retries}, {"delay_ms", delay_ms}, {"error_type", error_type});
}

void emit_provider_retry_wait_retired(std::uint64_t attempt) {
  OW_LOG_INFO(kLifecycleTarget, "provider retry wait retired (turn resumed or terminal)", {"attempt", attempt});
}

void emit_transport_reconnect(const std::optional<std::string>& error) {
  if (!error) {
    OW_LOG_INFO(kLifecycleTarget, "event stream forwarder reconnected", {"outcome", "ok"});
  } else {
    OW_LOG_INFO(kLifecycleTarget, "event stream forwarder reconnect failed", {"outcome", "error"}, {"error", *error});
  }
}

}  // namespace ow::cli
