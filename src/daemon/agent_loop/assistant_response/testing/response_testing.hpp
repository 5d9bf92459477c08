// Test code only: the consumer fixture's real application state over a session on disk, with
// a loop frame, accumulators filled block by block as a provider stream would, a hook
// dispatcher that answers from a script, and helpers that read what the calls wrote and sent.
// The bodies are in response_testing.cpp.
#pragma once

#include <gmock/gmock.h>

#include "daemon/agent_loop/assistant_response/assistant_response.hpp"
#include "daemon/agent_loop/assistant_response/completion.hpp"
#include "daemon/agent_loop/assistant_response/iteration_preamble.hpp"
#include "daemon/agent_loop/stream_consumer/testing/stream_consumer_testing.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::testing {

// Per event, the results of every dispatch, in order; fire-and-forget dispatches are counted.
class ScriptedHooks final : public hooks::HookDispatcher {
 public:
  ScriptedHooks();
  ~ScriptedHooks() override;
  std::vector<hooks::HookEntry> entries() const override;
  void dispatch_fire_and_forget(std::string_view event, boost::json::value, hooks::DispatchEnv) override;
  rt::Task<std::vector<hooks::TypedHookRun>> dispatch(std::string event, boost::json::value, hooks::DispatchEnv) override;
  void answer(std::string event, std::vector<hooks::TypedHookRun> results);
  int fired(std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<hooks::TypedHookRun>> script_;
  std::map<std::string, int> fired_;
};

hooks::TypedHookRun hook(std::string name, boost::json::object output, bool failed = false);

class ResponseTest : public ConsumerTest {
 protected:
  ResponseTest();
  ~ResponseTest() override;
  void SetUp() override;
  void mark_log();
  void use_hooks();
  void fresh_row();

  // A block as a provider stream announces it: its kind, then its deltas.
  void text(std::uint32_t index, std::string text);
  void tool(std::uint32_t index, std::string id, std::string name, std::string partial_json);
  void thinking(std::uint32_t index, std::string text);

  PhaseResult finalize();
  rt::JoinHandle<PhaseResult> spawn_finalize();
  PhaseResult join(rt::JoinHandle<PhaseResult>& handle);
  PhaseResult complete(FinalizedResponse response);
  PhaseResult preamble();

  std::vector<core::DaemonEvent> events();
  static std::vector<std::string> kinds(const std::vector<core::DaemonEvent>& events);
  template <class K>
  static std::vector<K> of(const std::vector<core::DaemonEvent>& events) {
    std::vector<K> out;
    for (const auto& e : events)
      if (const K* k = e.get_if<K>()) out.push_back(*k);
    return out;
  }
  // The system reminders (slugs) and user messages the row wrote.
  std::vector<std::string> reminders_written() const;
  std::vector<std::string> user_texts_written() const;
  std::size_t assistants_written() const;
  void append_user(std::string text);

  static bool restarted(const PhaseResult& r);
  static bool continued(const PhaseResult& r);
  static const FinalizedResponse* proceeded(const PhaseResult& r);
  static const TurnResult* returned(const PhaseResult& r);
  static std::string model_error_code(const std::vector<core::DaemonEvent>& events);

  TurnLoopFrame frame_;
  std::shared_ptr<ScriptedHooks> hooks_;
};

}  // namespace ow::daemon::agent_loop::testing
