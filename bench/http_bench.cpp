// Loopback HTTP through our own client and server: request throughput on one kept-alive
// connection per client task, and server-sent-event fan-out to 16 subscribers. Then the
// daemon's own event routes, served by the real state, dispatch actor, authority and router:
// GET /events fanned out to 16 clients (with and without one that stopped reading), the
// catch-up of a full journal over /events?after=, and the memory of one sync stream that
// follows a million records.
#include "httpc/client.hpp"
#include "httpd/server.hpp"
#include "rt/rt.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/routes/testing/route_harness_testing.hpp"

namespace {

using namespace ow;
using namespace std::chrono_literals;
using K = core::SyncRecordKindV1;

// Frames from a broadcast channel; recv() is cancellation-safe, as a FrameSource must be.
class BroadcastSource final : public httpd::FrameSource {
 public:
  explicit BroadcastSource(rt::broadcast::Receiver<std::string> rx) : rx_(std::move(rx)) {}
  rt::Task<std::optional<std::string>> next() override {
    for (;;) {
      auto item = co_await rx_.recv();
      if (item) co_return std::move(*item);
      if (item.error().is_closed()) co_return std::nullopt;
    }
  }

 private:
  rt::broadcast::Receiver<std::string> rx_;
};

struct Hub {
  rt::broadcast::Sender<std::string> tx;
};

rt::Task<httpd::Response> health() { co_return httpd::Response::text(200, "ok"); }

rt::Task<httpd::Response> events(std::shared_ptr<Hub> hub) {
  co_return httpd::Response::event_stream(httpd::StreamBody{std::make_shared<BroadcastSource>(hub->tx.subscribe())});
}

rt::Task<void> wait_notified(rt::Notify* notify) { co_await notify->wait(); }

// A server on its own three-worker runtime for the length of a benchmark.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::shared_ptr<Hub> hub) : runtime_({.worker_threads = 3, .thread_name = "ow-server"}) {
    auto listener = httpd::Listener::bind_loopback(0).value();
    base_ = "http://127.0.0.1:" + std::to_string(listener.port());
    httpd::Router router;
    router.route("GET", "/health", [](httpd::Request&) { return health(); });
    router.route("GET", "/events", [hub](httpd::Request&) { return events(hub); });
    server_ = std::make_unique<httpd::Server>(std::move(listener), std::move(router));
    serving_ = runtime_.spawn(server_->serve(wait_notified(&stop_)), "serve");
  }
  ~LoopbackServer() {
    stop_.notify_one();
    serving_.state()->wait_blocking();
  }
  const std::string& base() const { return base_; }

 private:
  rt::Notify stop_;
  rt::Runtime runtime_;
  std::string base_;
  std::unique_ptr<httpd::Server> server_;
  rt::JoinHandle<std::expected<void, std::error_code>> serving_;
};

httpc::Client loopback_client() { return httpc::Client({.proxy = {httpc::ProxyPolicy::Mode::none}}); }

rt::Task<std::size_t> request_loop(httpc::Client client, std::string url, int count) {
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    httpc::Request request;
    request.url = url;
    auto response = co_await client.send(std::move(request));
    if (!response) continue;
    auto body = co_await response->body.read_all();
    if (body) bytes += body->size();
  }
  co_return bytes;
}

rt::Task<std::size_t> request_round(std::string url, int clients, int per_client) {
  std::vector<rt::JoinHandle<std::size_t>> tasks;
  for (int i = 0; i < clients; ++i) tasks.push_back(rt::spawn(request_loop(loopback_client(), url, per_client)));
  std::size_t total = 0;
  for (auto& t : tasks) total += (co_await t.join()).value();
  co_return total;
}

// Arg: concurrent client tasks, each on its own kept-alive connection.
void BM_LoopbackRequests(benchmark::State& state) {
  LoopbackServer server(std::make_shared<Hub>(Hub{rt::broadcast::channel<std::string>(1).first}));
  rt::Runtime clients({.worker_threads = 2, .thread_name = "ow-client"});
  const int concurrency = static_cast<int>(state.range(0));
  const int per_client = 2000 / concurrency;
  for (auto _ : state)
    benchmark::DoNotOptimize(clients.block_on(request_round(server.base() + "/health", concurrency, per_client)));
  state.SetItemsProcessed(state.iterations() * concurrency * per_client);
}
BENCHMARK(BM_LoopbackRequests)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads until `frames` events have arrived, then hangs up.
rt::Task<std::size_t> subscribe(std::string url, std::size_t frames, std::atomic<int>* attached) {
  auto client = loopback_client();
  httpc::Request request;
  request.url = url;
  auto response = (co_await client.send(std::move(request))).value();
  attached->fetch_add(1);
  std::size_t seen = 0;
  std::string carry;
  while (seen < frames) {
    auto chunk = (co_await response.body.next()).value();
    if (!chunk) break;
    carry += *chunk;
    std::size_t at;
    while ((at = carry.find("\n\n")) != std::string::npos) {
      ++seen;
      carry.erase(0, at + 2);
    }
  }
  co_return seen;
}

rt::Task<std::size_t> fan_out_round(std::string url, std::shared_ptr<Hub> hub, int subscribers, std::size_t frames) {
  std::atomic<int> attached{0};
  std::vector<rt::JoinHandle<std::size_t>> readers;
  for (int i = 0; i < subscribers; ++i) readers.push_back(rt::spawn(subscribe(url, frames, &attached)));
  while (attached.load() < subscribers || hub->tx.receiver_count() < static_cast<std::size_t>(subscribers) + 1)
    co_await rt::sleep(1ms);
  for (std::size_t i = 0; i < frames; ++i) (void)hub->tx.send("data: {\"seq\":" + std::to_string(i) + "}\n\n");
  std::size_t total = 0;
  for (auto& r : readers) total += (co_await r.join()).value();
  // Let the server notice the hang-ups before the next round subscribes again.
  while (hub->tx.receiver_count() > 1) co_await rt::sleep(1ms);
  co_return total;
}

void BM_SseFanOut16(benchmark::State& state) {
  const std::size_t frames = 5000;
  // Room for a whole round: no subscriber can lag.
  auto channel = rt::broadcast::channel<std::string>(frames);
  auto hub = std::make_shared<Hub>(Hub{std::move(channel.first)});
  LoopbackServer server(hub);
  rt::Runtime clients({.worker_threads = 2, .thread_name = "ow-client"});
  std::size_t events = 0;
  for (auto _ : state) events += clients.block_on(fan_out_round(server.base() + "/events", hub, 16, frames));
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_SseFanOut16)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the daemon's event routes ----

using daemon::routes::testing::RouteHarness;
using daemon::routes::testing::RouteHarnessOptions;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time (user + system, ns) of this process's threads whose name starts with `prefix`.
std::int64_t threads_cpu_ns(std::string_view prefix) {
  std::int64_t ticks = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (!std::string_view(text).substr(open + 1, close - open - 1).starts_with(prefix)) continue;
    // Fields after the name: state is the 3rd, utime the 14th, stime the 15th.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    ticks += utime + stime;
  }
  ::closedir(dir);
  return ticks * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

std::int64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return 0;
}

// A plain socket sending one GET with the bearer token; `rcvbuf` shrinks its receive buffer.
int open_get(std::uint16_t port, const std::string& token, const std::string& target, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nAccept: text/event-stream\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Reads a stream on its own thread: counts frames (keep-alives aside) and, for frames whose
// job id is a send time, the latency from the hand-off to the dispatch actor until here.
class StreamReader {
 public:
  StreamReader(std::uint16_t port, const std::string& token, const std::string& target)
      : fd_(open_get(port, token, target)), thread_([this] { run(); }) {}
  ~StreamReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint64_t frames() const { return frames_.load(); }
  bool ended() const { return ended_.load(); }
  std::vector<std::int64_t> take_latencies() {
    std::lock_guard lock(mutex_);
    return std::exchange(latencies_, {});
  }

 private:
  void run() {
    std::string carry;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      const std::int64_t now = steady_ns();
      carry.append(buffer, static_cast<std::size_t>(n));
      std::size_t from = 0, at;
      while ((at = carry.find("\n\n", from)) != std::string::npos) {
        const std::string_view frame(carry.data() + from, at - from);
        from = at + 2;
        if (frame.find("data: ") == std::string_view::npos) continue;
        if (const auto job = frame.find("\"job_id\":\"t"); job != std::string_view::npos) {
          const std::int64_t sent = std::strtoll(frame.data() + job + 11, nullptr, 10);
          std::lock_guard lock(mutex_);
          latencies_.push_back(now - sent);
        }
        frames_.fetch_add(1);
      }
      carry.erase(0, from);
    }
    ended_.store(true);
  }

  int fd_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::vector<std::int64_t> latencies_;
  std::thread thread_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Hands events to the dispatch actor from this thread, `gap` apart (none: as fast as the
// actor's input takes them); each job id carries its send time.
void send_events(RouteHarness& harness, int count, std::chrono::nanoseconds gap) {
  const auto& sender = harness.state()->events.event_sender;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (gap.count() > 0) {
      while (std::chrono::steady_clock::now() < next) {
      }
      next += gap;
    }
    core::DaemonEvent event(core::DaemonEvent::JobPromoted{"t" + std::to_string(steady_ns()), std::nullopt});
    for (;;) {
      auto sent = sender.try_send(std::move(event));
      if (sent) break;
      if (sent.error().is_closed()) return;
      event = std::move(sent.error().value);
      std::this_thread::yield();
    }
  }
}

// Args: pacing (0: a burst as fast as the actor takes it, else microseconds between envelopes),
// stalled (1: one of the 16 clients connects and never reads).
void BM_EventsRouteFanOut16(benchmark::State& state) {
  const auto gap = std::chrono::microseconds(state.range(0));
  const bool with_stalled = state.range(1) != 0;
  RouteHarnessOptions options;
  options.thread_name = "ow-server";
  RouteHarness harness(std::move(options));
  const int readers_count = with_stalled ? 15 : 16;
  int stalled = -1;
  if (with_stalled) stalled = open_get(harness.port(), harness.token(), "/events", 4096);
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < readers_count; ++i)
    readers.push_back(std::make_unique<StreamReader>(harness.port(), harness.token(), "/events"));
  (void)wait_until([&] { return harness.subscribers() == 16; });
  const int per_round = gap.count() > 0 ? 2000 : 10000;   // within the 20000-envelope ring
  std::vector<std::int64_t> latencies;
  std::int64_t cpu = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    std::vector<std::uint64_t> before;
    for (auto& r : readers) before.push_back(r->frames());
    const std::int64_t cpu_before = threads_cpu_ns("ow-server");
    send_events(harness, per_round, gap);
    (void)wait_until([&] {
      for (std::size_t i = 0; i < readers.size(); ++i)
        if (readers[i]->frames() < before[i] + static_cast<std::uint64_t>(per_round)) return false;
      return true;
    });
    cpu += threads_cpu_ns("ow-server") - cpu_before;
    delivered += static_cast<std::uint64_t>(per_round) * readers.size();
    for (auto& r : readers) {
      auto got = r->take_latencies();
      latencies.insert(latencies.end(), got.begin(), got.end());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : static_cast<double>(latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]) / 1000.0;
  };
  const double envelopes = static_cast<double>(state.iterations()) * per_round;
  state.SetItemsProcessed(static_cast<std::int64_t>(envelopes));
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["server_cpu_us_per_envelope"] = static_cast<double>(cpu) / 1000.0 / envelopes;
  state.counters["frames_delivered"] = static_cast<double>(delivered);
  state.counters["lags"] = static_cast<double>(harness.state()->events.dispatch_metrics->lag_count.load());
  readers.clear();
  if (stalled >= 0) ::close(stalled);
}
BENCHMARK(BM_EventsRouteFanOut16)
    ->ArgsProduct({{0, 200}, {0, 1}})
    ->ArgNames({"gap_us", "stalled"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

K small_delta(std::uint64_t i) {
  return K{K::StreamBlockDelta{"0190f0c4-7c1d-7000-8000-000000000000:0", "delta " + std::to_string(i) + std::string(90, 'a')}};
}

rt::Task<void> append_many(std::shared_ptr<daemon::sync::SyncAuthority> authority, std::uint64_t count,
                           std::uint64_t first) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto committed = co_await authority->append(small_delta(first + i));
    if (!committed) throw std::runtime_error(committed.error().display());
  }
}

// The whole retained journal (8,192 records of ~200 bytes) replayed to a client over
// /events?after=: from the request until its last record has arrived. The authority's own
// replay of the same journal is timed beside it.
void BM_SyncCatchUp8192(benchmark::State& state) {
  RouteHarness harness;
  const std::string cursor = harness.cursor();
  harness.run(append_many(harness.state()->events.sync_authority, 8192, 0));
  std::int64_t replay_ns = 0;
  for (auto _ : state) {
    auto authority = harness.state()->events.sync_authority;
    const std::int64_t started = steady_ns();
    auto replayed = harness.run(authority->replay(std::optional<std::string>(cursor)));
    replay_ns += steady_ns() - started;
    if (!replayed || replayed->size() != 8192) state.SkipWithError("the journal does not hold 8192 records");
    StreamReader reader(harness.port(), harness.token(), "/events?after=" + cursor);
    if (!wait_until([&] { return reader.frames() >= 8192; })) state.SkipWithError("the catch-up did not arrive");
  }
  state.counters["authority_replay_us"] = static_cast<double>(replay_ns) / 1000.0 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * 8192);
}
BENCHMARK(BM_SyncCatchUp8192)->Unit(benchmark::kMillisecond)->UseRealTime();

// One sync stream following a million commits of ~200-byte records; resident memory sampled
// every 100,000 records (flat once the journal is full).
void BM_SyncStreamRssOverAMillionRecords(benchmark::State& state) {
  for (auto _ : state) {
    RouteHarness harness;
    StreamReader reader(harness.port(), harness.token(), "/events?after=" + harness.cursor());
    (void)wait_until([&] { return harness.subscribers() == 1; });
    auto authority = harness.state()->events.sync_authority;
    constexpr std::uint64_t kTotal = 1'000'000, kStep = 100'000, kChunk = 100;
    std::vector<std::int64_t> samples{rss_kib()};
    for (std::uint64_t done = 0; done < kTotal; done += kChunk) {
      // Never more than a few chunks ahead of the reader: a lag would end the stream.
      (void)wait_until([&] { return reader.frames() + kChunk >= done || reader.ended(); });
      harness.run(append_many(authority, kChunk, done));
      if ((done + kChunk) % kStep == 0) samples.push_back(rss_kib());
    }
    (void)wait_until([&] { return reader.frames() >= kTotal || reader.ended(); });
    if (reader.ended()) {
      state.SkipWithError(("the stream ended after " + std::to_string(reader.frames()) + " records").c_str());
      break;
    }
    for (std::size_t i = 0; i < samples.size(); ++i)
      state.counters["rss_kib_at_" + std::to_string(i * 100) + "k"] = static_cast<double>(samples[i]);
    state.counters["frames"] = static_cast<double>(reader.frames());
  }
}
BENCHMARK(BM_SyncStreamRssOverAMillionRecords)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
