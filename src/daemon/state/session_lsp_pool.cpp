#include "daemon/state/session_lsp_pool.hpp"

#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "daemon/lsp_trace/trace_files.hpp"
#include "lsp/pool/pool.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::state {
namespace {

class TraceFiles final : public lsp::pool::ProtocolTraceFactory {
 public:
  explicit TraceFiles(std::shared_ptr<lsp_trace::LspProtocolTraceFactory> files) : files_(std::move(files)) {}
  std::optional<lsp::ProtocolTraceHandle> trace_for(const std::string& server_id, const std::filesystem::path& root) override {
    auto made = files_->sink_for(server_id, root);
    if (!made) return std::nullopt;
    return lsp::ProtocolTraceHandle(made->first, std::shared_ptr<lsp_trace::TraceFileSink>(std::move(made->second)));
  }

 private:
  std::shared_ptr<lsp_trace::LspProtocolTraceFactory> files_;
};

class SessionLspPool final : public LspPool {
 public:
  SessionLspPool(std::shared_ptr<lsp::pool::LspPool> pool, std::unique_ptr<lsp_runtime::IdleReaper> reaper)
      : pool_(std::move(pool)), reaper_(std::move(reaper)) {}
  ~SessionLspPool() override {
    if (reaper_) reaper_->stop();
  }

  rt::Task<void> shutdown(std::chrono::steady_clock::time_point deadline) override {
    auto pool = pool_;
    lsp_runtime::IdleReaper* reaper = reaper_.get();
    auto stop = [pool, reaper, deadline] {
      if (reaper) reaper->stop();
      pool->shutdown(deadline);
      return true;
    };
    rt::JoinHandle<bool> stopping = rt::spawn_blocking(std::move(stop), "lsp-pool-shutdown");
    (void)co_await stopping.join();
  }
  std::shared_ptr<lsp::pool::LspPool> pool() const override { return pool_; }

 private:
  std::shared_ptr<lsp::pool::LspPool> pool_;
  std::unique_ptr<lsp_runtime::IdleReaper> reaper_;
};

}  // namespace

std::shared_ptr<LspPool> session_lsp_pool(const config::LspConfig* section, std::optional<std::filesystem::path> log_dir,
                                          std::shared_ptr<lsp_trace::LspProtocolTraceFactory> trace) {
  lsp::pool::PoolConfig config = lsp_runtime::lsp_pool_config(section);
  config.stderr_log_dir = std::move(log_dir);
  if (trace) config.trace_factory = std::make_shared<TraceFiles>(std::move(trace));
  auto pool = lsp::pool::LspPool::make(std::move(config));
  std::unique_ptr<lsp_runtime::IdleReaper> reaper;
  if (pool->config().idle_timeout) reaper = lsp_runtime::spawn_lsp_idle_reaper(pool, *pool->config().idle_timeout);
  return std::make_shared<SessionLspPool>(std::move(pool), std::move(reaper));
}

}  // namespace ow::daemon::state
