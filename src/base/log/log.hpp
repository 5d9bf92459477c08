// The process-wide structured logger: events (level, target, message, typed fields) become JSON
// lines handed to a bounded lossy queue in front of one writer thread, so a caller never waits
// on the disk. Without an installed pipeline, events are discarded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ow::base::log {

// Index order as configured: 0 "error" .. 4 "trace".
enum class Level : std::uint8_t { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

std::string_view level_name(Level level);   // "error"
std::string_view level_label(Level level);  // "ERROR"
std::optional<Level> parse_level(std::string_view name);

// One structured field: numbers and booleans are written as JSON values, the rest as strings.
struct Field {
  using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

  std::string_view name;
  Value value;

  Field(std::string_view n, bool v);
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view n, double v);
  Field(std::string_view n, std::string v);
  Field(std::string_view n, std::string_view v);
  Field(std::string_view n, const char* v);
};

// A level per target, as in "info,ostrawind_daemon::dispatch_metrics=info,hyper=warn": a bare
// level is the default; `target=level` applies to that target and every `target::...` below it.
// The longest matching target wins.
class Filter {
 public:
  explicit Filter(Level default_level = Level::info) : default_(default_level) {}

  // Fails with the offending directive's text in the error.
  static std::expected<Filter, std::string> parse(std::string_view directive);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through.
  Level max_level() const;

 private:
  Level default_;
  std::vector<std::pair<std::string, Level>> targets_;
};

// Where the writer thread puts formatted lines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes the whole line (newline included); returns 0 or an errno value.
  virtual int write(std::string_view line) = 0;
};

// Appends to an open descriptor (a file opened by the caller with its own modes and checks).
class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override;
  int write(std::string_view line) override;

 private:
  int fd_;
};

struct PipelineOptions {
  std::size_t capacity = 200000;  // lines queued before new ones are dropped
  std::string thread_name = "ostrawind-log";
};

// Keeps the installed pipeline alive; destroying it writes what is queued, stops the writer
// thread and uninstalls the pipeline.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  LogGuard& operator=(LogGuard&& other) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

  // Lines dropped because the queue was full; shared with whoever watches the logger.
  std::shared_ptr<const std::atomic<std::uint64_t>> dropped_lines() const;

 private:
  friend std::expected<LogGuard, std::string> install(std::unique_ptr<LineSink>, Filter,
                                                      PipelineOptions);
  explicit LogGuard(bool active) : active_(active) {}
  bool active_ = false;
};

// Installs the process-wide pipeline. Fails with "tracing subscriber already initialized" when
// one is installed.
std::expected<LogGuard, std::string> install(std::unique_ptr<LineSink> sink, Filter filter,
                                             PipelineOptions options = {});

// Replaces the level filter for every later event; fails with "tracing subscriber already
// initialized" when no pipeline is installed any more.
std::expected<void, std::string> set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
// The same for a field list built at run time (optional fields left out).
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// The line an event becomes (no newline): keys "timestamp", "level", "fields", "target".
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields);
inline std::string format_line(Level level, std::string_view target, std::string_view message,
                               std::initializer_list<Field> fields) {
  return format_line(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// Collects every event's line in memory while alive, whatever pipeline is installed, and lets
// everything through the filter. For tests.
class Capture {
 public:
  Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();

  std::vector<std::string> lines() const;
  // Lines whose "fields"."message" equals `message`.
  std::vector<std::string> lines_with_message(std::string_view message) const;
  void clear();
};

}  // namespace ow::base::log

// Fields are only evaluated when the event passes the filter.
#define OW_LOG(level, target, message, ...)                                         \
  do {                                                                              \
    if (::ow::base::log::enabled((level), (target)))                                \
      ::ow::base::log::emit((level), (target), (message)__VA_OPT__(, {__VA_ARGS__})); \
  } while (0)
#define OW_LOG_ERROR(target, message, ...) \
  OW_LOG(::ow::base::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OW_LOG_WARN(target, message, ...) \
  OW_LOG(::ow::base::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OW_LOG_INFO(target, message, ...) \
  OW_LOG(::ow::base::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OW_LOG_DEBUG(target, message, ...) \
  OW_LOG(::ow::base::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define OW_LOG_TRACE(target, message, ...) \
  OW_LOG(::ow::base::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
