// Internal: the process-wide libcurl multi engine and the transfer state it shares with readers.
// Only the engine thread touches curl handles; readers see a transfer through its mutex.
#pragma once

#include "httpc/client.hpp"

#include "rt/detail/waker.hpp"

#include <deque>
#include <functional>
#include <mutex>

namespace ow::httpc {

class Engine;

struct Transfer {
  // The engine running the transfer; set before it starts.
  Engine* engine = nullptr;
  std::mutex mutex;
  // Guarded by mutex.
  bool headers_ready = false;
  int status = 0;
  int http_version = 0;
  std::vector<Header> headers;
  // Header lines that arrive after the head (a chunked or HTTP/2 body's trailers).
  std::vector<Header> trailers;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool paused = false;
  bool unpause_requested = false;
  bool done = false;
  bool removed = false;
  std::optional<TransportError> error;
  // Readers waiting for headers, body bytes or the end; woken from the engine thread.
  rt::detail::WakerList wakers;
};

// Bytes held for a reader before the engine pauses the transfer, and the level below which the
// reader lets it resume.
inline constexpr std::size_t kHighWater = 4u << 20;
inline constexpr std::size_t kLowWater = 1u << 20;

struct StartSpec {
  std::shared_ptr<const ClientConfig> config;
  Request request;
};

class Engine {
 public:
  static Engine& instance();
  // The process-wide engine, or for a client with its own pool size the engine of that size.
  static Engine& for_config(const ClientConfig& config);
  void start(std::shared_ptr<Transfer> transfer, StartSpec spec);
  void remove(std::shared_ptr<Transfer> transfer);
  void unpause(std::shared_ptr<Transfer> transfer);
  EngineStats stats();

 private:
  explicit Engine(std::optional<long> max_connects);
  void post(std::function<void()> command);
  void run();
  struct Impl;
  Impl* impl_;
};

// Wakes every reader waiting on the transfer. Caller holds the mutex.
void wake_locked(Transfer& t);

}  // namespace ow::httpc
