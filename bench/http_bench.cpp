// Loopback HTTP through our own client and server: request throughput on one kept-alive
// connection per client task, and server-sent-event fan-out to 16 subscribers.
#include "httpc/client.hpp"
#include "httpd/server.hpp"
#include "rt/rt.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

using namespace ow;
using namespace std::chrono_literals;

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

}  // namespace
