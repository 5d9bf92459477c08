// The front end's own log files: the interactive log of a process that shows the terminal
// interface (the process-wide sink from start-up on) and the configurator's log (a sink its
// caller activates for the configurator's run only), one JSON-lines file per process named
// `{timestamp}-{pid}-{surface}.log` in the logs directory; and the emitters of the interactive
// log's lifecycle events, so that one file tells the story of one interactive process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.hpp"

namespace ow::cli {

// The one variable through which a developer chooses the front end's log levels, in the logger's
// filter syntax ("debug", "info,ostrawind_cli::dispatch=debug"); unset or empty means "info".
inline constexpr std::string_view kLogFilterVariable = "OSTRAWIND_LOG";

struct InteractiveLoggingError {
  enum class Kind { logs_dir, create_dir, open_file, permissions, already_installed, invalid_filter };
  Kind kind = Kind::logs_dir;
  std::filesystem::path path;
  std::string error;   // the cause's own text
  std::string filter;  // invalid_filter: the value of the variable

  std::string display() const;
};

// The level filter from the log-filter variable: "info" when it is unset, empty or not UTF-8.
std::expected<base::log::Filter, InteractiveLoggingError> log_filter_from_environment();

// `{timestamp}-{pid}-{surface}.log`, the timestamp in whole UTC seconds with ':' as '-'.
std::filesystem::path log_file_path(const std::filesystem::path& logs_dir, std::int64_t unix_seconds,
                                    std::uint32_t pid, std::string_view surface);

// Sets up the interactive log ("tui") and installs it as the process-wide sink; the guard keeps
// it until the process ends. Records the file's path for tui_log_path().
std::expected<base::log::LogGuard, InteractiveLoggingError> init_tui_logging(const std::filesystem::path& logs_dir);

// The configurator's log ("configui"), not installed: the caller installs `sink` with `filter`
// for the configurator's run only.
struct ConfiguratorLog {
  std::unique_ptr<base::log::LineSink> sink;
  base::log::Filter filter;
  std::filesystem::path path;
};
std::expected<ConfiguratorLog, InteractiveLoggingError> init_configurator_logging(
    const std::filesystem::path& logs_dir);

// The interactive log's path; nothing in a process that never set one up.
std::optional<std::filesystem::path> tui_log_path();

// Lifecycle events of the interactive log (INFO, target "ostrawind_tui_lifecycle"), called by
// the terminal interface at fixed moments.
void emit_tui_attached(std::string_view session_id, std::string_view lease_id, std::string_view endpoint,
                       std::string_view project_path);
void emit_mcp_server_reconnecting(std::string_view server, std::string_view transport, std::uint64_t attempt);
void emit_provider_retry_wait_started(std::uint64_t attempt, std::uint64_t max_retries, std::uint64_t delay_ms,
                                      std::string_view error_type);
void emit_provider_retry_wait_retired(std::uint64_t attempt);
// Nothing: the forwarder reconnected; an error: its reconnect failed.
void emit_transport_reconnect(const std::optional<std::string>& error);

}  // namespace ow::cli
