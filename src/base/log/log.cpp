#include "base/log/log.hpp"
#include "base/log/plain_format.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/record/json_writer.hpp"
#include "base/timestamp.hpp"
#include "base/utf8.hpp"

namespace ow::base::log {
namespace {

constexpr std::string_view kAlreadyInitialized = "tracing subscriber already initialized";

struct Pipeline {
  std::unique_ptr<LineSink> sink;
  std::size_t capacity = 0;
  std::condition_variable wake;
  std::deque<std::string> queue;
  bool stopping = false;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread writer;
};

// One mutex guards the pipeline's existence, its queue and the capture: pushes are short.
std::mutex state_mutex;
Pipeline* pipeline = nullptr;                // guarded by state_mutex
std::vector<std::string>* capture = nullptr;  // guarded by state_mutex
std::atomic<bool> capturing{false};
std::atomic<bool> installed{false};
std::atomic<bool> plain_lines{false};  // the installed pipeline takes plain text lines

// Filters are read without a lock on every event; replaced ones are kept until exit, since
// level changes are rare and a reader may still hold the old pointer.
std::mutex filter_mutex;
std::vector<std::unique_ptr<Filter>> all_filters;  // guarded by filter_mutex
std::atomic<const Filter*> current_filter{nullptr};
std::atomic<std::uint8_t> max_level{0};

void publish_filter(Filter filter) {
  std::lock_guard lock(filter_mutex);
  all_filters.push_back(std::make_unique<Filter>(std::move(filter)));
  max_level.store(static_cast<std::uint8_t>(all_filters.back()->max_level()), std::memory_order_relaxed);
  current_filter.store(all_filters.back().get(), std::memory_order_release);
}

void writer_loop(Pipeline* p, std::string name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(state_mutex);
      p->wake.wait(lock, [&] { return p->stopping || !p->queue.empty(); });
      if (p->queue.empty()) return;  // stopping with nothing left
      batch.swap(p->queue);
    }
    for (const std::string& line : batch) p->sink->write(line);
    batch.clear();
  }
}

void append_field_value(std::string& out, const Field::Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          rl::append_f64(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          rl::append_json_string(out, is_valid_utf8(v) ? std::string_view(v) : std::string_view(utf8_lossy(v)));
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

void append_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    rl::append_json_string(out, text);
  } else {
    rl::append_json_string(out, utf8_lossy(text));
  }
}

}  // namespace

Field::Field(std::string_view n, bool v) : name(n), value(v) {}
Field::Field(std::string_view n, double v) : name(n), value(v) {}
Field::Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
Field::Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
Field::Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}

std::string_view level_name(Level level) {
  static constexpr std::string_view names[] = {"error", "warn", "info", "debug", "trace"};
  return names[static_cast<std::size_t>(level)];
}

std::string_view level_label(Level level) {
  static constexpr std::string_view labels[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  return labels[static_cast<std::size_t>(level)];
}

std::optional<Level> parse_level(std::string_view name) {
  for (int i = 0; i <= 4; ++i) {
    if (name == level_name(static_cast<Level>(i))) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::expected<Filter, std::string> Filter::parse(std::string_view directive) {
  Filter filter(Level::error);
  bool saw_default = false;
  while (!directive.empty()) {
    const std::size_t comma = directive.find(',');
    std::string_view part = directive.substr(0, comma);
    directive = comma == std::string_view::npos ? std::string_view() : directive.substr(comma + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::unexpected(fmt::format("invalid filter directive `{}`", part));
      filter.default_ = *level;
      saw_default = true;
      continue;
    }
    const std::string_view target = part.substr(0, eq);
    auto level = parse_level(part.substr(eq + 1));
    if (target.empty() || !level) return std::unexpected(fmt::format("invalid filter directive `{}`", part));
    filter.targets_.emplace_back(std::string(target), *level);
  }
  if (!saw_default) filter.default_ = Level::error;
  // Longest target first, so the first match is the most specific.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& [prefix, target_level] : targets_) {
    if (target.starts_with(prefix) &&
        (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"))) {
      return level <= target_level;
    }
  }
  return level <= default_;
}

Level Filter::max_level() const {
  Level most = default_;
  for (const auto& entry : targets_) most = std::max(most, entry.second);
  return most;
}

FdSink::~FdSink() {
  if (fd_ >= 0) ::close(fd_);
}

int FdSink::write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    this->~LogGuard();
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

LogGuard::~LogGuard() {
  if (!active_) return;
  active_ = false;
  Pipeline* p;
  {
    std::lock_guard lock(state_mutex);
    p = std::exchange(pipeline, nullptr);
    if (p == nullptr) return;
    p->stopping = true;
  }
  p->wake.notify_all();
  if (p->writer.joinable()) p->writer.join();
  installed.store(false, std::memory_order_release);
  plain_lines.store(false, std::memory_order_relaxed);
  delete p;
}

std::shared_ptr<const std::atomic<std::uint64_t>> LogGuard::dropped_lines() const {
  std::lock_guard lock(state_mutex);
  if (!active_ || pipeline == nullptr) return nullptr;
  return pipeline->dropped;
}

std::expected<LogGuard, std::string> install(std::unique_ptr<LineSink> sink, Filter filter,
                                             PipelineOptions options) {
  auto p = std::make_unique<Pipeline>();
  p->sink = std::move(sink);
  p->capacity = options.capacity;
  {
    std::lock_guard lock(state_mutex);
    if (pipeline != nullptr) return std::unexpected(std::string(kAlreadyInitialized));
    pipeline = p.get();
  }
  publish_filter(std::move(filter));
  p->writer = std::thread(writer_loop, p.get(), std::move(options.thread_name));
  p.release();
  installed.store(true, std::memory_order_release);
  return LogGuard(true);
}

std::expected<LogGuard, std::string> install_plain(std::unique_ptr<LineSink> sink, Filter filter,
                                                   PipelineOptions options) {
  auto guard = install(std::move(sink), std::move(filter), std::move(options));
  if (guard) plain_lines.store(true, std::memory_order_relaxed);
  return guard;
}

std::string format_plain_line(Level level, std::string_view target, std::string_view message,
                              std::span<const Field> fields) {
  const Timestamp now = now_utc();
  std::string line = format_rfc3339(Timestamp{now.seconds, 0});
  line.pop_back();
  fmt::format_to(std::back_inserter(line), ".{:06}Z {:>5} ", now.nanos / 1000, level_label(level));
  line += target;
  line += ": ";
  line += message;
  for (const Field& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    if (const auto* text = std::get_if<std::string>(&field.value)) {
      line += *text;
    } else {
      append_field_value(line, field.value);
    }
  }
  return line;
}

std::expected<void, std::string> set_filter(Filter filter) {
  if (!installed.load(std::memory_order_acquire)) return std::unexpected(std::string(kAlreadyInitialized));
  publish_filter(std::move(filter));
  return {};
}

bool enabled(Level level, std::string_view target) {
  if (capturing.load(std::memory_order_relaxed)) return true;
  if (!installed.load(std::memory_order_relaxed)) return false;
  if (static_cast<std::uint8_t>(level) > max_level.load(std::memory_order_relaxed)) return false;
  const Filter* filter = current_filter.load(std::memory_order_acquire);
  return filter != nullptr && filter->enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
  const Timestamp now = now_utc();
  std::string line;
  line.reserve(128 + message.size());
  line += "{\"timestamp\":\"";
  std::string whole = format_rfc3339(Timestamp{now.seconds, 0});  // "...:47Z"
  whole.pop_back();
  line += whole;
  fmt::format_to(std::back_inserter(line), ".{:06}Z\",\"level\":\"{}\",\"fields\":{{\"message\":",
                 now.nanos / 1000, level_label(level));
  append_text(line, message);
  // No key twice in "fields", or a reader keeps only one of them: a field named like the
  // event's own "message", or like an earlier field, is written as "{name}_2" (then _3, ...).
  std::vector<std::string> taken{"message"};
  for (const Field& field : fields) {
    std::string name(field.name);
    for (int n = 2; std::find(taken.begin(), taken.end(), name) != taken.end(); ++n)
      name = std::string(field.name) + "_" + std::to_string(n);
    line += ',';
    append_text(line, name);
    line += ':';
    append_field_value(line, field.value);
    taken.push_back(std::move(name));
  }
  line += "},\"target\":";
  append_text(line, target);
  line += '}';
  return line;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  std::string line = format_line(level, target, message, fields);
  line += '\n';
  std::string plain;
  if (plain_lines.load(std::memory_order_relaxed)) {
    plain = format_plain_line(level, target, message, fields);
    plain += '\n';
  }
  std::unique_lock lock(state_mutex);
  if (capture != nullptr) capture->push_back(line.substr(0, line.size() - 1));
  if (pipeline == nullptr) return;
  const Filter* filter = current_filter.load(std::memory_order_acquire);
  if (filter == nullptr || !filter->enabled(level, target)) return;  // let through only for capture
  if (pipeline->queue.size() >= pipeline->capacity) {
    pipeline->dropped->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  pipeline->queue.push_back(plain.empty() ? std::move(line) : std::move(plain));
  // Notified under the lock: the guard may delete the pipeline as soon as it is released.
  pipeline->wake.notify_one();
}

Capture::Capture() {
  std::lock_guard lock(state_mutex);
  capture = new std::vector<std::string>();
  capturing.store(true, std::memory_order_relaxed);
}

Capture::~Capture() {
  std::lock_guard lock(state_mutex);
  capturing.store(false, std::memory_order_relaxed);
  delete std::exchange(capture, nullptr);
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_mutex);
  return capture != nullptr ? *capture : std::vector<std::string>{};
}

std::vector<std::string> Capture::lines_with_message(std::string_view message) const {
  std::string needle = "\"fields\":{\"message\":";
  rl::append_json_string(needle, message);
  std::vector<std::string> out;
  for (std::string& line : lines()) {
    if (line.find(needle + ",") != std::string::npos || line.find(needle + "}") != std::string::npos)
      out.push_back(std::move(line));
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_mutex);
  if (capture != nullptr) capture->clear();
}

}  // namespace ow::base::log
