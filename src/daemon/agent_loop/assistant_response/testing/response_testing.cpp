#include "daemon/agent_loop/assistant_response/testing/response_testing.hpp"

namespace ow::daemon::agent_loop::testing {

ScriptedHooks::ScriptedHooks() = default;
ScriptedHooks::~ScriptedHooks() = default;

std::vector<hooks::HookEntry> ScriptedHooks::entries() const { return {}; }
void ScriptedHooks::dispatch_fire_and_forget(std::string_view event, boost::json::value, hooks::DispatchEnv) {
  std::lock_guard lock(mutex_);
  ++fired_[std::string(event)];
}
rt::Task<std::vector<hooks::TypedHookRun>> ScriptedHooks::dispatch(std::string event, boost::json::value, hooks::DispatchEnv) {
  std::vector<hooks::TypedHookRun> out;
  {
    std::lock_guard lock(mutex_);
    auto found = script_.find(event);
    if (found != script_.end()) out = found->second;
  }
  for (hooks::TypedHookRun& r : out) r.event = event;
  co_return out;
}
void ScriptedHooks::answer(std::string event, std::vector<hooks::TypedHookRun> results) {
  std::lock_guard lock(mutex_);
  script_[std::move(event)] = std::move(results);
}
int ScriptedHooks::fired(std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto found = fired_.find(std::string(event));
  return found == fired_.end() ? 0 : found->second;
}

hooks::TypedHookRun hook(std::string name, boost::json::object output, bool failed) {
  return hooks::TypedHookRun{std::move(name), failed, boost::json::value(std::move(output))};
}

ResponseTest::ResponseTest() : hooks_(std::make_shared<ScriptedHooks>()) {}
ResponseTest::~ResponseTest() = default;

void ResponseTest::SetUp() {
  ConsumerTest::SetUp();
  frame_.random = std::make_shared<FixedRandom>();
  frame_.stall_backoff_base_ms = 1;
  frame_.max_tool_turns = 10;
  runner_->model.model.name = "m1";
}
void ResponseTest::mark_log() { log_mark_ = on_disk().size(); }
void ResponseTest::use_hooks() { app_->services.hook_dispatcher.with([&](auto& slot) { slot = hooks_; }); }
void ResponseTest::fresh_row() {
  next_row();
  frame_.retry = StreamRetryState::make();
  runner_->model.model.name = "m1";
}

void ResponseTest::text(std::uint32_t index, std::string text) {
  acc_.started_blocks[index] = core::ContentBlockKind{core::ContentBlockKind::Text{}};
  acc_.deltas_by_block[index].push_back(core::BlockDeltaPayload{core::BlockDeltaPayload::Text{std::move(text)}});
}
void ResponseTest::tool(std::uint32_t index, std::string id, std::string name, std::string partial_json) {
  acc_.started_blocks[index] = core::ContentBlockKind{core::ContentBlockKind::ToolUse{std::move(id), std::move(name), std::nullopt}};
  acc_.deltas_by_block[index].push_back(
      core::BlockDeltaPayload{core::BlockDeltaPayload::ToolUseInput{std::move(partial_json)}});
}
void ResponseTest::thinking(std::uint32_t index, std::string text) {
  acc_.started_blocks[index] = core::ContentBlockKind{core::ContentBlockKind::Thinking{}};
  acc_.deltas_by_block[index].push_back(core::BlockDeltaPayload{core::BlockDeltaPayload::Thinking{std::move(text)}});
}

PhaseResult ResponseTest::finalize() {
  PhaseResult result = block_on(assistant_response::finalize_stream_and_assistant_message(runner_, &frame_, &acc_));
  acc_ = StreamAccumulators{};
  return result;
}
rt::JoinHandle<PhaseResult> ResponseTest::spawn_finalize() {
  return runtime_.spawn(assistant_response::finalize_stream_and_assistant_message(runner_, &frame_, &acc_));
}
PhaseResult ResponseTest::join(rt::JoinHandle<PhaseResult>& handle) {
  auto joined = block_on(handle.join());
  if (!joined) return PhaseResult(std::unexpect, TurnError::event_dispatch_failed());
  return std::move(*joined);
}
PhaseResult ResponseTest::complete(FinalizedResponse response) {
  return block_on(completion::complete_no_tool_response(runner_, &frame_, &response));
}
PhaseResult ResponseTest::preamble() {
  return block_on(iteration_preamble::run_pre_model_turn_hooks_and_queue_safe_point(runner_, &frame_));
}

std::vector<core::DaemonEvent> ResponseTest::events() {
  drain_events();
  return std::exchange(seen_, {});
}
std::vector<std::string> ResponseTest::kinds(const std::vector<core::DaemonEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type_name());
  return out;
}
std::vector<std::string> ResponseTest::reminders_written() const {
  std::vector<std::string> out;
  for (const auto& m : written_by_row())
    if (const auto* r = std::get_if<core::Message::SystemReminder>(&m.value)) out.push_back(r->reminder.slug);
  return out;
}
std::vector<std::string> ResponseTest::user_texts_written() const {
  std::vector<std::string> out;
  for (const auto& m : written_by_row())
    if (const auto* u = std::get_if<core::Message::User>(&m.value)) out.push_back(u->content);
  return out;
}
std::size_t ResponseTest::assistants_written() const {
  std::size_t n = 0;
  for (const auto& m : written_by_row()) n += std::holds_alternative<core::Message::Assistant>(m.value) ? 1 : 0;
  return n;
}
void ResponseTest::append_user(std::string text) {
  core::Message m{core::Message::User{std::move(text), runner_->identity.prompt_id, core::MessageUserKind::human,
                                      base::now_utc()}};
  ASSERT_TRUE(block_on(turn_runner_impl::append_message(runner_, std::move(m))));
}

bool ResponseTest::restarted(const PhaseResult& r) { return r && std::holds_alternative<LoopControl::Restart>(r->value); }
bool ResponseTest::continued(const PhaseResult& r) { return r && std::holds_alternative<LoopControl::Continue>(r->value); }
const FinalizedResponse* ResponseTest::proceeded(const PhaseResult& r) {
  if (!r) return nullptr;
  const auto* p = std::get_if<LoopControl::Proceed>(&r->value);
  return p ? &p->response : nullptr;
}
const TurnResult* ResponseTest::returned(const PhaseResult& r) {
  if (!r) return nullptr;
  const auto* p = std::get_if<LoopControl::Return>(&r->value);
  return p ? &p->result : nullptr;
}
std::string ResponseTest::model_error_code(const std::vector<core::DaemonEvent>& events) {
  for (const auto& m : of<core::DaemonEvent::ModelError>(events))
    if (const auto* o = std::get_if<core::ProviderError::Other>(&m.error.v)) return o->code;
  return "";
}

}  // namespace ow::daemon::agent_loop::testing
