#include "daemon/plugin_http_streams/stream_operations.hpp"

#include <optional>
#include <vector>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::plugin_http_streams {
namespace {

using K = PluginHttpStreamError::Kind;
using Registry = PluginHttpStreamRegistry;

constexpr std::string_view kSweeperTarget = "ostrawind_daemon::plugin_http_streams";

rt::Task<void> run_sweeper(std::weak_ptr<Registry> weak, std::shared_ptr<rt::Notify> wake, rt::Clock* clock) {
  for (;;) {
    auto woken = wake->notified();
    std::optional<rt::Instant> earliest;
    {
      auto registry = weak.lock();
      if (!registry || registry->shutdown_signalled()) co_return;
      auto state = co_await registry->state().lock();
      for (const auto& [id, entry] : state->streams) {
        const rt::Instant deadline = entry->deadline();
        if (!earliest || deadline < *earliest) earliest = deadline;
      }
    }
    if (earliest) {
      co_await rt::select_biased(woken, rt::on_deadline(*clock, *earliest));
    } else {
      co_await woken.wait();
    }
    std::vector<std::pair<std::shared_ptr<StreamEntry>, std::string>> removed;
    {
      auto registry = weak.lock();
      if (!registry || registry->shutdown_signalled()) co_return;
      const rt::Instant now = clock->now();
      auto state = co_await registry->state().lock();
      for (auto it = state->streams.begin(); it != state->streams.end();) {
        if (it->second->client_gone() || it->second->deadline() <= now) {
          const char* reason = it->second->client_gone() ? "client_gone" : "expired";
          removed.emplace_back(std::move(it->second), reason);
          it = state->streams.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [entry, reason] : removed) {
      OW_LOG_INFO(kSweeperTarget, "plugin HTTP stream removed by the sweeper",
                  {"plugin", std::string_view(entry->owner.plugin())}, {"reason", std::string_view(reason)});
      auto closed = co_await entry->close(true);
      if (!closed) {
        OW_LOG_WARN(kSweeperTarget, "plugin HTTP stream sweep could not close a stream",
                    {"error", closed.error().display()});
      }
    }
  }
}

}  // namespace

rt::Task<std::expected<StreamReservation, PluginHttpStreamError>> reserve_stream(
    std::shared_ptr<Registry> registry, PluginHttpStreamOwner owner, CompiledEventSchemas schemas) {
  auto [entry, response] = StreamEntry::create(StreamEntryParts{owner, std::move(schemas), registry->limits(),
                                                                &rt::current_clock(), registry->sweeper_notify_ptr(),
                                                                registry->byte_budget()});
  std::optional<PluginHttpStreamId> id;
  {
    auto state = co_await registry->state().lock();
    if (!registry->accepting()) co_return stream_failure(K::ShutDown);
    if (state->is_retired(owner)) {
      co_return stream_failure(K::GenerationRetired);
    }
    if (state->streams.size() >= registry->limits().max_streams) co_return stream_failure(K::AtCapacity);
    OW_CO_TRY(auto generated, registry->generate_id(*state));
    id = generated;
    state->streams.emplace(*id, entry);
  }
  registry->sweeper_notify().notify_one();
  co_return StreamReservation{*id, std::move(entry), std::move(response)};
}

rt::Task<std::expected<std::shared_ptr<StreamEntry>, PluginHttpStreamError>> lookup_stream(
    std::shared_ptr<Registry> registry, PluginHttpStreamId id, PluginHttpStreamOwner owner) {
  auto state = co_await registry->state().lock();
  auto it = state->streams.find(id);
  if (it == state->streams.end()) co_return stream_failure(K::NotOpen);
  if (!(it->second->owner == owner)) co_return stream_failure(K::WrongOwner);
  if (it->second->client_gone()) co_return stream_failure(K::ClientDisconnected);
  OW_CO_TRY(std::ignore, it->second->check_open());
  co_return it->second;
}

rt::Task<std::expected<void, PluginHttpStreamError>> commit_stream(std::shared_ptr<Registry> registry,
                                                                   PluginHttpStreamId id, PluginHttpStreamOwner owner,
                                                                   std::uint16_t status,
                                                                   std::map<std::string, std::string> headers) {
  OW_CO_TRY(auto entry, co_await lookup_stream(std::move(registry), std::move(id), std::move(owner)));
  co_return entry->commit(status, std::move(headers));
}

rt::Task<std::expected<void, PluginHttpStreamError>> write_stream_event(std::shared_ptr<Registry> registry,
                                                                        PluginHttpStreamOwner owner,
                                                                        PluginHttpStreamId id, std::string event,
                                                                        boost::json::value data,
                                                                        StreamEntry::WriteMode mode) {
  OW_CO_TRY(auto entry, co_await lookup_stream(std::move(registry), std::move(id), std::move(owner)));
  co_return co_await entry->write(std::move(event), std::move(data), std::move(mode));
}

rt::Task<std::expected<void, PluginHttpStreamError>> close_stream(std::shared_ptr<Registry> registry,
                                                                  PluginHttpStreamId id, PluginHttpStreamOwner owner) {
  std::shared_ptr<StreamEntry> entry;
  {
    auto state = co_await registry->state().lock();
    auto it = state->streams.find(id);
    if (it == state->streams.end()) co_return stream_failure(K::NotOpen);
    if (!(it->second->owner == owner)) co_return stream_failure(K::WrongOwner);
    entry = std::move(it->second);
    state->streams.erase(it);
  }
  co_return co_await entry->close(false);
}

void start_stream_sweeper(const std::shared_ptr<Registry>& registry) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) return;
  runtime->spawn(run_sweeper(registry, registry->sweeper_notify_ptr(), &rt::current_clock()),
                 "plugin-http-stream-sweeper");
}

}  // namespace ow::daemon::plugin_http_streams
