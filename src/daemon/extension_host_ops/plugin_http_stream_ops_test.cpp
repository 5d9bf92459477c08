#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "daemon/extension_host_ops/daemon_host_ops.hpp"
#include "daemon/plugin_http_streams/stream_operations.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::extension_host_ops {
namespace {

namespace json = boost::json;
namespace phs = plugin_http_streams;
using extensions::ApprovalSnapshotCheck;
using extensions::PluginHttpCallbackContext;

constexpr std::string_view kWriteFailed = "operation not available in this context: plugin HTTP stream write failed";

json::value tick_schema() { return json::parse(R"({"type":"object"})"); }

// A daemon's stream side with one plugin `live` at generation 2 whose /feed streams "tick".
class StreamOps : public ::testing::Test {
 protected:
  StreamOps() {
    auto generation = std::make_shared<extensions::PluginHttpGenerationV1>();
    extensions::PluginHttpOperationV1 feed;
    feed.path = "/feed";
    feed.callback = "feed";
    feed.stream_media_type = "text/event-stream";
    feed.stream_events.push_back({"tick", tick_schema()});
    generation->operations.push_back(std::move(feed));
    snapshot.plugin = "live";
    snapshot.generation = 2;
    snapshot.http_generation = generation;

    DaemonHostOpsParts parts;
    parts.plugin_http.http_snapshots = [this] {
      return std::optional<std::vector<extensions::PluginHttpSnapshot>>(
          snapshot_present ? std::vector<extensions::PluginHttpSnapshot>{snapshot}
                           : std::vector<extensions::PluginHttpSnapshot>{});
    };
    parts.plugin_http.check_approval = [this](const extensions::PluginHttpSnapshot&) {
      return std::optional<ApprovalSnapshotCheck>(approval.load());
    };
    parts.plugin_http.registry = [this] { return std::optional<std::shared_ptr<phs::PluginHttpStreamRegistry>>(registry); };
    ops = std::make_shared<DaemonHostOps>(std::move(parts));
  }

  PluginHttpCallbackContext context(std::optional<std::string> reservation = std::nullopt) const {
    PluginHttpCallbackContext c;
    c.plugin = "live";
    c.generation = 2;
    c.callback = "feed";
    c.stream_reservation = std::move(reservation);
    if (c.stream_reservation) c.stream_events["tick"] = tick_schema();
    return c;
  }

  // A committed stream of `owner` in a fresh registry.
  phs::StreamReservation reserve(std::uint64_t generation = 2, bool commit = true) {
    return runtime.block_on([](StreamOps* self, std::uint64_t generation, bool commit) -> rt::Task<phs::StreamReservation> {
      if (!self->registry) self->registry = *phs::PluginHttpStreamRegistry::create({});
      auto schemas = *phs::compile_event_schemas({{"tick", tick_schema()}});
      auto reserved = co_await phs::reserve_stream(self->registry, *phs::PluginHttpStreamOwner::create("live", generation),
                                                   std::move(schemas));
      if (commit) {
        EXPECT_TRUE(reserved->entry->commit(200, {}));
      }
      co_return std::move(*reserved);
    }(this, generation, commit));
  }

  template <class T>
  extensions::HostOpResult<T> run(rt::Task<extensions::HostOpResult<T>> task) {
    return runtime.block_on(std::move(task));
  }
  std::string failure(const extensions::HostOpResult<void>& result) const {
    return result ? "ok" : result.error().display();
  }
  std::string write(const std::string& id, bool wait = true) {
    auto data = json::parse(R"({"n":1})");
    return failure(wait ? run(ops->plugin_http_stream_write_event(context(), id, "tick", data))
                        : run(ops->plugin_http_stream_try_write_event(context(), id, "tick", data)));
  }

  rt::Runtime runtime{rt::RuntimeOptions{}};
  extensions::PluginHttpSnapshot snapshot;
  bool snapshot_present = true;
  std::atomic<ApprovalSnapshotCheck> approval{ApprovalSnapshotCheck::approved};
  std::shared_ptr<phs::PluginHttpStreamRegistry> registry;
  std::shared_ptr<DaemonHostOps> ops;
};

TEST_F(StreamOps, OpenAndCommit) {
  auto before = run(ops->plugin_http_stream_open(context(std::string(64, 'a'))));
  EXPECT_EQ(before.error().display(), "operation not available in this context: plugin HTTP stream registry is unavailable");

  phs::StreamReservation own = reserve(2, false);
  phs::StreamReservation older = reserve(1, false);
  auto opened = run(ops->plugin_http_stream_open(context(own.id.as_str())));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->version, 1u);
  EXPECT_EQ(opened->stream_id, own.id.as_str());

  struct Row {
    const char* what;
    std::optional<std::string> reservation;
    std::string error;
  };
  const Row open_rows[] = {
      {"no reservation", std::nullopt, "invalid input"},
      {"malformed", std::string("xyz"), "invalid input"},
      {"another generation's stream", older.id.as_str(), "permission denied"},
  };
  for (const Row& row : open_rows) {
    auto refused = run(ops->plugin_http_stream_open(context(row.reservation)));
    EXPECT_EQ(refused ? "ok" : refused.error().display(), row.error) << row.what;
  }

  EXPECT_EQ(failure(run(ops->plugin_http_stream_commit(context(), "not an id", 302, {}))), "invalid input");
  EXPECT_EQ(failure(run(ops->plugin_http_stream_commit(context(), older.id.as_str(), 200, {}))), "invalid input");
  EXPECT_EQ(failure(run(ops->plugin_http_stream_commit(context(), own.id.as_str(), 200, {{"X-A", "1"}}))), "ok");
  EXPECT_EQ(failure(run(ops->plugin_http_stream_commit(context(), own.id.as_str(), 200, {}))), "invalid input");
}

TEST_F(StreamOps, WhoMayStream) {
  phs::StreamReservation own = reserve();
  EXPECT_EQ(write(own.id.as_str()), "ok");

  auto undeclared = context(own.id.as_str());
  undeclared.stream_events["tick"] = json::parse(R"({"type":"string"})");
  EXPECT_EQ(run(ops->plugin_http_stream_open(undeclared)).error().display(),
            "operation not available in this context: plugin HTTP stream event declaration is not current");

  approval = ApprovalSnapshotCheck::unavailable;
  EXPECT_EQ(write(own.id.as_str()),
            "operation not available in this context: plugin HTTP approval state is temporarily unavailable");

  snapshot_present = false;
  approval = ApprovalSnapshotCheck::approved;
  EXPECT_EQ(write(own.id.as_str()), "operation not available in this context: plugin HTTP stream generation is not current");
  snapshot_present = true;

  // A withdrawn approval ends the generation's streams for their clients.
  approval = ApprovalSnapshotCheck::not_approved;
  EXPECT_EQ(write(own.id.as_str()), "permission denied");
  EXPECT_TRUE(own.entry->aborted());
  EXPECT_EQ(own.entry->state(), phs::StreamState::Closed);
  EXPECT_EQ(failure(run(ops->plugin_http_stream_close(context(), own.id.as_str()))), "permission denied");
}

TEST_F(StreamOps, FailedWritesAndClose) {
  phs::StreamReservation gone = reserve();
  gone.response.reset();
  EXPECT_EQ(write(gone.id.as_str()), kWriteFailed);

  phs::StreamReservation full = reserve();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(write(full.id.as_str(), false), "ok");
  EXPECT_EQ(write(full.id.as_str(), false), kWriteFailed);

  // A waiting cancellable write on the full stream ends with its invocation.
  auto cancellation = std::make_shared<extensions::PluginInvocationCancellation>();
  auto waiting = runtime.spawn(ops->plugin_http_stream_write_event_cancellable(context(), full.id.as_str(), "tick",
                                                                               json::parse(R"({"n":2})"), cancellation));
  for (int i = 0; i < 2000 && full.entry->writers_waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(full.entry->writers_waiting(), 1u);
  cancellation->cancel();
  auto cancelled = runtime.block_on(waiting.join());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(failure(*cancelled), "operation not available in this context: plugin invocation cancelled");

  EXPECT_EQ(failure(run(ops->plugin_http_stream_close(context(), "bad"))), "invalid input");
  EXPECT_EQ(failure(run(ops->plugin_http_stream_close(context(), full.id.as_str()))), "ok");
  EXPECT_EQ(failure(run(ops->plugin_http_stream_close(context(), full.id.as_str()))), "invalid input");
  EXPECT_EQ(write(full.id.as_str()), kWriteFailed);
}

}  // namespace
}  // namespace ow::daemon::extension_host_ops
