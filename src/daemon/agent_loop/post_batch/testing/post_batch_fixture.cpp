#include "daemon/agent_loop/post_batch/testing/post_batch_fixture.hpp"

#include "base/timestamp.hpp"
#include "core/message/message.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::post_batch::testing {

core::Message reminder(std::string slug) {
  core::SystemReminder r;
  r.slug = slug;
  r.display_name = slug;
  r.body = "body of " + slug;
  r.reason = core::KnownSystemReminderReason::PermissionRuleMessage{slug};
  r.emitted_at = base::now_utc();
  return core::Message{core::Message::SystemReminder{std::move(r)}};
}

tool_batch::DeferredBatchItem item(std::optional<std::string> message_slug, std::vector<core::StateDelta> deltas,
                                   std::optional<std::string> event_slug) {
  tool_batch::DeferredBatchItem out;
  out.deltas = std::move(deltas);
  if (message_slug) out.message = reminder(*message_slug);
  if (event_slug) out.event = safe_points::message_to_event(reminder(*event_slug));
  return out;
}

core::StateDelta scratch(std::string key) {
  return core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session, std::move(key), rl::Json(true)}};
}

std::optional<std::string> slug_of(const core::Message& message) {
  if (const auto* r = std::get_if<core::Message::SystemReminder>(&message.value)) return r->reminder.slug;
  return std::nullopt;
}

std::vector<std::string> shape(const std::vector<core::Message>& log) {
  std::vector<std::string> out;
  for (const core::Message& m : log) {
    if (auto slug = slug_of(m)) {
      out.push_back(*slug);
    } else if (const auto* u = std::get_if<core::Message::StateUpdate>(&m.value)) {
      const auto* w = std::get_if<core::StateDelta::ScratchWrite>(&u->delta.v);
      out.push_back("state_update:" + (w ? w->key : std::string("?")));
    } else if (std::holds_alternative<core::Message::ToolResult>(m.value)) {
      out.push_back("tool_result");
    } else if (std::holds_alternative<core::Message::ModelRoutingV1>(m.value)) {
      out.push_back("model_routing_v1");
    } else {
      out.push_back("other");
    }
  }
  return out;
}

CountingDrain::CountingDrain() = default;
CountingDrain::~CountingDrain() = default;

rt::Task<void> CountingDrain::drain_pending_daemon_messages(std::shared_ptr<state::AppState>) {
  ++drained;
  co_return;
}

IdleProvider::IdleProvider() = default;
IdleProvider::~IdleProvider() = default;

providers::Task<std::expected<providers::TurnStreamPtr, providers::ProviderError>> IdleProvider::stream_turn(
    std::shared_ptr<const providers::TurnRequest>) {
  co_return std::unexpected(core::ProviderError{core::ProviderError::ContextTooLarge{}});
}

PostBatchTest::PostBatchTest()
    : strategy_(std::make_shared<AnsweringStrategy>()),
      compaction_(std::make_shared<ScriptedCompaction>()),
      drain_(std::make_shared<CountingDrain>()) {}
PostBatchTest::~PostBatchTest() = default;

void PostBatchTest::SetUp() {
  TurnRunnerImplTest::SetUp();
  frame_.compaction = strategy_;
  services_.compaction.compaction = compaction_;
  services_.daemon_messages = drain_;
}

std::expected<void, TurnError> PostBatchTest::run(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                  std::vector<Use> calls) {
  return block_on(post_batch(std::move(runner), &frame_, std::move(calls), &state_, services_));
}

std::vector<std::string> PostBatchTest::reminder_events() {
  std::vector<std::string> out;
  while (auto event = next_event()) {
    if (const auto* r = event->get_if<core::DaemonEvent::SystemReminder>()) out.push_back(r->slug);
  }
  return out;
}

std::vector<std::string> PostBatchTest::tail(std::vector<std::string> all, std::size_t from) {
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

}  // namespace ow::daemon::agent_loop::post_batch::testing
