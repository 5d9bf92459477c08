// The pipeline in its plain text form, for logs a person reads on a terminal:
// "2025-03-04T05:06:07.123456Z  INFO ostrawind_cli::sessions: message key=value".
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/log/log.hpp"

namespace ow::base::log {

// Installs the process-wide pipeline like install() but hands the sink plain text lines. Call it
// before other threads log: an event emitted while it runs may still be written as JSON.
std::expected<LogGuard, std::string> install_plain(std::unique_ptr<LineSink> sink, Filter filter,
                                                   PipelineOptions options = {});

// The line (no newline): the timestamp, the level right-aligned in five columns, the target,
// the message and the fields as key=value (strings as they are).
std::string format_plain_line(Level level, std::string_view target, std::string_view message,
                              std::span<const Field> fields);

}  // namespace ow::base::log
