// Plugin HTTP streams: events per second written through one stream (waiting writes, as
// `write_event` makes them) while the route's body reads them, the same to a client reading
// the stream over a loopback HTTP connection, and the framing of one event whose data is about
// 4 KiB of JSON.
#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>

#include <mutex>

#include "daemon/plugin_http_streams/stream_operations.hpp"
#include "httpc/client.hpp"
#include "httpd/server.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;
namespace json = boost::json;
namespace phs = ow::daemon::plugin_http_streams;

json::value event_of_about(std::size_t bytes) {
  json::object data;
  data["n"] = 1;
  data["text"] = std::string(bytes, 'x');
  return data;
}

void BM_FrameOne4KiBEvent(benchmark::State& state) {
  const json::value data = event_of_about(4096 - 24);
  std::size_t framed = 0;
  for (auto _ : state) {
    auto text = phs::frame_event("tick", data, 262'144);
    framed = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["frame_bytes"] = static_cast<double>(framed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * framed));
}
BENCHMARK(BM_FrameOne4KiBEvent);

rt::Task<std::size_t> read_frames(std::shared_ptr<httpd::FrameSource> source, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto frame = co_await source->next();
    if (!frame) break;
    bytes += frame->size();
  }
  co_return bytes;
}

rt::Task<void> write_events(std::shared_ptr<phs::StreamEntry> entry, std::size_t count, json::value data) {
  for (std::size_t i = 0; i < count; ++i) {
    auto written = co_await entry->write("tick", data, phs::StreamEntry::WriteMode{});
    if (!written) break;
  }
}

void BM_EventsThroughOneStream(benchmark::State& state) {
  constexpr std::size_t kBatch = 1000;
  rt::Runtime runtime{rt::RuntimeOptions{}};
  const json::value data = event_of_about(static_cast<std::size_t>(state.range(0)));
  // The registry lives as long as the stream: dropping it shuts every stream's writes down.
  std::shared_ptr<phs::PluginHttpStreamRegistry> registry;
  auto setup = runtime.block_on([](std::shared_ptr<phs::PluginHttpStreamRegistry>& registry)
                                    -> rt::Task<phs::StreamReservation> {
    registry = *phs::PluginHttpStreamRegistry::create({});
    auto schemas = *phs::compile_event_schemas({{"tick", json::value(json::object{{"type", "object"}})}});
    auto reserved = co_await phs::reserve_stream(registry, *phs::PluginHttpStreamOwner::create("live", 1),
                                                 std::move(schemas));
    (void)reserved->entry->commit(200, {});
    co_return std::move(*reserved);
  }(registry));
  std::shared_ptr<phs::StreamEntry> entry = setup.entry;
  httpd::StreamBody body = phs::PluginHttpStreamResponse::into_body(std::move(setup.response));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reader = runtime.spawn(read_frames(body.source, kBatch), "reader");
    runtime.block_on(write_events(entry, kBatch, data));
    bytes += *runtime.block_on(reader.join());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EventsThroughOneStream)->Arg(16)->Arg(4096)->UseRealTime();

// The stream the server's /feed request reserved, for the benchmark to write to.
struct FeedSlot {
  std::mutex mutex;
  std::shared_ptr<phs::PluginHttpStreamRegistry> registry;
  std::shared_ptr<phs::StreamEntry> entry;
  std::optional<phs::PluginHttpStreamId> id;
};

rt::Task<httpd::Response> open_feed(std::shared_ptr<FeedSlot> slot) {
  auto schemas = *phs::compile_event_schemas({{"tick", json::value(json::object{{"type", "object"}})}});
  auto reserved = co_await phs::reserve_stream(slot->registry, *phs::PluginHttpStreamOwner::create("live", 1),
                                               std::move(schemas));
  (void)reserved->entry->commit(200, {});
  {
    std::lock_guard lock(slot->mutex);
    slot->entry = reserved->entry;
    slot->id = reserved->id;
  }
  httpd::StreamBody body = phs::PluginHttpStreamResponse::into_body(std::move(reserved->response));
  co_return httpd::Response::event_stream(std::move(body), std::string(phs::kStreamContentType));
}

rt::Task<void> wait_notified(rt::Notify* notify) { co_await notify->wait(); }

// Counts the frames of one stream until its body ends.
rt::Task<std::size_t> read_feed(std::string url) {
  httpc::Client client({.proxy = {httpc::ProxyPolicy::Mode::none}});
  httpc::Request request;
  request.url = url;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return 0;
  std::size_t seen = 0;
  std::string carry;
  for (;;) {
    auto chunk = co_await response->body.next();
    if (!chunk || !*chunk) break;
    carry += **chunk;
    std::size_t at;
    while ((at = carry.find("\n\n")) != std::string::npos) {
      ++seen;
      carry.erase(0, at + 2);
    }
  }
  co_return seen;
}

rt::Task<void> write_and_close(std::shared_ptr<FeedSlot> slot, std::size_t count, json::value data) {
  std::shared_ptr<phs::StreamEntry> entry;
  std::optional<phs::PluginHttpStreamId> id;
  while (!entry) {
    {
      std::lock_guard lock(slot->mutex);
      entry = std::exchange(slot->entry, nullptr);
      id = slot->id;
    }
    if (!entry) co_await rt::sleep(std::chrono::milliseconds(1));
  }
  co_await write_events(entry, count, std::move(data));
  (void)co_await phs::close_stream(slot->registry, *id, *phs::PluginHttpStreamOwner::create("live", 1));
}

void BM_EventsThroughOneStreamToAnHttpClient(benchmark::State& state) {
  constexpr std::size_t kBatch = 1000;
  rt::Runtime server_runtime({.worker_threads = 3, .thread_name = "ow-server"});
  rt::Runtime clients({.worker_threads = 1, .thread_name = "ow-client"});
  auto slot = std::make_shared<FeedSlot>();
  slot->registry = server_runtime.block_on([]() -> rt::Task<std::shared_ptr<phs::PluginHttpStreamRegistry>> {
    co_return *phs::PluginHttpStreamRegistry::create({});
  }());
  auto listener = httpd::Listener::bind_loopback(0).value();
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/feed";
  httpd::Router router;
  router.route("GET", "/feed", [slot](httpd::Request&) { return open_feed(slot); });
  httpd::Server server(std::move(listener), std::move(router));
  rt::Notify stop;
  auto serving = server_runtime.spawn(server.serve(wait_notified(&stop)), "serve");
  const json::value data = event_of_about(static_cast<std::size_t>(state.range(0)));
  std::size_t frames = 0;
  for (auto _ : state) {
    auto reader = clients.spawn(read_feed(url), "reader");
    server_runtime.block_on(write_and_close(slot, kBatch, data));
    frames += *clients.block_on(reader.join());
  }
  stop.notify_one();
  serving.state()->wait_blocking();
  state.counters["frames_read"] = static_cast<double>(frames);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_EventsThroughOneStreamToAnHttpClient)->Arg(16)->Arg(4096)->UseRealTime();

}  // namespace
