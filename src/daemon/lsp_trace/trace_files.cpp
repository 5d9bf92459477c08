#include "daemon/lsp_trace/trace_files.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.hpp"
#include "base/file_ops.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "daemon/history/atomic_files.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::lsp_trace {

namespace {

constexpr std::string_view kTraceFilesTarget = "ostrawind_daemon::lsp_trace";

std::string os_text(int error) { return base::FileError{"", "", error}.os_message(); }

// The writer thread's file: opened lazily, rotated at the size limit.
class TraceWriter {
 public:
  TraceWriter(std::filesystem::path path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}

  void write_line(const std::string& line) {
    if (!fd_.valid() && !open()) return;
    std::string bytes = line;
    bytes += '\n';
    if (!base::write_all(fd_.get(),
                         std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), path_)) {
      OW_LOG_WARN(kTraceFilesTarget, "protocol trace write failed; capture disabled", {"path", path_.string()});
      fd_ = base::UniqueFd();
      return;
    }
    written_ += bytes.size();
    if (written_ >= max_bytes_) rotate();
  }

  void flush(std::string_view failure_message) {
    if (fd_.valid() && ::fdatasync(fd_.get()) != 0)
      OW_LOG_WARN(kTraceFilesTarget, failure_message, {"path", path_.string()}, {"error", os_text(errno)});
  }

 private:
  bool open() {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) {
      OW_LOG_WARN(kTraceFilesTarget, "protocol trace directory unavailable; capture disabled", {"path", path_.string()},
                  {"error", ec.message()});
      return false;
    }
    // Private from the first byte: verbose traces carry source code.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      OW_LOG_WARN(kTraceFilesTarget, "protocol trace file unavailable; capture disabled", {"path", path_.string()},
                  {"error", os_text(errno)});
      return false;
    }
    fd_ = base::UniqueFd(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      written_ = 0;
      return true;
    }
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
      OW_LOG_WARN(kTraceFilesTarget, "protocol trace permissions could not be set", {"path", path_.string()});
    written_ = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  void rotate() {
    if (::fdatasync(fd_.get()) != 0)
      OW_LOG_WARN(kTraceFilesTarget, "protocol trace rotation sync failed; rotated segment may be incomplete",
                  {"error", os_text(errno)});
    fd_ = base::UniqueFd();
    auto rotated = path_;
    rotated += ".1";
    ::unlink(rotated.c_str());
    if (::rename(path_.c_str(), rotated.c_str()) != 0)
      OW_LOG_WARN(kTraceFilesTarget, "protocol trace rotation failed; capture continues unrotated", {"path", path_.string()});
    open();
  }

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  base::UniqueFd fd_;
  std::uint64_t written_ = 0;
};

void run_writer(std::shared_ptr<WriterQueue> queue, std::filesystem::path path, std::uint64_t max_bytes,
                std::shared_ptr<std::atomic<std::uint64_t>> dropped, std::shared_ptr<std::mutex> pause) {
  TraceWriter writer(std::move(path), max_bytes);
  for (;;) {
    { std::lock_guard hold(*pause); }
    if (const auto n = dropped->exchange(0); n != 0)
      writer.write_line("{\"trace_dropped_lines\":" + std::to_string(n) + "}");
    auto message = queue->pop();
    if (message && std::holds_alternative<std::string>(*message)) {
      writer.write_line(std::get<std::string>(*message));
      continue;
    }
    if (message && std::holds_alternative<FlushRequest>(*message)) {
      writer.flush("protocol trace flush failed");
      continue;
    }
    // Shut down, or the channel closed: write what is left, flush, end.
    while (auto rest = queue->try_pop())
      if (auto* line = std::get_if<std::string>(&*rest)) writer.write_line(*line);
    writer.flush("protocol trace final flush failed");
    return;
  }
}

}  // namespace

WriterQueue::Push WriterQueue::try_push(WriterMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::closed;
    if (queue_.size() >= capacity_) return Push::full;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return Push::ok;
}

std::optional<WriterMessage> WriterQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  WriterMessage out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

std::optional<WriterMessage> WriterQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  WriterMessage out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

void WriterQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

TraceFileSink::TraceFileSink(std::filesystem::path path, std::uint64_t max_bytes, std::size_t capacity)
    : path_(std::move(path)),
      queue_(std::make_shared<WriterQueue>(capacity)),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      pause_(std::make_shared<std::mutex>()) {
  writer_ = rt::Thread("lsp-protocol-trace",
                       [queue = queue_, path = path_, max_bytes, dropped = dropped_, pause = pause_]() mutable {
                         run_writer(std::move(queue), std::move(path), max_bytes, std::move(dropped), std::move(pause));
                       });
}

TraceFileSink::~TraceFileSink() {
  pause_hold_.reset();
  rt::Thread writer;
  {
    std::lock_guard lock(thread_mutex_);
    writer = std::move(writer_);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < give_up) {
    const auto pushed = queue_->try_push(ShutdownRequest{});
    if (pushed != WriterQueue::Push::full) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  queue_->close();
  if (writer.joinable()) writer.join();
}

void TraceFileSink::record(std::string line) {
  if (queue_->try_push(std::move(line)) != WriterQueue::Push::ok) dropped_->fetch_add(1);
}

void TraceFileSink::flush() { (void)queue_->try_push(FlushRequest{}); }

void TraceFileSink::pause_writer_for_test() { pause_hold_.emplace(*pause_); }
void TraceFileSink::resume_writer_for_test() { pause_hold_.reset(); }

rt::Task<void> drop_on_blocking_pool(std::unique_ptr<ProtocolTraceSink> sink) {
  auto handle = rt::spawn_blocking([owned = std::shared_ptr<ProtocolTraceSink>(std::move(sink))]() mutable { owned.reset(); },
                                   "lsp-trace-drop");
  (void)co_await handle.join();
}

std::optional<std::pair<config::LspProtocolTraceMode, std::unique_ptr<TraceFileSink>>> LspProtocolTraceFactory::sink_for(
    std::string_view server_name, const std::filesystem::path& workspace_root) const {
  if (mode_ == config::LspProtocolTraceMode::off) return std::nullopt;
  if (!servers_.empty() && std::find(servers_.begin(), servers_.end(), server_name) == servers_.end())
    return std::nullopt;
  auto path = trace_dir_ / lsp::protocol_trace_file_name(server_name, workspace_root);
  return std::pair{mode_, std::make_unique<TraceFileSink>(std::move(path), max_bytes_)};
}

std::shared_ptr<LspProtocolTraceFactory> protocol_trace_factory(const std::optional<config::LspConfig>& lsp,
                                                                const std::filesystem::path& sessions_root,
                                                                const core::SessionId& session_id) {
  if (!lsp || lsp->protocol_trace.mode == config::LspProtocolTraceMode::off || sessions_root.empty()) return nullptr;
  return std::make_shared<LspProtocolTraceFactory>(lsp->protocol_trace.servers,
                                                   history::resolve_session_dir(sessions_root, session_id),
                                                   lsp->protocol_trace.mode);
}

}  // namespace ow::daemon::lsp_trace
