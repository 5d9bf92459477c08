#include "cli/tui/link/testing/link_testing.hpp"

#include <stdexcept>
#include <utility>

namespace ow::cli::tui::testing {

namespace {

client::ProductionDaemonTransport make_transport(const std::string& url, std::string_view token) {
  auto t = client::ProductionDaemonTransport::from_base_url(url, token);
  if (!t) throw std::runtime_error(t.error());
  return std::move(*t);
}

rt::Task<std::optional<TuiExternalEvent>> receive(TuiEventReceiver* rx, rt::Duration bound) {
  auto recv = rx->recv();
  auto got = co_await rt::timeout(bound, std::move(recv));
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace

httpc::testing::Script json_answer(int status, const std::string& body) {
  return httpc::testing::Script{{{httpc::testing::head(status, httpc::reason_phrase(status),
                                                       {"Content-Type: application/json",
                                                        "Content-Length: " + std::to_string(body.size())}) +
                                  body}}};
}

std::string error_body(std::string_view code, std::string_view message) {
  return rl::to_json(core::ErrorBody{std::string(code), std::string(message), std::nullopt});
}

Link::Link(const std::string& url, std::string_view token)
    : state(new_demo(rt::Instant(std::chrono::seconds(1000)))),
      sinks{scheduler, bell, title, reporter},
      clock{rt::Instant(std::chrono::seconds(1000)), base::Timestamp{1'767'225'600, 0}},
      runtime_(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::multi_thread, .worker_threads = 2,
                                  .thread_name = "ow-link-test"}),
      transport_(make_transport(url, token)),
      channel_(external_channel()),
      last_name_("(none)") {}

Link::~Link() = default;

ExternalEventContext Link::context() {
  return ExternalEventContext{state, transport_, channel_.first, refresh, slot, sinks,
                              with_runtime ? &runtime_ : nullptr, clock};
}

ExternalEventOutcome Link::handle(TuiExternalEvent event) {
  ExternalEventContext c = context();
  ExternalEventOutcome out = handle_external_event(c, std::move(event));
  EXPECT_EQ(state.check_invariants(), std::vector<std::string>{}) << "after " << last_name_;
  return out;
}

void Link::advance(rt::Duration d) {
  clock.now += d;
  clock.utc_now.seconds += std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::optional<TuiExternalEvent> Link::next_event(rt::Duration bound) {
  auto wait = receive(&channel_.second, bound);
  auto got = runtime_.block_on(std::move(wait));
  if (got) last_name_ = std::string(got->name());
  return got;
}

ExternalEventOutcome Link::handle_next(std::string_view expected_name) {
  auto event = next_event();
  if (!event) {
    ADD_FAILURE() << "no event came; expected " << expected_name;
    return {};
  }
  EXPECT_EQ(event->name(), expected_name);
  return handle(std::move(*event));
}

ExternalEventOutcome Link::handle_until(std::string_view name) {
  for (int i = 0; i < 32; ++i) {
    auto event = next_event();
    if (!event) break;
    const bool wanted = event->name() == name;
    ExternalEventOutcome outcome = handle(std::move(*event));
    if (wanted) return outcome;
  }
  ADD_FAILURE() << "no " << name << " came";
  return {};
}

bool Link::channel_empty() { return !channel_.second.try_recv().has_value(); }

void Link::drop_receiver() { channel_.second.close(); }

std::string dead_url() { return "http://127.0.0.1:" + std::to_string(httpc::testing::free_port()); }

std::unique_ptr<client::SseEvent> stream_item(std::string_view event_json) {
  const std::string payload = R"({"seq":1,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":)" +
                              subst(std::string(event_json)) + "}";
  auto parsed = client::parse_sse_event(payload);
  EXPECT_TRUE(parsed) << payload;
  return std::make_unique<client::SseEvent>(parsed ? std::move(*parsed) : client::SseEvent{});
}

TuiExternalEvent daemon_event(std::string_view event_json) {
  return TuiExternalEvent::DaemonEvent{stream_item(event_json)};
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace ow::cli::tui::testing
