#include "telemetry/provider.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>

#include "base/log/log.hpp"
#include "httpc/client.hpp"
#include "httpc/trust_store.hpp"
#include "rt/runtime.hpp"

namespace ow::telemetry {
namespace {

std::string_view protocol_text(Protocol protocol) { return protocol == Protocol::grpc ? "grpc" : "http/protobuf"; }

// The exporter's own runtime: its requests never run on the daemon's workers.
class HttpTransport : public SpanTransport {
 public:
  explicit HttpTransport(const ExporterSettings& settings, bool grpc)
      : grpc_(grpc), settings_(settings), client_(client_config(settings, grpc)) {
    if (grpc_) {
      url_ = settings_.endpoint;
      while (url_.ends_with('/')) url_.pop_back();
      url_ += "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
    } else {
      url_ = settings_.endpoint;
    }
  }

  std::expected<void, std::string> send(std::string body) override {
    httpc::Request request;
    request.method = "POST";
    request.url = url_;
    request.timeout = settings_.timeout;
    if (grpc_) {
      std::string framed(5, '\0');
      const auto size = static_cast<std::uint32_t>(body.size());
      for (int i = 0; i < 4; ++i) framed[1 + i] = static_cast<char>(size >> (8 * (3 - i)));
      request.body = framed + body;
      request.headers.emplace_back("content-type", "application/grpc");
      request.headers.emplace_back("te", "trailers");
    } else {
      request.body = std::move(body);
      request.headers.emplace_back("Content-Type", "application/x-protobuf");
    }
    for (const auto& [key, value] : settings_.headers) request.headers.emplace_back(key, value);
    return runtime_.block_on(exchange(client_, std::move(request), grpc_));
  }

 private:
  static httpc::ClientConfig client_config(const ExporterSettings& settings, bool grpc) {
    httpc::ClientConfig config;
    config.total_timeout = settings.timeout;
    config.proxy.mode = httpc::ProxyPolicy::Mode::none;
    if (grpc && settings.endpoint.starts_with("http://")) config.version = httpc::ClientConfig::Version::http2_prior_knowledge;
    // A collector behind a private CA is trusted the way other TLS tools here trust it: through
    // the roots SSL_CERT_FILE adds to the system's. Without it the system bundle serves as is,
    // unparsed.
    const char* cert_file = std::getenv("SSL_CERT_FILE");
    if (settings.endpoint.starts_with("https://") && cert_file && *cert_file) {
      httpc::TrustBundle bundle = httpc::build_trust_bundle({});
      for (const std::string& error : bundle.native_load_errors)
        OW_LOG_WARN(kLogTarget, "a trust-store file could not be read", {"error", error});
      config.trust_pem = std::move(bundle.pem);
    }
    return config;
  }

  static rt::Task<std::expected<void, std::string>> exchange(const httpc::Client& client, httpc::Request request,
                                                             bool grpc) {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected("transport error: " + response.error().display());
    auto body = co_await response->body.read_all(1 << 20);
    if (!body) co_return std::unexpected("transport error: " + body.error().display());
    if (response->status < 200 || response->status >= 300)
      co_return std::unexpected("collector answered " + response->status_line());
    if (grpc) {
      // A trailers-only answer (an error before any message) carries the status in its head.
      std::optional<std::string> status = response->trailer("grpc-status");
      if (!status)
        if (auto head = response->header("grpc-status")) status = std::string(*head);
      if (!status) co_return std::unexpected(std::string("gRPC answer without grpc-status"));
      if (*status != "0") co_return std::unexpected("gRPC status " + std::string(*status));
    }
    co_return std::expected<void, std::string>();
  }

  bool grpc_;
  ExporterSettings settings_;
  std::string url_;
  rt::Runtime runtime_{rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-otlp"}};
  httpc::Client client_;
};

std::mutex g_provider_mutex;
std::shared_ptr<TracerProvider> g_provider;

}  // namespace

std::expected<std::unique_ptr<SpanTransport>, std::string> make_transport(const ExporterSettings& settings) {
  if (settings.endpoint.empty()) return std::unexpected(std::string("no endpoint"));
  return std::make_unique<HttpTransport>(settings, settings.protocol == Protocol::grpc);
}

struct TracerProvider::State {
  std::unique_ptr<SpanTransport> transport;
  ResourceAttributes resource;
  std::string version;
  BatchSettings batch;

  std::mutex mutex;
  std::condition_variable wake;       // the worker: spans, a flush or the stop
  std::condition_variable progress;   // the callers: a flush or the stop done
  std::deque<SpanData> queue;
  std::uint64_t flush_wanted = 0;
  std::uint64_t flush_done = 0;
  bool flush_failed = false;
  bool stopping = false;
  bool finished = false;

  // Sends everything queued; false when a batch failed.
  bool drain(std::unique_lock<std::mutex>& lock) {
    bool ok = true;
    while (!queue.empty()) {
      std::vector<SpanData> spans;
      const std::size_t n = std::min(queue.size(), batch.max_batch);
      spans.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        spans.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      lock.unlock();
      std::string body = encode_export_request(resource, version, spans);
      auto sent = transport->send(std::move(body));
      if (!sent) {
        ok = false;
        OW_LOG_WARN(kLogTarget, "OTLP export failed; spans dropped", {"error", sent.error()},
                    {"spans", static_cast<std::uint64_t>(n)});
      }
      lock.lock();
    }
    return ok;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait_for(lock, batch.delay, [&] {
        return stopping || flush_wanted != flush_done || queue.size() >= batch.max_batch;
      });
      const std::uint64_t wanted = flush_wanted;
      const bool ok = drain(lock);
      if (wanted != flush_done) {
        flush_failed = !ok;
        flush_done = wanted;
      }
      if (stopping) {
        finished = true;
        progress.notify_all();
        return;
      }
      progress.notify_all();
    }
  }
};

TracerProvider::TracerProvider(std::unique_ptr<SpanTransport> transport, ResourceAttributes resource,
                               std::string version, BatchSettings batch)
    : state_(std::make_shared<State>()) {
  state_->transport = std::move(transport);
  state_->resource = std::move(resource);
  state_->version = std::move(version);
  state_->batch = batch;
  worker_ = std::thread([state = state_] { state->run(); });
}

TracerProvider::~TracerProvider() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // A worker held by a collector that does not answer keeps its own share of the state.
  bool finished = false;
  {
    std::lock_guard lock(state_->mutex);
    finished = state_->finished;
  }
  if (finished)
    worker_.join();
  else
    worker_.detach();
}

void TracerProvider::on_end(SpanData span) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || state_->queue.size() >= state_->batch.max_queue) return;
    state_->queue.push_back(std::move(span));
    if (state_->queue.size() < state_->batch.max_batch) return;
  }
  state_->wake.notify_one();
}

bool TracerProvider::force_flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (state_->finished) return state_->queue.empty();
  const std::uint64_t ticket = ++state_->flush_wanted;
  state_->wake.notify_one();
  const bool done = state_->progress.wait_for(lock, timeout, [&] { return state_->flush_done >= ticket || state_->finished; });
  return done && !state_->flush_failed;
}

bool TracerProvider::shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_one();
  return state_->progress.wait_for(lock, timeout, [&] { return state_->finished; });
}

std::shared_ptr<TracerProvider> init_telemetry(const config::EffectiveTelemetryConfig& block, ExecutionMode mode,
                                               std::string_view version, const OtelEnv& env) {
  const std::string_view mode_text = mode == ExecutionMode::exec ? "exec" : "daemon";
  Resolved resolved = resolve_exporter_settings(env, block);
  for (const std::string& warning : resolved.warnings) OW_LOG_WARN(kLogTarget, warning);
  if (resolved.settings.protocol == Protocol::grpc) {
    std::size_t skipped = 0;
    std::erase_if(resolved.settings.headers, [&](const auto& pair) {
      auto valid_key = [](std::string_view k) {
        if (k.empty()) return false;
        for (char c : k)
          if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
            return false;
        return true;
      };
      auto valid_value = [](std::string_view v) {
        for (char c : v)
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        return true;
      };
      const bool bad = !valid_key(pair.first) || !valid_value(pair.second);
      skipped += bad;
      return bad;
    });
    if (skipped > 0)
      OW_LOG_WARN(kLogTarget, "some configured OTLP headers were not valid gRPC metadata and were skipped",
                  {"skipped_headers", static_cast<std::uint64_t>(skipped)});
  }
  auto transport = make_transport(resolved.settings);
  if (!transport) {
    OW_LOG_WARN(kLogTarget, "OTLP exporter construction failed (see logs for details)");
    return nullptr;
  }
  OW_LOG_DEBUG(kLogTarget, "OTLP exporter constructed", {"protocol", protocol_text(block.protocol)},
               {"execution_mode", mode_text});
  ServiceName service = resolve_service_name(env.get("OTEL_SERVICE_NAME"), env.get("OTEL_RESOURCE_ATTRIBUTES"),
                                             block.service_name);
  for (const std::string& warning : service.warnings) OW_LOG_WARN(kLogTarget, warning);
  auto provider = std::make_shared<TracerProvider>(std::move(*transport), build_resource(env, service.name, version, mode),
                                                   std::string(version));
  OW_LOG_DEBUG(kLogTarget, "OTEL tracer provider initialized with batch span processor", {"service_name", service.name});
  return provider;
}

std::shared_ptr<TracerProvider> process_provider() {
  std::lock_guard lock(g_provider_mutex);
  return g_provider;
}

void set_process_provider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(g_provider_mutex);
  g_provider = std::move(provider);
}

void Guard::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
  }
  if (!provider_) return;
  OW_LOG_DEBUG(kLogTarget, "OTEL tracer provider shutdown starting");
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = result->get_future();
  std::thread([provider = std::move(provider_), result] {
    const bool flushed = provider->force_flush(std::chrono::seconds(10));
    const bool shut = provider->shutdown(std::chrono::seconds(10));
    OW_LOG_DEBUG(kLogTarget, "OTEL tracer provider shutdown completed", {"flush_result", flushed ? "ok" : "failed"},
                 {"shutdown_result", shut ? "ok" : "failed"});
    result->set_value(shut);
  }).detach();
  if (answer.wait_for(wait_) != std::future_status::ready) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait_).count();
    OW_LOG_WARN(kLogTarget, "OTLP tracer provider shutdown timed out after " + std::to_string(seconds) +
                                "s; queued spans may be lost but the process is not blocked");
    return;
  }
  if (!answer.get())
    OW_LOG_WARN(kLogTarget, "OTLP tracer provider shutdown completed with errors; queued spans may be lost");
}

}  // namespace ow::telemetry
