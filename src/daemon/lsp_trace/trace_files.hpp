// Protocol trace files of the language servers. Recording never blocks the language-server
// traffic: a full queue drops the line and counts it, and the writer reports the count as one
// line of its own. Files are created private (0600) and rotated at a size limit, keeping one
// predecessor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/daemon.hpp"
#include "core/ids/session_id.hpp"
#include "lsp/trace.hpp"
#include "rt/task.hpp"
#include "rt/thread.hpp"

namespace ow::daemon::lsp_trace {

inline constexpr std::uint64_t kMaxTraceBytes = 8388608;
inline constexpr std::size_t kTraceQueueCapacity = 4096;

using ProtocolTraceSink = lsp::ProtocolTraceSink;

struct FlushRequest {};
struct ShutdownRequest {};
using WriterMessage = std::variant<std::string, FlushRequest, ShutdownRequest>;

// A bounded queue the writer thread blocks on; senders never wait.
class WriterQueue {
 public:
  enum class Push { ok, full, closed };
  explicit WriterQueue(std::size_t capacity) : capacity_(capacity) {}
  Push try_push(WriterMessage message);
  // Blocks; nothing once closed and empty.
  std::optional<WriterMessage> pop();
  std::optional<WriterMessage> try_pop();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WriterMessage> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

class TraceFileSink final : public ProtocolTraceSink {
 public:
  TraceFileSink(std::filesystem::path path, std::uint64_t max_bytes, std::size_t capacity = kTraceQueueCapacity);
  // Blocks up to 1 s to hand over the shutdown request, then until the writer has drained and
  // flushed: drop it on the blocking pool (drop_on_blocking_pool), never on a runtime worker.
  ~TraceFileSink() override;
  TraceFileSink(const TraceFileSink&) = delete;
  TraceFileSink& operator=(const TraceFileSink&) = delete;

  void record(std::string line) override;
  void flush() override;
  const std::filesystem::path& path() const { return path_; }

  // For tests: holds the writer before its next receive until released.
  void pause_writer_for_test();
  void resume_writer_for_test();

 private:
  std::filesystem::path path_;
  std::shared_ptr<WriterQueue> queue_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;   // 0 at first
  std::shared_ptr<std::mutex> pause_;
  std::optional<std::unique_lock<std::mutex>> pause_hold_;
  std::mutex thread_mutex_;
  rt::Thread writer_;
};

// Ends a sink's writer off the runtime's workers.
rt::Task<void> drop_on_blocking_pool(std::unique_ptr<ProtocolTraceSink> sink);

class LspProtocolTraceFactory {
 public:
  LspProtocolTraceFactory(std::vector<std::string> servers, std::filesystem::path trace_dir,
                          config::LspProtocolTraceMode mode, std::uint64_t max_bytes = kMaxTraceBytes)
      : servers_(std::move(servers)), trace_dir_(std::move(trace_dir)), max_bytes_(max_bytes), mode_(mode) {}

  // Nothing when tracing is off or the server is not on the list. The mode and the list are
  // read at each call.
  std::optional<std::pair<config::LspProtocolTraceMode, std::unique_ptr<TraceFileSink>>> sink_for(
      std::string_view server_name, const std::filesystem::path& workspace_root) const;
  const std::filesystem::path& trace_dir() const { return trace_dir_; }

 private:
  std::vector<std::string> servers_;
  std::filesystem::path trace_dir_;
  std::uint64_t max_bytes_;
  config::LspProtocolTraceMode mode_;
};

// Nothing when tracing is off, unconfigured, or the session has no directory.
std::shared_ptr<LspProtocolTraceFactory> protocol_trace_factory(const std::optional<config::LspConfig>& lsp,
                                                                const std::filesystem::path& sessions_root,
                                                                const core::SessionId& session_id);

}  // namespace ow::daemon::lsp_trace
