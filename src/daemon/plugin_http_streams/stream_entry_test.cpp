#include "daemon/plugin_http_streams/stream_entry.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "daemon/plugin_http_streams/stream_test_support.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::plugin_http_streams {
namespace {

namespace json = boost::json;
using K = PluginHttpStreamError::Kind;
using Result = std::expected<void, PluginHttpStreamError>;

using testing::settle;

struct Stream {
  std::shared_ptr<ByteBudget> budget;
  std::shared_ptr<StreamEntry> entry;
  std::unique_ptr<PluginHttpStreamResponse> response;
};

Stream make_stream(rt::TestRuntime& runtime, PluginHttpStreamLimits limits = {}) {
  Stream s;
  s.budget = std::make_shared<ByteBudget>(limits.max_buffered_bytes);
  auto schemas = compile_event_schemas({{"tick", json::parse(R"({"type":"object","required":["n"]})")}});
  auto [entry, response] = StreamEntry::create(StreamEntryParts{*PluginHttpStreamOwner::create("live", 1),
                                                                std::move(*schemas), limits, &runtime.clock(),
                                                                std::make_shared<rt::Notify>(), s.budget});
  s.entry = std::move(entry);
  s.response = std::move(response);
  return s;
}

StreamEntry::WriteMode waiting() { return {}; }
StreamEntry::WriteMode non_waiting() { return {false, nullptr}; }

rt::Task<Result> tick(std::shared_ptr<StreamEntry> entry, int n, StreamEntry::WriteMode mode) {
  json::object data;
  data["n"] = n;
  co_return co_await entry->write("tick", json::value(std::move(data)), std::move(mode));
}

std::string tick_frame(int n) { return "event: tick\ndata: {\"n\":" + std::to_string(n) + "}\n\n"; }

TEST(PluginHttpStreamWrites, ChecksComeBeforeTheCommitCheck) {
  rt::TestRuntime runtime;
  Stream s = make_stream(runtime);
  struct Row {
    std::string event;
    std::string data;
    K error;
  };
  const Row rows[] = {
      {"tock", R"({"n":1})", K::UndeclaredEvent},
      {"tick", R"({"m":1})", K::SchemaMismatch},
      {"tick", R"({"n":1})", K::NotCommitted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event + row.data);
    auto written = runtime.block_on(s.entry->write(row.event, json::parse(row.data), waiting()));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, row.error);
  }
  EXPECT_EQ(s.budget->available(), PluginHttpStreamLimits{}.max_buffered_bytes);
  EXPECT_EQ(s.entry->writers_in_flight(), 0u);
}

TEST(PluginHttpStreamWrites, CommitOnceAndNotAfterClose) {
  rt::TestRuntime runtime;
  Stream s = make_stream(runtime);
  ASSERT_TRUE(s.entry->commit(200, {{"X-A", "1"}}));
  auto again = s.entry->commit(200, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, K::AlreadyCommitted);
  auto head = runtime.block_on(s.response->wait_for_head());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_type, "text/event-stream; charset=utf-8");
  auto twice = runtime.block_on(s.response->wait_for_head());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, K::HeadAlreadyTaken);

  Stream closed = make_stream(runtime);
  ASSERT_TRUE(runtime.block_on(closed.entry->close(false)));
  EXPECT_EQ(closed.entry->state(), StreamState::Closed);
  auto late = closed.entry->commit(200, {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, K::NotOpen);
  auto waited = runtime.block_on(closed.response->wait_for_head());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().kind == K::ClosedBeforeCommit || waited.error().kind == K::Aborted);
}

TEST(PluginHttpStreamWrites, FullQueueAndWriterAdmission) {
  rt::TestRuntime runtime;
  Stream s = make_stream(runtime);
  ASSERT_TRUE(s.entry->commit(200, {}));
  runtime.block_on([](Stream& s) -> rt::Task<void> {
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(co_await tick(s.entry, i, waiting()));
    auto refused = co_await tick(s.entry, 16, non_waiting());
    EXPECT_EQ(refused.error().kind, K::Backpressured);

    std::vector<rt::JoinHandle<Result>> blocked;
    for (int i = 0; i < 8; ++i) blocked.push_back(rt::spawn(tick(s.entry, 100 + i, waiting())));
    co_await settle();
    EXPECT_EQ(s.entry->writers_in_flight(), 8u);
    EXPECT_EQ(s.entry->writers_waiting(), 8u);
    auto ninth = co_await tick(s.entry, 200, waiting());
    EXPECT_EQ(ninth ? K::SyncFailed : ninth.error().kind, K::Backpressured);

    // The client reads one frame: one waiting write gets the slot.
    auto body = PluginHttpStreamResponse::into_body(std::move(s.response));
    auto first = co_await body.source->next();
    EXPECT_EQ(first, tick_frame(0));
    co_await settle();
    EXPECT_EQ(s.entry->writers_in_flight(), 7u);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(co_await body.source->next(), tick_frame(i));
    for (int i = 0; i < 8; ++i) {
      auto frame = co_await body.source->next();
      EXPECT_EQ(frame.value_or("").rfind("event: tick\ndata: {\"n\":10", 0), 0u) << frame.value_or("");
    }
    for (auto& handle : blocked) {
      auto done = co_await handle.join();
      EXPECT_TRUE(done && *done);
    }
  }(s));
  EXPECT_EQ(s.budget->available(), PluginHttpStreamLimits{}.max_buffered_bytes);
}

enum class Ending { retired, client_left, cancelled };

TEST(PluginHttpStreamWrites, WaitingWriteEndsWithTheStream) {
  struct Row {
    Ending ending;
    K error;
  };
  for (const Row& row : {Row{Ending::retired, K::Aborted}, Row{Ending::client_left, K::ClientDisconnected},
                         Row{Ending::cancelled, K::WriteCancelled}}) {
    SCOPED_TRACE(static_cast<int>(row.ending));
    rt::TestRuntime runtime;
    Stream s = make_stream(runtime);
    ASSERT_TRUE(s.entry->commit(200, {}));
    auto cancellation = std::make_shared<extensions::PluginInvocationCancellation>();
    runtime.block_on([](Stream& s, Row row, std::shared_ptr<extensions::PluginInvocationCancellation> c)
                         -> rt::Task<void> {
      for (int i = 0; i < 16; ++i) EXPECT_TRUE(co_await tick(s.entry, i, waiting()));
      auto blocked = rt::spawn(tick(s.entry, 99, StreamEntry::WriteMode{true, c}));
      co_await settle();
      EXPECT_EQ(s.entry->writers_waiting(), 1u);
      switch (row.ending) {
        case Ending::retired: {
          auto closing = rt::spawn(s.entry->close(true));
          auto closed = co_await closing.join();
          EXPECT_TRUE(closed && *closed);
          EXPECT_EQ(s.entry->state(), StreamState::Closed);
          break;
        }
        case Ending::client_left: s.response.reset(); break;
        case Ending::cancelled: c->cancel(); break;
      }
      auto ended = co_await blocked.join();
      EXPECT_TRUE(ended && !*ended);
      if (ended && !*ended) {
        EXPECT_EQ((*ended).error().kind, row.error);
      }
    }(s, row, cancellation));
    EXPECT_EQ(s.entry->writers_in_flight(), 0u);
    // A failed write keeps no bytes: only frames still queued hold them.
    std::uint64_t held = 0;
    for (int i = 0; i < 16 && row.ending != Ending::client_left; ++i) held += tick_frame(i).size();
    EXPECT_EQ(s.budget->available() + held, PluginHttpStreamLimits{}.max_buffered_bytes);
  }
}

TEST(PluginHttpStreamWrites, GracefulCloseDeliversAndAbortDiscards) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort);
    rt::TestRuntime runtime;
    Stream s = make_stream(runtime);
    ASSERT_TRUE(s.entry->commit(200, {}));
    auto frames = runtime.block_on([](Stream& s, bool abort) -> rt::Task<std::vector<std::string>> {
      for (int i = 1; i <= 3; ++i) EXPECT_TRUE(co_await tick(s.entry, i, waiting()));
      EXPECT_TRUE(co_await s.entry->close(abort));
      auto body = PluginHttpStreamResponse::into_body(std::move(s.response));
      std::vector<std::string> got;
      while (auto frame = co_await body.source->next()) got.push_back(*frame);
      co_return got;
    }(s, abort));
    if (abort) {
      EXPECT_TRUE(frames.empty());
    } else {
      EXPECT_EQ(frames, (std::vector<std::string>{tick_frame(1), tick_frame(2), tick_frame(3)}));
    }
    EXPECT_EQ(s.budget->available(), PluginHttpStreamLimits{}.max_buffered_bytes);
    auto after = runtime.block_on(tick(s.entry, 4, waiting()));
    EXPECT_EQ(after.error().kind, K::NotOpen);
  }
}

TEST(PluginHttpStreamWrites, ClientGoneFailsTheNextWrite) {
  rt::TestRuntime runtime;
  Stream s = make_stream(runtime);
  ASSERT_TRUE(s.entry->commit(200, {}));
  s.response.reset();
  EXPECT_TRUE(s.entry->client_gone());
  for (auto mode : {waiting(), non_waiting()}) {
    auto written = runtime.block_on(tick(s.entry, 1, mode));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, K::ClientDisconnected);
  }
  EXPECT_EQ(s.budget->available(), PluginHttpStreamLimits{}.max_buffered_bytes);
}

TEST(PluginHttpStreamWrites, ByteBudgetIsShared) {
  rt::TestRuntime runtime;
  PluginHttpStreamLimits limits;
  limits.max_buffered_bytes = 2 * tick_frame(1).size();
  limits.max_event_bytes = limits.max_buffered_bytes;
  Stream s = make_stream(runtime, limits);
  ASSERT_TRUE(s.entry->commit(200, {}));
  runtime.block_on([](Stream& s) -> rt::Task<void> {
    EXPECT_TRUE(co_await tick(s.entry, 1, waiting()));
    EXPECT_TRUE(co_await tick(s.entry, 2, waiting()));
    auto refused = co_await tick(s.entry, 3, non_waiting());
    EXPECT_EQ(refused.error().kind, K::Backpressured);
    auto blocked = rt::spawn(tick(s.entry, 3, waiting()));
    co_await settle();
    EXPECT_EQ(s.entry->writers_waiting(), 1u);
    auto body = PluginHttpStreamResponse::into_body(std::move(s.response));
    EXPECT_EQ(co_await body.source->next(), tick_frame(1));
    auto done = co_await blocked.join();
    EXPECT_TRUE(done && *done);
    EXPECT_EQ(co_await body.source->next(), tick_frame(2));
    EXPECT_EQ(co_await body.source->next(), tick_frame(3));
  }(s));
}

}  // namespace
}  // namespace ow::daemon::plugin_http_streams
