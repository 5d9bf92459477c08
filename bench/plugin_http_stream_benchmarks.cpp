// Plugin HTTP streams: events per second written through one stream (waiting writes, as
// `write_event` makes them) while the route's body reads them, and the framing of one event
// whose data is about 4 KiB of JSON.
#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>

#include "daemon/plugin_http_streams/stream_operations.hpp"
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

}  // namespace
