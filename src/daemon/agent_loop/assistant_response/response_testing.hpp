// Test code only: the consumer fixture's real application state over a session on disk, with
// a loop frame, accumulators filled block by block as a provider stream would, a hook
// dispatcher that answers from a script, and helpers that read what the calls wrote and sent.
#pragma once

#include <gmock/gmock.h>

#include "daemon/agent_loop/assistant_response/assistant_response.hpp"
#include "daemon/agent_loop/assistant_response/completion.hpp"
#include "daemon/agent_loop/assistant_response/iteration_preamble.hpp"
#include "daemon/agent_loop/stream_consumer/stream_consumer_testing.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::testing {

// Per event, the results of every dispatch, in order; fire-and-forget dispatches are counted.
class ScriptedHooks final : public hooks::HookDispatcher {
 public:
  std::vector<hooks::HookEntry> entries() const override { return {}; }
  void dispatch_fire_and_forget(std::string_view event, boost::json::value, hooks::DispatchEnv) override {
    std::lock_guard lock(mutex_);
    ++fired_[std::string(event)];
  }
  rt::Task<std::vector<hooks::HookResult>> dispatch(std::string event, boost::json::value, hooks::DispatchEnv) override {
    std::vector<hooks::HookResult> out;
    {
      std::lock_guard lock(mutex_);
      auto found = script_.find(event);
      if (found != script_.end()) out = found->second;
    }
    co_return out;
  }
  rt::Task<hooks::HookVerdict> verdict(std::string, boost::json::value, hooks::DispatchEnv) override {
    co_return hooks::HookVerdict::allow;
  }
  void answer(std::string event, std::vector<hooks::HookResult> results) {
    std::lock_guard lock(mutex_);
    script_[std::move(event)] = std::move(results);
  }
  int fired(std::string_view event) const {
    std::lock_guard lock(mutex_);
    auto found = fired_.find(std::string(event));
    return found == fired_.end() ? 0 : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<hooks::HookResult>> script_;
  std::map<std::string, int> fired_;
};

inline hooks::HookResult hook(std::string name, boost::json::object output, bool failed = false) {
  return hooks::HookResult{std::move(name), failed, boost::json::value(std::move(output))};
}

class ResponseTest : public ConsumerTest {
 protected:
  void SetUp() override {
    ConsumerTest::SetUp();
    frame_.random = std::make_shared<FixedRandom>();
    frame_.stall_backoff_base_ms = 1;
    frame_.max_tool_turns = 10;
    runner_->model.model.name = "m1";
  }
  void mark_log() { log_mark_ = on_disk().size(); }
  void use_hooks() { app_->services.hook_dispatcher.with([&](auto& slot) { slot = hooks_; }); }
  void fresh_row() {
    next_row();
    frame_.retry = StreamRetryState::make();
    runner_->model.model.name = "m1";
  }

  // A block as a provider stream announces it: its kind, then its deltas.
  void text(std::uint32_t index, std::string text) {
    acc_.started_blocks[index] = core::ContentBlockKind{core::ContentBlockKind::Text{}};
    acc_.deltas_by_block[index].push_back(core::BlockDeltaPayload{core::BlockDeltaPayload::Text{std::move(text)}});
  }
  void tool(std::uint32_t index, std::string id, std::string name, std::string partial_json) {
    acc_.started_blocks[index] = core::ContentBlockKind{core::ContentBlockKind::ToolUse{std::move(id), std::move(name), std::nullopt}};
    acc_.deltas_by_block[index].push_back(
        core::BlockDeltaPayload{core::BlockDeltaPayload::ToolUseInput{std::move(partial_json)}});
  }
  void thinking(std::uint32_t index, std::string text) {
    acc_.started_blocks[index] = core::ContentBlockKind{core::ContentBlockKind::Thinking{}};
    acc_.deltas_by_block[index].push_back(core::BlockDeltaPayload{core::BlockDeltaPayload::Thinking{std::move(text)}});
  }

  PhaseResult finalize() {
    PhaseResult result = block_on(assistant_response::finalize_stream_and_assistant_message(runner_, &frame_, &acc_));
    acc_ = StreamAccumulators{};
    return result;
  }
  rt::JoinHandle<PhaseResult> spawn_finalize() {
    return runtime_.spawn(assistant_response::finalize_stream_and_assistant_message(runner_, &frame_, &acc_));
  }
  PhaseResult join(rt::JoinHandle<PhaseResult>& handle) {
    auto joined = block_on(handle.join());
    if (!joined) return PhaseResult(std::unexpect, TurnError::event_dispatch_failed());
    return std::move(*joined);
  }
  PhaseResult complete(FinalizedResponse response) {
    return block_on(completion::complete_no_tool_response(runner_, &frame_, &response));
  }
  PhaseResult preamble() {
    return block_on(iteration_preamble::run_pre_model_turn_hooks_and_queue_safe_point(runner_, &frame_));
  }

  std::vector<core::DaemonEvent> events() {
    drain_events();
    return std::exchange(seen_, {});
  }
  static std::vector<std::string> kinds(const std::vector<core::DaemonEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.type_name());
    return out;
  }
  template <class K>
  static std::vector<K> of(const std::vector<core::DaemonEvent>& events) {
    std::vector<K> out;
    for (const auto& e : events)
      if (const K* k = e.get_if<K>()) out.push_back(*k);
    return out;
  }
  // The system reminders (slugs) and user messages the row wrote.
  std::vector<std::string> reminders_written() const {
    std::vector<std::string> out;
    for (const auto& m : written_by_row())
      if (const auto* r = std::get_if<core::Message::SystemReminder>(&m.value)) out.push_back(r->reminder.slug);
    return out;
  }
  std::vector<std::string> user_texts_written() const {
    std::vector<std::string> out;
    for (const auto& m : written_by_row())
      if (const auto* u = std::get_if<core::Message::User>(&m.value)) out.push_back(u->content);
    return out;
  }
  std::size_t assistants_written() const {
    std::size_t n = 0;
    for (const auto& m : written_by_row()) n += std::holds_alternative<core::Message::Assistant>(m.value) ? 1 : 0;
    return n;
  }
  void append_user(std::string text) {
    core::Message m{core::Message::User{std::move(text), runner_->identity.prompt_id, core::MessageUserKind::human,
                                        base::now_utc()}};
    ASSERT_TRUE(block_on(turn_runner_impl::append_message(runner_, std::move(m))));
  }

  static bool restarted(const PhaseResult& r) { return r && std::holds_alternative<LoopControl::Restart>(r->value); }
  static bool continued(const PhaseResult& r) { return r && std::holds_alternative<LoopControl::Continue>(r->value); }
  static const FinalizedResponse* proceeded(const PhaseResult& r) {
    if (!r) return nullptr;
    const auto* p = std::get_if<LoopControl::Proceed>(&r->value);
    return p ? &p->response : nullptr;
  }
  static const TurnResult* returned(const PhaseResult& r) {
    if (!r) return nullptr;
    const auto* p = std::get_if<LoopControl::Return>(&r->value);
    return p ? &p->result : nullptr;
  }
  static std::string model_error_code(const std::vector<core::DaemonEvent>& events) {
    for (const auto& m : of<core::DaemonEvent::ModelError>(events))
      if (const auto* o = std::get_if<core::ProviderError::Other>(&m.error.v)) return o->code;
    return "";
  }

  TurnLoopFrame frame_;
  std::shared_ptr<ScriptedHooks> hooks_ = std::make_shared<ScriptedHooks>();
};

}  // namespace ow::daemon::agent_loop::testing
