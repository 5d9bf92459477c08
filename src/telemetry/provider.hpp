// The tracer provider: finished spans go into a bounded queue that a thread of its own sends to
// the collector in batches, so ending a span never waits for the network. Also the start-up
// entry (`init_telemetry`), the process's provider, and the guard that shuts it down once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/global_blocks.hpp"
#include "telemetry/settings.hpp"
#include "telemetry/span.hpp"

namespace ow::telemetry {

// Sends one encoded ExportTraceServiceRequest; the error text is for the log.
class SpanTransport {
 public:
  virtual ~SpanTransport() = default;
  virtual std::expected<void, std::string> send(std::string body) = 0;
};

// OTLP/HTTP (a POST of application/x-protobuf) or OTLP/gRPC (a unary HTTP/2 call), per `settings`.
std::expected<std::unique_ptr<SpanTransport>, std::string> make_transport(const ExporterSettings& settings);

// The OpenTelemetry SDK's batch defaults.
struct BatchSettings {
  std::size_t max_queue = 2048;
  std::size_t max_batch = 512;
  std::chrono::milliseconds delay{5'000};
};

class TracerProvider {
 public:
  TracerProvider(std::unique_ptr<SpanTransport> transport, ResourceAttributes resource, std::string version,
                 BatchSettings batch = {});
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // Queues a finished span; a full queue drops it.
  void on_end(SpanData span);
  // Sends everything queued before the call; false when it failed or `timeout` passed first.
  bool force_flush(std::chrono::milliseconds timeout);
  // Sends what is queued, then stops the thread; spans ended afterwards are dropped.
  bool shutdown(std::chrono::milliseconds timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread worker_;
};

// Nothing when the exporter could not be built (logged); the process then runs without export.
std::shared_ptr<TracerProvider> init_telemetry(const config::EffectiveTelemetryConfig& block, ExecutionMode mode,
                                               std::string_view version, const OtelEnv& env = OtelEnv::from_process());

// The provider the process's spans go to, or none.
std::shared_ptr<TracerProvider> process_provider();
void set_process_provider(std::shared_ptr<TracerProvider> provider);

// Shuts the provider down once: a flush, then the shutdown, on a thread of their own, waited
// for at most `wait` (11 s) so that a hung collector cannot hold the process.
class Guard {
 public:
  explicit Guard(std::shared_ptr<TracerProvider> provider, std::chrono::milliseconds wait = std::chrono::seconds(11))
      : provider_(std::move(provider)), wait_(wait) {}
  ~Guard() { shutdown(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  void shutdown();

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::shared_ptr<TracerProvider> provider_;
  std::chrono::milliseconds wait_;
};

}  // namespace ow::telemetry
