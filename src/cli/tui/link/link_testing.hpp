// The daemon link's test harness: an interface state, the refresh record, recording sinks, a
// real external channel, a multi-thread runtime for the tasks and a transport to a FakeServer
// (or to a port where nothing listens), all wired into one ExternalEventContext.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/record/api.hpp"
#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/reducer/reducer_testing.hpp"
#include "httpc/fake_server.hpp"
#include "rt/timeout.hpp"

namespace ow::cli::tui::testing {

inline constexpr std::string_view kToken = "tok_link-test";

// A JSON answer with its Content-Length.
inline httpc::testing::Script json_answer(int status, const std::string& body) {
  return httpc::testing::Script{{{httpc::testing::head(status, httpc::reason_phrase(status),
                                                       {"Content-Type: application/json",
                                                        "Content-Length: " + std::to_string(body.size())}) +
                                  body}}};
}
inline std::string error_body(std::string_view code, std::string_view message) {
  return rl::to_json(core::ErrorBody{std::string(code), std::string(message), std::nullopt});
}

class Link {
 public:
  // Against `url` (a FakeServer's, or one where nothing listens).
  explicit Link(const std::string& url, std::string_view token = kToken)
      : transport_(make_transport(url, token)), channel_(external_channel()) {}

  AppState state = new_demo(rt::Instant(std::chrono::seconds(1000)));
  StateRefreshRuntime refresh;
  StateRefreshTaskSlot slot;
  AnimationScheduler scheduler;
  RecordingBellSink bell;
  RecordingEscapeSink title;
  RecordingReporter reporter;
  RenderSinkContext sinks{scheduler, bell, title, reporter};
  ReduceClock clock{rt::Instant(std::chrono::seconds(1000)), base::Timestamp{1'767'225'600, 0}};
  bool with_runtime = true;

  rt::Runtime& runtime() { return runtime_; }
  const client::ProductionDaemonTransport& transport() const { return transport_; }
  const TuiEventSender& sender() const { return channel_.first; }
  TaskHandles tasks() { return TaskHandles{runtime_, transport_, channel_.first}; }

  ExternalEventContext context() {
    return ExternalEventContext{state, transport_, channel_.first, refresh, slot, sinks,
                                with_runtime ? &runtime_ : nullptr, clock};
  }
  ExternalEventOutcome handle(TuiExternalEvent event) {
    ExternalEventContext c = context();
    ExternalEventOutcome out = handle_external_event(c, std::move(event));
    EXPECT_EQ(state.check_invariants(), std::vector<std::string>{}) << "after " << last_name_;
    return out;
  }
  void advance(rt::Duration d) {
    clock.now += d;
    clock.utc_now.seconds += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }

  // The next event a task sent, waiting up to `bound`; none when nothing came.
  std::optional<TuiExternalEvent> next_event(rt::Duration bound = std::chrono::seconds(20)) {
    auto wait = receive(&channel_.second, bound);
    auto got = runtime_.block_on(std::move(wait));
    if (got) last_name_ = std::string(got->name());
    return got;
  }
  // The next event, handled at once; fails the test when nothing came.
  ExternalEventOutcome handle_next(std::string_view expected_name) {
    auto event = next_event();
    if (!event) {
      ADD_FAILURE() << "no event came; expected " << expected_name;
      return {};
    }
    EXPECT_EQ(event->name(), expected_name);
    return handle(std::move(*event));
  }
  // No event is waiting now.
  bool channel_empty() { return !channel_.second.try_recv().has_value(); }
  void drop_receiver() { channel_.second.close(); }

 private:
  static client::ProductionDaemonTransport make_transport(const std::string& url, std::string_view token) {
    auto t = client::ProductionDaemonTransport::from_base_url(url, token);
    if (!t) throw std::runtime_error(t.error());
    return std::move(*t);
  }
  static rt::Task<std::optional<TuiExternalEvent>> receive(TuiEventReceiver* rx, rt::Duration bound) {
    auto recv = rx->recv();
    auto got = co_await rt::timeout(bound, std::move(recv));
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

  rt::Runtime runtime_{rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::multi_thread, .worker_threads = 2,
                                          .thread_name = "ow-link-test"}};
  client::ProductionDaemonTransport transport_;
  std::pair<TuiEventSender, TuiEventReceiver> channel_;
  std::string last_name_ = "(none)";
};

// A URL where nothing listens.
inline std::string dead_url() { return "http://127.0.0.1:" + std::to_string(httpc::testing::free_port()); }

// One stream item of this event ("$P" and "$Q" substituted), as the forwarder boxes it.
inline std::unique_ptr<client::SseEvent> stream_item(std::string_view event_json) {
  const std::string payload = R"({"seq":1,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":)" +
                              subst(std::string(event_json)) + "}";
  auto parsed = client::parse_sse_event(payload);
  EXPECT_TRUE(parsed) << payload;
  return std::make_unique<client::SseEvent>(parsed ? std::move(*parsed) : client::SseEvent{});
}
inline TuiExternalEvent daemon_event(std::string_view event_json) {
  return TuiExternalEvent::DaemonEvent{stream_item(event_json)};
}

// Waits (bounded) until `done` holds; false when it never did.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace ow::cli::tui::testing
