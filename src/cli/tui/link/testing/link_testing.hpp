// The daemon link's test harness: an interface state, the refresh record, recording sinks, a
// real external channel, a multi-thread runtime for the tasks and a transport to a FakeServer
// (or to a port where nothing listens), all wired into one ExternalEventContext. The bodies are
// in link_testing.cpp, built once for every test that includes this header.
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
#include "cli/tui/reducer/testing/reducer_testing.hpp"
#include "httpc/fake_server.hpp"
#include "rt/timeout.hpp"

namespace ow::cli::tui::testing {

inline constexpr std::string_view kToken = "tok_link-test";

// A JSON answer with its Content-Length.
httpc::testing::Script json_answer(int status, const std::string& body);
std::string error_body(std::string_view code, std::string_view message);

class Link {
 public:
  // Against `url` (a FakeServer's, or one where nothing listens).
  explicit Link(const std::string& url, std::string_view token = kToken);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  AppState state;
  StateRefreshRuntime refresh;
  StateRefreshTaskSlot slot;
  AnimationScheduler scheduler;
  RecordingBellSink bell;
  RecordingEscapeSink title;
  RecordingReporter reporter;
  RenderSinkContext sinks;
  ReduceClock clock;
  bool with_runtime = true;

  rt::Runtime& runtime() { return runtime_; }
  const client::ProductionDaemonTransport& transport() const { return transport_; }
  const TuiEventSender& sender() const { return channel_.first; }
  TaskHandles tasks() { return TaskHandles{runtime_, transport_, channel_.first}; }

  ExternalEventContext context();
  ExternalEventOutcome handle(TuiExternalEvent event);
  void advance(rt::Duration d);

  // The next event a task sent, waiting up to `bound`; none when nothing came.
  std::optional<TuiExternalEvent> next_event(rt::Duration bound = std::chrono::seconds(20));
  // The next event, handled at once; fails the test when nothing came.
  ExternalEventOutcome handle_next(std::string_view expected_name);
  // Handles the events as they come until one named `name` is handled; its outcome.
  ExternalEventOutcome handle_until(std::string_view name);
  // No event is waiting now.
  bool channel_empty();
  void drop_receiver();

 private:
  rt::Runtime runtime_;
  client::ProductionDaemonTransport transport_;
  std::pair<TuiEventSender, TuiEventReceiver> channel_;
  std::string last_name_;
};

// A URL where nothing listens.
std::string dead_url();

// One stream item of this event ("$P" and "$Q" substituted), as the forwarder boxes it.
std::unique_ptr<client::SseEvent> stream_item(std::string_view event_json);
TuiExternalEvent daemon_event(std::string_view event_json);

// Waits (bounded) until `done` holds; false when it never did.
bool eventually(const std::function<bool()>& done);

}  // namespace ow::cli::tui::testing
